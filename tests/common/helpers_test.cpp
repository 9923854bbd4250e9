/*
 * Checks the shared helpers. They parse identifiers out of URIs, make GUIDs, find the first XML
 * element, lay out the start folder and its switches, write files atomically with set permission
 * modes, rename without replacing, convert code pages, and load constant tables and service
 * categories. Tests that touch the start folder use ScopedHome, so paths resolve under a fresh
 * folder. Environment and umask changes are undone at the end of each test, by hand or by
 * ScopedUmask.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "common/common.h"
#include "common/constants.h"
#include "support.h"

namespace velora {
namespace {

TEST(Helpers, IdentityFromURITable) {
  struct Case {
    const char* uri;
    const char* id;
    THIRefType type;
  } cases[] = {
      {"http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892", "8003621234567892", hirHPIO},
      {"http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892/", "8003621234567892", hirHPIO},
      {"HTTP://NS.ELECTRONICHEALTH.NET.AU/ID/HI/HPII/1.0/8003611234567893", "8003611234567893", hirHPII},
      {"http://ns.electronichealth.net.au/smd/id/ra/1234567890", "1234567890", hiMCRA},
      {"http://ns.velora-smd.com.au/id/orgA", "orgA", hivlGeneral},
      {"http://example.com/x/abc", "abc", hirUnknown},
      {"", "", hirUnknown},
      {"/", "", hirUnknown},
  };
  // Matching ignores case and a trailing slash. Known path prefixes choose the identifier type;
  // any other URI gives its last path segment with type unknown, and an empty URI or a lone slash
  // gives an empty id.
  for (const auto& c : cases) {
    TCertIdentifier r = IdentityFromURI(c.uri);
    EXPECT_EQ(r.identifier, c.id) << c.uri;
    EXPECT_EQ(r.IdentifierType, c.type) << c.uri;
  }
}

TEST(Helpers, UniqueIdentifierIsUpperCaseGuid) {
  // This is the version 4 layout: the third group starts with 4 and the fourth with 8, 9, A or B,
  // all in upper case.
  std::regex guid("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::string a = getUniqueIdentifier(), b = getUniqueIdentifier();
  EXPECT_TRUE(std::regex_match(a, guid)) << a;
  EXPECT_NE(a, b);
}

TEST(Helpers, LocateFirstElement) {
  struct Case {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"<?xml version=\"1.0\"?>\r\n<root/>", 23},
      {"<root/>", 0},
      {"  <a>", 2},
      {"<!-- c --><a/>", 0},  // a comment counts as an element
      {std::string(2000, ' '), -1},
      {"", -1},
      {"<?xml version=\"1.0\"?>", -1},
  };
  // The result is the byte offset of the first < that is not an XML declaration, or -1 if there is
  // none. A 21-character declaration plus CR LF puts <root/> at 23. Afterwards the stream is back
  // at 0, so a caller can read from the start.
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(LocateFirstElement(in), c.expected) << c.text;
    EXPECT_EQ(in.tellg(), 0);
  }
}

TEST(Helpers, RemoveXMLDeclaration) {
  std::string doc = "<?xml version=\"1.0\"?>\r\n<root>\r\n  <a>1</a>\r\n</root>\r\n";
  // The declaration and the CR LF breaks are removed, but indentation spaces are kept. The strict
  // form instead drops text before the declaration and keeps the declaration itself.
  EXPECT_EQ(RemoveXMLDefNode(doc), "<root>  <a>1</a></root>");
  EXPECT_EQ(RemoveXMLDefNodeStrict("junk<?xml version=\"1.0\"?><r/>"), "<?xml version=\"1.0\"?><r/>");
  EXPECT_EQ(RemoveXMLDefNode("no markup"), "no markup");
}

TEST(Helpers, TestCertificateMarkers) {
  EXPECT_TRUE(isTestCertificate("CN=x, O=NEHTADemo"));
  EXPECT_TRUE(isTestCertificate("issuer Test Medicare Australia"));
  EXPECT_TRUE(isTestCertificate("HI TEST SITE"));
  EXPECT_FALSE(isTestCertificate("CN=Sunrise Pathology, O=Medicare Australia"));
}

// With Temp cleared, the fallback folder must end in a slash and must not be the root. When Temp
// is set, it is used with a slash added. The old value is put back at the end.
TEST(Helpers, TempFolderNeverRoot) {
  const char* saved = std::getenv("Temp");
  std::string keep = saved ? saved : "";
  ::unsetenv("Temp");
  std::string folder = DefaultTempFolder();
  EXPECT_NE(folder, "/");
  EXPECT_EQ(folder.back(), '/');
  ::setenv("Temp", "/var/tmp", 1);
  EXPECT_EQ(DefaultTempFolder(), "/var/tmp/");
  if (saved) {
    ::setenv("Temp", keep.c_str(), 1);
  } else {
    ::unsetenv("Temp");
  }
}

TEST(Helpers, StartFolderLayout) {
  test::ScopedHome home;
  EXPECT_EQ(StartDir(), home.path());
  EXPECT_EQ(defaultLogFolder(), home.path() + "vlSMDLogs/");
  EXPECT_EQ(defaultTrustFile(), home.path() + "certs/vlCertTrust.pem");
  EXPECT_EQ(defaultDataTypesFile(), home.path() + "vlInterfaces/DataTypes.txt");
  EXPECT_EQ(defaultInterfaceFile(), home.path() + "smd.interfaces.conf");
}

// The second write replaces the first completely, and the sub folder is made as needed.
TEST(Files, AtomicWriteReplacesWholeFile) {
  test::TempDir dir;
  std::string path = dir.file("sub/record.txt");
  WriteFileAtomic(path, "first version");
  WriteFileAtomic(path, "second");
  EXPECT_EQ(ReadFileBytes(path), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.file("sub"))) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind
  EXPECT_THROW(ReadFileBytes(dir.file("missing")), std::runtime_error);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  // A failed stat returns 07777, so a missing file never matches an expected mode.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Sets the umask for a test's lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(Files, StartFolderSwitches) {
  test::ScopedHome home;
  // Only the switch line matters. Its value is trimmed and matched without case against 1, yes,
  // true and on; anything else, including 2 or an empty value, is off.
  EXPECT_FALSE(SharedGroupAccess());  // no settings file
  const struct {
    const char* line;
    bool on;
  } rows[] = {
      {"SharedGroupAccess=1", true},   {"sharedgroupaccess= Yes ", true}, {"SharedGroupAccess=TRUE", true},
      {"SharedGroupAccess=on", true},  {"SharedGroupAccess=0", false},     {"SharedGroupAccess=off", false},
      {"SharedGroupAccess=", false},   {"SharedGroupAccess=2", false},     {"OtherSetting=1", false},
  };
  for (const auto& row : rows) {
    test::WriteFile(home.path() + "velora.settings", std::string("ACIPassphrase=x\r\n") + row.line + "\r\n");
    EXPECT_EQ(SharedGroupAccess(), row.on) << row.line;
    // The switch widens private files from 0600 to 0640 and private folders from 0700 to 0750.
    EXPECT_EQ(PrivateFileMode(), row.on ? 0640u : 0600u) << row.line;
    EXPECT_EQ(PrivateFolderMode(), row.on ? 0750u : 0700u) << row.line;
  }
}

// Under the usual umask 022 files with clinical content are private, with
// group access when the site asks for it; the writers never make a file
// wider than the umask allows.
TEST(Files, PrivateFilesAndTheUmask) {
  const ScopedUmask mask(022);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "SharedGroupAccess=1" : "default");
    test::ScopedHome home;
    if (shared) test::WriteFile(home.path() + "velora.settings", "SharedGroupAccess=1\r\n");
    const unsigned file = shared ? 0640 : 0600;
    const unsigned folder = shared ? 0750 : 0700;

    const std::string deep = home.path() + "a/b/c/";
    // Every folder made on the way gets the private folder mode.
    ASSERT_TRUE(ForcePrivateDirectories(deep));
    for (const char* made : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(home.path() + made), folder) << made;
    ::chmod((home.path() + "a").c_str(), 0711);  // a folder that exists keeps its mode
    EXPECT_TRUE(ForcePrivateDirectories(home.path() + "a/d"));
    EXPECT_EQ(ModeOf(home.path() + "a"), 0711u);
    EXPECT_EQ(ModeOf(home.path() + "a/d"), folder);

    const std::string record = home.path() + "tracked/x.data";
    // The private writer makes the missing tracked folder with the folder mode too.
    WritePrivateFileAtomic(record, "CITIZEN^JOHN");
    EXPECT_EQ(ModeOf(record), file);
    EXPECT_EQ(ModeOf(home.path() + "tracked"), folder);
    ::chmod(record.c_str(), 0644);  // wider than private: not kept
    WritePrivateFileAtomic(record, "again");
    EXPECT_EQ(ModeOf(record), file);
    ::chmod(record.c_str(), 0400);  // narrower: kept
    WritePrivateFileAtomic(record, "once more");
    // A narrower mode survives the rewrite, and the content is still replaced.
    EXPECT_EQ(ModeOf(record), 0400u);
    EXPECT_EQ(ReadFileBytes(record), "once more");
  }

  test::TempDir dir;
  WriteFileAtomic(dir.file("plain.txt"), "x");
  // A plain write under umask 022 gives 0644, and a file it replaces passes its own mode on.
  EXPECT_EQ(ModeOf(dir.file("plain.txt")), 0644u);
  ::chmod(dir.file("plain.txt").c_str(), 0600);
  WriteFileAtomic(dir.file("plain.txt"), "y");  // the replaced file's mode
  EXPECT_EQ(ModeOf(dir.file("plain.txt")), 0600u);
  // A secret file gets 0600 even though the plain default here is 0644.
  WriteSecretFileAtomic(dir.file("secret.txt"), "k");
  EXPECT_EQ(ModeOf(dir.file("secret.txt")), 0600u);
  {
    // A service's umask 077 wins over the usual 0644 and over a replaced
    // file's 0664.
    const ScopedUmask strict(077);
    WriteFileAtomic(dir.file("strict.txt"), "x");
    EXPECT_EQ(ModeOf(dir.file("strict.txt")), 0600u);
    ::chmod(dir.file("plain.txt").c_str(), 0664);
    WriteFileAtomic(dir.file("plain.txt"), "z");
    EXPECT_EQ(ModeOf(dir.file("plain.txt")), 0600u);
  }
}

// The rename that never replaces: the target that exists stays as it is,
// and the file is found under exactly one name afterwards.
TEST(Files, RenameNoReplace) {
  test::TempDir dir;
  test::WriteFile(dir.file("a"), "A");
  test::WriteFile(dir.file("taken"), "T");
  ASSERT_TRUE(ForceDirectories(dir.file("sub")));
  // The rename returns an errno value instead of throwing. EEXIST leaves both files untouched, 0
  // means the file moved, and ENOENT means the source is missing.
  EXPECT_EQ(RenameNoReplace(dir.file("a"), dir.file("taken")), EEXIST);
  EXPECT_EQ(ReadFileBytes(dir.file("taken")), "T");
  EXPECT_EQ(ReadFileBytes(dir.file("a")), "A");
  EXPECT_EQ(RenameNoReplace(dir.file("a"), dir.file("sub/a")), 0);
  EXPECT_FALSE(FileExists(dir.file("a")));
  EXPECT_EQ(ReadFileBytes(dir.file("sub/a")), "A");
  EXPECT_EQ(RenameNoReplace(dir.file("missing"), dir.file("sub/b")), ENOENT);
  // SyncFolder also returns an errno value, giving ENOENT for a folder that does not exist.
  EXPECT_EQ(SyncFolder(dir.path()), 0);
  EXPECT_EQ(SyncFolder(dir.file("nowhere/")), ENOENT);
}

TEST(Files, CopyFileCreatesCertsFolder) {
  test::ScopedHome home;
  test::WriteFile(home.path() + "in.p12", std::string("\x30\x82\x00\x01", 4));
  // The copy makes the certs folder before writing into it; a missing source throws.
  EXPECT_TRUE(copyFileXplatform(home.path() + "in.p12", defaultCertsFolder() + "x.p12"));
  EXPECT_EQ(ReadFileBytes(defaultCertsFolder() + "x.p12"), std::string("\x30\x82\x00\x01", 4));
  EXPECT_THROW(copyFileXplatform(home.path() + "absent.p12", defaultCertsFolder() + "y.p12"),
               std::runtime_error);
}

TEST(Files, Windows1252RoundTrip) {
  std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC 5 \xE2\x80\x9Cquoted\xE2\x80\x9D";
  // Characters in the code page become single bytes and convert back unchanged; a character
  // outside it becomes ?.
  std::string ansi = Utf8ToWin1252(utf8);
  EXPECT_EQ(ansi, "caf\xE9 \x80 5 \x93quoted\x94");
  EXPECT_EQ(Win1252ToUtf8(ansi), utf8);
  EXPECT_EQ(Utf8ToWin1252("\xE4\xB8\xAD"), "?");  // not in the code page

  test::TempDir dir;
  // Lines are written in the code page with CR LF after each, and read back as UTF-8. A file that
  // starts with a UTF-8 byte order mark is read as UTF-8 with the mark dropped.
  WriteAnsiLinesAtomic(dir.file("a.txt"), {"caf\xC3\xA9", "line 2"});
  EXPECT_EQ(ReadFileBytes(dir.file("a.txt")), "caf\xE9\r\nline 2\r\n");
  EXPECT_EQ(ReadAnsiLines(dir.file("a.txt")), (std::vector<std::string>{"caf\xC3\xA9", "line 2"}));
  test::WriteFile(dir.file("bom.txt"), "\xEF\xBB\xBF" "caf\xC3\xA9\n");
  EXPECT_EQ(ReadAnsiLines(dir.file("bom.txt")), std::vector<std::string>{"caf\xC3\xA9"});
}

TEST(Constants, MessageTextsAndFaultCodes) {
  // Out-of-range numbers give empty text, as does 13.
  EXPECT_EQ(VLMessageText(0), "");
  EXPECT_EQ(VLMessageText(51), "");
  EXPECT_EQ(VLMessageText(-1), "");
  EXPECT_EQ(VLMessageText(13), "");
  EXPECT_EQ(VLMessageText(1), "VELORA SMD SERVER");
  EXPECT_EQ(VLMessageText(40), "The certificate could not be loaded. Check Password");
  EXPECT_EQ(VLMessageText(46), "Certificate does not comply with Service policy ");
  EXPECT_EQ(VLMessageText(50), "Subject Key ID");
  // sfcNone gives the bare env: prefix with empty text.
  EXPECT_EQ(getSoapErrorCode(sfcNone), (TtextValuePair{"env:", ""}));
  EXPECT_EQ(getSoapErrorCode(sfcSender).Name, "env:Sender");
  EXPECT_NE(getSoapErrorCode(sfcReceiver).Value.find("itself.  The message could succeed"), std::string::npos);
  EXPECT_EQ(certificatePurposeText(vlClientAuthSignEncrypt), "Client Signing, Encryption and Authentication");
  EXPECT_EQ(certificatePurposeText(vlAny), "Any purpose");
  EXPECT_EQ(ValueFor(DEFAULT_EHEALTH_STDERRORS, "notAuthorized").substr(0, 20), "The service invoker ");
  EXPECT_EQ(DEFAULT_EHEALTH_STDERRORS.size(), 23u);
  EXPECT_EQ(CURRENT_VENDOR_ID.size(), 8u);
}

TEST(Constants, ServiceCategories) {
  test::TempDir dir;
  // A missing file leaves the category list empty rather than throwing.
  LoadServiceCategories(dir.file("missing.txt"));
  EXPECT_TRUE(CURRENT_SERVICE_CATEGORIES().empty());
  test::WriteFile(dir.file("sc.txt"), "http://a/sc/One,free text,Comment,hl7\r\n\r\nhttp://a/sc/Two,x,,pdf\r\n");
  LoadServiceCategories(dir.file("sc.txt"));
  ASSERT_EQ(CURRENT_SERVICE_CATEGORIES().size(), 2u);
  // Blank lines are skipped, and the lookup by URI ignores case and returns the whole line. field
  // counts from 1 here, so 4 picks hl7.
  EXPECT_EQ(field(ServiceCategoryLine("HTTP://A/SC/ONE"), ',', 4), "hl7");
  EXPECT_EQ(ServiceCategoryLine("http://a/sc/Three"), "");
  // Loading the missing file again empties the shared list for the tests that follow.
  LoadServiceCategories(dir.file("missing.txt"));
}

}  // namespace
}  // namespace velora
