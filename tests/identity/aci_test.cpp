/*
 * Tests the client information record: a text file of name=value lines that also holds a protected
 * block for secrets and entries describing up to three certificates. Each test builds a record
 * under a scoped home folder, changes it through SetValues, Save, SavePublic or the certificate
 * calls, then reads it back through a second record object or the raw file bytes. Secrets stay
 * hidden after Load until LoadCertificates or Descure opens the block. The block's key comes from
 * a passphrase that the settings file or an environment variable can replace. Certificates are put
 * in place either by Install or by copying PKCS#12 files into the home certs folder.
 */
#include "identity/aci.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support.h"

namespace velora {
namespace {

using test::ReadFile;
using test::ScopedHome;
using test::SharedTestPki;
using test::TempDir;
using test::WriteFile;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Copies the old value into a string before setenv runs, because the pointer getenv returned may
  // not survive the change; name is kept as a pointer, so it must outlive the object, which string
  // literals do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the earlier value if there was one, otherwise removes the variable, so a variable
  // that was unset before the scope is unset after it.
  ~ScopedEnv() { had_ ? (void)::setenv(name_, old_.c_str(), 1) : (void)::unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Splits each UTF-16 code unit into its high and low byte, in the chosen order; for example 'N'
// (0x004E) gives "\x00N" big-endian and "N\x00" little-endian, with no byte-order mark added
// unless the text starts with U+FEFF.
std::string Utf16(std::u16string_view text, bool bigEndian) {
  std::string out;
  for (char16_t u : text) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

class AciTest : public ::testing::Test {
 protected:
  // A record for mailbox sunrise@velora in the start folder.
  std::unique_ptr<TVeloraClientInformationFile> NewRecord() {
    // The record's path is under the scoped home, so Save with an empty path writes there and
    // other records opened on aciFile() see the result.
    auto aci = std::make_unique<TVeloraClientInformationFile>(nullptr, aciFile());
    aci->SetValues("Userid", "sunrise");
    aci->SetValues("Theirdomain", "velora");
    return aci;
  }
  std::string aciFile() const { return home.path() + "aci/sunrise@velora.aci"; }
  // Gives a credential of the record the PKCS#12 file of the test PKI.
  static void Install(TVeloraClientInformationFile& aci, tvlCertKind kind, const std::string& p12) {
    // Fills the credential by hand, without LoadCertificates: it loads the object from the shared
    // PKI file, records that path and password, and marks it loaded so Save treats it as
    // installed.
    TvlCredential& c = *aci.Credentials.Credential(kind);
    LoadCertFromPFX(*c.CertificateObject, SharedTestPki() + p12, "test");
    c.path = SharedTestPki() + p12;
    c.SetPassword("test");
    c.isLoaded = true;
  }
  ScopedHome home;
};

TEST_F(AciTest, NameValueLinesKeepTheirShape) {
  auto aci = NewRecord();
  // Lookups ignore the case of the name and take its first line, so both forms return the first
  // URL and the lowercase duplicate stays hidden.
  aci->SetText("; a comment line\r\nURL=https://first\r\nurl=https://second\r\n\r\nName=Clinic");
  EXPECT_EQ(aci->Values("URL"), "https://first");
  EXPECT_EQ(aci->Values("uRl"), "https://first");
  aci->SetValues("Url", "https://changed");  // the first line of the name changes
  aci->SetValues("ServerOrg", "Sunrise Pathology");
  aci->SetValues("Name", "");  // an empty value removes the line
  // SetValues changes the first matching line in place and keeps its new spelling, leaves the
  // comment, the duplicate and the blank line alone, and appends an unknown name at the end; Text
  // joins lines with CR LF and adds none after the last.
  EXPECT_EQ(aci->Text(),
            "; a comment line\r\nUrl=https://changed\r\nurl=https://second\r\n\r\n"
            "ServerOrg=Sunrise Pathology");
}

TEST_F(AciTest, FileEncodingsOnReadAndWrite) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"Windows-1252", "Name=Caf\xE9 \x80\r\nURL=x"},
      {"UTF-8 with BOM", "\xEF\xBB\xBFName=Caf\xC3\xA9 \xE2\x82\xAC\nURL=x"},
      {"UTF-16LE with BOM", Utf16(u"\uFEFFName=Caf\u00E9 \u20AC\r\nURL=x", false)},
      {"UTF-16BE with BOM", Utf16(u"\uFEFFName=Caf\u00E9 \u20AC\r\nURL=x", true)},
  };
  // The same text in four encodings must load to the same UTF-8 values, so Load finds the encoding
  // from the byte-order mark and otherwise reads Windows-1252.
  for (const auto& c : cases) {
    WriteFile(aciFile(), c.bytes);
    TVeloraClientInformationFile aci(nullptr, aciFile());
    aci.Load();
    EXPECT_EQ(aci.Values("Name"), "Caf\xC3\xA9 \xE2\x82\xAC") << c.what;
    EXPECT_EQ(aci.Values("URL"), "x") << c.what;
  }
  // Written back in Windows-1252 with CR LF and no byte-order mark.
  TVeloraClientInformationFile aci(nullptr, aciFile());
  aci.Load();
  aci.SetValues("Userid", "sunrise");
  aci.SetValues("Theirdomain", "velora");
  aci.Save(true, "", true);
  // After the last case the file holds UTF-16BE; the saved bytes equal the Windows-1252 case plus
  // the two new lines, and each line, the last included, ends in CR LF.
  EXPECT_EQ(ReadFile(aciFile()), "Name=Caf\xE9 \x80\r\nURL=x\r\nUserid=sunrise\r\nTheirdomain=velora\r\n");

  // A record whose file does not exist loads as empty rather than failing.
  TVeloraClientInformationFile missing(nullptr, home.path() + "aci/nobody.aci");
  missing.Load();
  EXPECT_TRUE(missing.Lines.empty());
}

TEST_F(AciTest, SecretsOnlyInsideTheProtectedBlock) {
  auto aci = NewRecord();
  aci->SetValues("URL", "https://sunrise.example/smd");
  aci->SetValues("emailpassword", "mail-secret-1");
  aci->SetValues("currentkey", "KEY-SECRET");
  aci->Save(true, "", true);

  std::string file = ReadFile(aciFile());
  // Save moves the secret lines into one Private line, so neither the secret names nor their
  // values appear in the file.
  EXPECT_NE(file.find("\r\nPrivate="), std::string::npos);
  EXPECT_EQ(file.find("mail-secret-1"), std::string::npos);
  EXPECT_EQ(file.find("KEY-SECRET"), std::string::npos);
  EXPECT_EQ(file.find("emailpassword"), std::string::npos);
  EXPECT_EQ(file.find("currentkey"), std::string::npos);
  // The saved file must not be readable by others.
  EXPECT_EQ(std::filesystem::status(aciFile()).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  // Memory keeps the open values.
  EXPECT_EQ(aci->Values("emailpassword"), "mail-secret-1");

  TVeloraClientInformationFile back(nullptr, aciFile());
  back.Load();
  // Load alone leaves the block closed, so the secret names read as empty; LoadCertificates opens
  // it and puts the lines back while the Private line itself disappears from the values.
  EXPECT_EQ(back.Values("emailpassword"), "");
  back.LoadCertificates();  // opens the block
  EXPECT_EQ(back.Values("emailpassword"), "mail-secret-1");
  EXPECT_EQ(back.Values("currentkey"), "KEY-SECRET");
  EXPECT_EQ(back.Values("Private"), "");
  EXPECT_EQ(back.Values("URL"), "https://sunrise.example/smd");

  // SavePublic leaves the block out; a record without secrets has none.
  aci->SavePublic(home.path() + "public.aci");
  EXPECT_EQ(ReadFile(home.path() + "public.aci").find("Private"), std::string::npos);
  EXPECT_EQ(ReadFile(home.path() + "public.aci").find("mail-secret-1"), std::string::npos);
  auto plain = NewRecord();
  plain->SetValues("URL", "https://x");
  plain->Save(true, home.path() + "plain.aci", true);
  // A record with no secret values gets no Private line, and lines keep the order in which they
  // were set.
  EXPECT_EQ(ReadFile(home.path() + "plain.aci"), "Userid=sunrise\r\nTheirdomain=velora\r\nURL=https://x\r\n");
}

// The block read by the openssl command line: AES-128-ECB, PKCS#7 padding, the
// key folded from the passphrase, the seven values joined by code 1.
TEST_F(AciTest, BlockFormatReadableByOtherTools) {
  // The test asserts a length of 31 so the folding loop wraps: byte i is XORed into key[i % 16],
  // so bytes 16 to 30 fold onto key[0] to key[14] and key[15] gets only byte 15.
  std::string pass(DefaultACIPassphrase());
  ASSERT_EQ(pass.size(), 31u);
  unsigned char key[16] = {};
  for (size_t i = 0; i < pass.size(); ++i) key[i % 16] ^= static_cast<unsigned char>(pass[i]);
  std::string keyHex;
  for (unsigned char b : key) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    keyHex += h;
  }
  struct Case {
    std::vector<std::pair<std::string, std::string>> values;
    std::string plain;
  } cases[] = {
      {{{"emailpassword", "m"}, {"TLSCertificate.Password", "t"}}, "m\x01\x01\x01\x01\x01\x01t"},
      {{{"zippassword", "0123456789"}}, std::string("\x01") + "0123456789\x01\x01\x01\x01\x01"},  // 16 bytes
      {{{"delivery", "Caf\xC3\xA9"}}, "\x01\x01\x01" "Caf\xE9\x01\x01\x01"},  // Windows-1252 inside
  };
  for (const auto& c : cases) {
    std::string text = "URL=x";
    for (const auto& [n, v] : c.values) text += "\r\n" + n + "=" + v;
    std::string secured = SecureACI(text);
    std::string block = ValueFor(SplitLines(secured), "Private");
    ASSERT_FALSE(block.empty());
    std::string cipher;
    ASSERT_TRUE(Base64Decode(block, cipher));
    // With PKCS#7 padding the size rounds up to the next whole block: 8 plain bytes give 16, 10
    // give 16, and the 16-byte case gives 32 because an aligned text gets a full padding block.
    EXPECT_EQ(cipher.size(), (c.plain.size() / 16 + 1) * 16);  // a full padding block when aligned
    WriteFile(home.path() + "block.b64", block + "\n");
    // The -A flag makes openssl read the base64 as one line, matching how the block sits on a
    // single Private line.
    std::string plain = test::RunCommand("openssl enc -d -aes-128-ecb -K " + keyHex + " -base64 -A -in " +
                                         home.path() + "block.b64")
                            .output;
    EXPECT_EQ(plain, c.plain);
    // The expected string rebuilds text exactly, so opening must restore each secret line in its
    // input order after the public lines.
    EXPECT_EQ(DeSecureACI(secured), "URL=x\r\n" + text.substr(7)) << "opened again";
  }
}

TEST_F(AciTest, UnopenableBlocksStayAsTheyAre) {
  std::string secured = SecureACI("URL=x\r\nemailpassword=abc");
  std::string block = ValueFor(SplitLines(secured), "Private");
  // Cutting the block to 12 base64 characters leaves fewer bytes than one cipher block.
  std::string tooShort = block.substr(0, 12);
  for (const std::string& text :
       {std::string("URL=x\r\nPrivate=!!not base64!!"), "URL=x\r\nPrivate=" + tooShort,
        std::string("URL=x\r\nPrivate=AAAAAAAAAAAAAAAAAAAAAA=="), std::string("URL=x")}) {
    // Each input is one that cannot be opened: invalid base64, a truncated block, a decodable
    // block the test expects not to open, and text with no block; all must come back unchanged
    // rather than failing or losing the line.
    EXPECT_EQ(DeSecureACI(text), text);
  }
  {
    // A different passphrase gives a different key, so the same block no longer opens and is
    // returned as it is until the variable is restored.
    ScopedEnv other("VELORA_ACI_PASSPHRASE", "another installation's passphrase");
    EXPECT_EQ(DeSecureACI(secured), secured);
  }
  EXPECT_EQ(DeSecureACI(secured), "URL=x\r\nemailpassword=abc");
}

TEST_F(AciTest, PassphraseSetting) {
  // With no settings file and no variable the default passphrase is used.
  EXPECT_EQ(ACIPassphrase(), DefaultACIPassphrase());
  WriteFile(home.path() + "velora.settings", "# node settings\r\nACIPassphrase=from the settings file\r\n");
  // A settings file in the home folder overrides the default, and the variable in the next scope
  // overrides the settings file.
  EXPECT_EQ(ACIPassphrase(), "from the settings file");
  std::string fromFile = SecureACI("currentkey=k");
  {
    ScopedEnv env("VELORA_ACI_PASSPHRASE", "from the environment");
    EXPECT_EQ(ACIPassphrase(), "from the environment");
    // The block was sealed under the settings-file passphrase, so under the variable's passphrase
    // it stays closed, and opens again once the scope ends.
    EXPECT_EQ(DeSecureACI(fromFile), fromFile);  // another key
  }
  EXPECT_EQ(DeSecureACI(fromFile), "currentkey=k");
}

// A record written by a second process instance opens here.
TEST_F(AciTest, RecordFromAnotherProcessOpens) {
  // The child process writes the record with its own passphrase lookup; the parent then opens it,
  // showing the key depends on the passphrase, not on anything held in one process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit code stays 1 if any step throws, so the parent's check fails instead of the child
    // carrying on inside the test framework.
    int rc = 1;
    try {
      TVeloraClientInformationFile aci(nullptr, aciFile());
      aci.SetValues("Userid", "sunrise");
      aci.SetValues("Theirdomain", "velora");
      aci.SetValues("zippassword", "zip-from-child");
      aci.SetValues("SigningCertificate.password", "sign-from-child");
      aci.Save(true, "", true);
      rc = 0;
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(aciFile()).find("from-child"), std::string::npos);
  TVeloraClientInformationFile aci(nullptr, aciFile());
  aci.Load();
  aci.Descure();
  EXPECT_EQ(aci.Values("zippassword"), "zip-from-child");
  // The child wrote "password" and the parent reads "Password", so names in the opened block also
  // match without regard to case.
  EXPECT_EQ(aci.Values("SigningCertificate.Password"), "sign-from-child");
}

TEST_F(AciTest, SavingKeepsSecretsOfAnUnopenedBlock) {
  auto aci = NewRecord();
  aci->SetValues("currentkey", "old-key");
  aci->SetValues("emailpassword", "old-mail");
  aci->Save(true, "", true);

  TVeloraClientInformationFile again(nullptr, aciFile());
  again.Load();                                        // block not opened
  // The record's block was never opened, yet the file read back below still holds currentkey: this
  // call must merge the new value into the sealed secrets and write them, not replace the block
  // with the one value.
  again.updatePrivateProperty("emailpassword", "new-mail");  // the open value wins
  TVeloraClientInformationFile third(nullptr, aciFile());
  third.Load();
  third.Descure();
  EXPECT_EQ(third.Values("currentkey"), "old-key");
  EXPECT_EQ(third.Values("emailpassword"), "new-mail");
}

TEST_F(AciTest, CertificatesInstalledSavedAndReloaded) {
  auto aci = NewRecord();
  Install(*aci, vlckSign, "sunrise.sign.p12");
  Install(*aci, vlckTLS, "sunrise.tls.p12");
  Install(*aci, vlckEnc, "sunrise.enc.p12");
  // Save with false as the first argument copies each installed PKCS#12 into the home certs
  // folder, named by mailbox with ".sign" or ".tls" for those kinds and no infix for encryption.
  aci->Save(false, "", true);

  const std::string certs = home.path() + "certs/";
  for (const char* copy : {"sunrise@velora.sign.p12", "sunrise@velora.tls.p12", "sunrise@velora.p12"}) {
    EXPECT_TRUE(FileExists(certs + copy)) << copy;
  }
  std::string file = ReadFile(aciFile());
  // Certificate passwords go into the protected block like other secrets, so the word does not
  // appear in the file.
  EXPECT_EQ(file.find("password"), std::string::npos);
  const X509* sign = aci->Credentials.SigningCertificate().Certificate();
  EXPECT_EQ(aci->Values("SigningCertificate.StoreType"), "1");
  EXPECT_EQ(aci->Values("SigningCertificate.Subject"), getCertSubject(sign));
  // The stored serial is the certificate's serial with all spaces removed.
  EXPECT_EQ(aci->Values("SigningCertificate.SerialNum"), StripAnyOf(getCertSerialNumber(sign), " "));
  EXPECT_EQ(aci->Values("SigningCertificate.Certificate"), getPublicCertificate(sign));
  // The record in memory still points at the PKI source it was installed from, while the reloaded
  // record below points at the copy in the certs folder.
  EXPECT_EQ(aci->Credentials.SigningCertificatePath(), SharedTestPki() + "sunrise.sign.p12");

  TVeloraClientInformationFile back(nullptr, aciFile());
  back.Load();
  TvlCertKinds kinds = back.LoadCertificates();
  // LoadCertificates returns the kinds that it loaded, here all three, each with the password from
  // the opened block and its private key.
  EXPECT_EQ(kinds, (TvlCertKinds{vlckSign, vlckTLS, vlckEnc}));
  for (tvlCertKind kind : {vlckSign, vlckTLS, vlckEnc}) {
    const TvlCredential& c = *back.Credentials.Credential(kind);
    EXPECT_TRUE(c.isLoaded);
    EXPECT_EQ(c.Password, "test");
    EXPECT_TRUE(c.CertificateObject->hasPrivateKey());
    EXPECT_EQ(X509_cmp(c.Certificate(), aci->Credentials.Credential(kind)->Certificate()), 0);
  }
  EXPECT_EQ(back.Credentials.EncryptionCertificatePath(), certs + "sunrise@velora.p12");

  // A recipient's public copy carries the certificates without keys or passwords.
  aci->SavePublic(home.path() + "recipient.aci");
  TVeloraClientInformationFile recipient(nullptr, home.path() + "recipient.aci");
  recipient.Load();
  // The public copy carries only the certificate entries, so LoadPublicCertificates loads all
  // three without keys and LoadCertificates, which needs the keys, loads none.
  EXPECT_EQ(recipient.LoadPublicCertificates(), (TvlCertKinds{vlckSign, vlckTLS, vlckEnc}));
  EXPECT_FALSE(recipient.Credentials.EncryptionCertificate().CertificateObject->hasPrivateKey());
  EXPECT_EQ(recipient.LoadCertificates(), TvlCertKinds{});
}

TEST_F(AciTest, LoadCertificatesStatesPerKind) {
  const std::string certs = home.path() + "certs/";
  std::filesystem::create_directories(certs);
  struct Case {
    const char* what;
    tvlCertKind kind;
    const char* source;  // PKCS#12 put in place, or null for none
    const char* password;
    bool loaded;
  } cases[] = {
      {"signing, right password", vlckSign, "sunrise.sign.p12", "test", true},
      {"signing, no file", vlckSign, nullptr, "test", true},
      {"signing, wrong password", vlckSign, "sunrise.sign.p12", "wrong", true},
      {"TLS, right password", vlckTLS, "sunrise.tls.p12", "test", true},
      {"TLS, no file", vlckTLS, nullptr, "test", true},
      {"TLS, wrong password", vlckTLS, "sunrise.tls.p12", "wrong", false},
      {"encryption, right password", vlckEnc, "sunrise.enc.p12", "test", true},
      {"encryption, no file", vlckEnc, nullptr, "test", false},
      {"encryption, wrong password", vlckEnc, "sunrise.enc.p12", "wrong", false},
  };
  for (const auto& c : cases) {
    // The folder is emptied before each case so a copy from an earlier case cannot be loaded by a
    // later one.
    std::filesystem::remove_all(certs);
    std::filesystem::create_directories(certs);
    // Maps the kind to the entry prefix and copy suffix that Save uses, so the file lands where
    // LoadCertificates looks for it.
    const char* prefix = c.kind == vlckSign ? "SigningCertificate" : c.kind == vlckTLS ? "TLSCertificate"
                                                                                      : "EncryptionCertificate";
    const char* suffix = c.kind == vlckSign ? ".sign.p12" : c.kind == vlckTLS ? ".tls.p12" : ".p12";
    if (c.source != nullptr) {
      std::filesystem::copy_file(SharedTestPki() + c.source, certs + "sunrise@velora" + suffix);
    }
    auto aci = NewRecord();
    aci->SetValues(std::string(prefix) + ".password", c.password);
    TvlCertKinds kinds = aci->LoadCertificates();
    TvlCredential& cred = *aci->Credentials.Credential(c.kind);
    // The table shows loading rules that differ by kind: signing counts as loaded even with no
    // file or a wrong password, TLS fails only on a wrong password, and encryption needs the file
    // and the right password.
    EXPECT_EQ(cred.isLoaded, c.loaded) << c.what;
    EXPECT_EQ(kinds.contains(c.kind), c.loaded) << c.what;
    bool usable = c.source != nullptr && std::string(c.password) == "test";
    SetCertificateCredentials(cred);
    // Whatever isLoaded says, only a present file opened with the right password gives a validity
    // of OK for every kind.
    EXPECT_EQ(cred.ValidityText() == "OK", usable) << c.what << ": " << cred.ValidityText();
  }
}

TEST_F(AciTest, RemovingTheTLSCertificateKeepsTheOthersAndTheFile) {
  auto aci = NewRecord();
  Install(*aci, vlckSign, "sunrise.sign.p12");
  Install(*aci, vlckTLS, "sunrise.tls.p12");
  aci->Save(false, "", true);
  const std::string tlsCopy = home.path() + "certs/sunrise@velora.tls.p12";
  ASSERT_TRUE(FileExists(tlsCopy));

  TVeloraClientInformationFile back(nullptr, aciFile());
  back.Load();
  back.LoadCertificates();
  // With true here the change reaches the file, as the reload below shows; the credential is
  // unloaded but the copied PKCS#12 stays on disk.
  back.RemoveCertificate(vlckTLS, true);
  EXPECT_FALSE(back.Credentials.TLSCertificate().isLoaded);
  EXPECT_TRUE(FileExists(tlsCopy));  // never deleted

  TVeloraClientInformationFile after(nullptr, aciFile());
  after.Load();
  after.Descure();
  // Every TLS entry, its password in the block included, is cleared while each signing entry
  // stays.
  for (const char* entry : {".StoreType", ".Subject", ".SerialNum", ".Certificate", ".password"}) {
    EXPECT_EQ(after.Values(std::string("TLSCertificate") + entry), "") << entry;
    EXPECT_NE(after.Values(std::string("SigningCertificate") + entry), "") << entry;
  }
  EXPECT_EQ(after.LoadCertificates(), TvlCertKinds{vlckSign});
  // Any kind other than the three certificate kinds is ignored.
  back.RemoveCertificate(vlckTrust, false);  // other kinds do nothing
}

TEST_F(AciTest, ServiceCategorySupport) {
  auto aci = NewRecord();
  aci->SetText(
      "Userid=sunrise\r\n"
      "Category1=<category uri=\"http://ns.example/smd/pathology/1.0\" Supported=\"1\"/>\r\n"
      "Category2=<category uri=\"http://ns.example/smd/referral/1.0\" Supported=\"0\"/>");
  struct Case {
    const char* uri;
    TServiceCategorySupport expected;
  } cases[] = {
      {"http://ns.example/smd/pathology/1.0", tscsSupported},
      {"HTTP://NS.EXAMPLE/SMD/PATHOLOGY/1.0", tscsSupported},
      {"http://ns.example/smd/referral/1.0", tscsNOTSupported},
      {"http://ns.example/smd/pathology", tscsSupported},  // a prefix counts as present
      {"http://ns.example/smd/discharge/1.0", tscsUnspecified},
  };
  // Support is read from the CategoryN lines: the URI matches without regard to case, a URI that
  // is a prefix of a listed one matches it, and a URI not listed gives unspecified.
  for (const auto& c : cases) EXPECT_EQ(aci->SupportsCategory(c.uri), c.expected) << c.uri;
}

TEST_F(AciTest, MailboxOrganisationAndIdentity) {
  TempDir base;
  TVeloraClientInformationFile aci(nullptr, "");
  // With an empty path the record saves under VeloraFolder as aci/<mailbox>.aci, as checked below.
  aci.VeloraFolder = base.path();
  aci.SetValues("Userid", "harbour");
  aci.SetValues("Theirdomain", "velora");
  EXPECT_EQ(aci.MailboxName(), "harbour@velora");
  // With no ORG.HPIO and no loaded credential identifier there is no organisation, so Identity
  // falls back to the mailbox name.
  EXPECT_EQ(aci.fullyQualifiedOrganisation(), "");
  EXPECT_EQ(aci.Identity(), "harbour@velora");
  aci.Save(true, "", true);
  EXPECT_TRUE(FileExists(base.path() + "aci/harbour@velora.aci"));

  // From the first loaded credential's identifier when ORG.HPIO is not set.
  TvlCredential& enc = aci.Credentials.EncryptionCertificate();
  // Marking the encryption credential loaded lets its identifier feed the organisation; its
  // certificate object is never read here.
  enc.isLoaded = true;
  // Plain character pointers: gcc 12 at -O3 warns falsely about strings
  // inside a braced array of structs.
  struct Case {
    const char* identifier;
    THIRefType type;
    const char* fqo;
  } cases[] = {
      {"8003629900000015", hirHPIO, "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003629900000015"},
      {"1234567890", hiMCRA, "http://ns.electronichealth.net.au/smd/id/ra/1234567890"},
      {"1234567890", hiMCRATEST, "http://ns.electronichealth.net.au/smd/id/ra/1234567890"},
      {"clinic-7", hivlGeneral, "http://ns.velora-smd.com.au/id/clinic-7"},
      {"8003601234567894", hirIHI, ""},
  };
  for (const auto& c : cases) {
    enc.Identifier = TCertIdentifier{c.identifier, c.type};
    const std::string fqo = c.fqo;
    EXPECT_EQ(aci.fullyQualifiedOrganisation(), fqo);
    // When an organisation URI exists, Identity is the identifier followed by "@smd"; the IHI case
    // gives no URI and so the mailbox again.
    EXPECT_EQ(aci.Identity(), fqo.empty() ? "harbour@velora" : std::string(c.identifier) + "@smd");
  }
  // An ORG.HPIO value takes priority over the credential's identifier.
  aci.SetValues("ORG.HPIO", "8003621234567892");
  EXPECT_EQ(aci.fullyQualifiedOrganisation(),
            "http://ns.electronichealth.net.au/id/hi/hpio/1.0/8003621234567892");
  EXPECT_EQ(aci.Identity(), "8003621234567892@smd");
}

}  // namespace
}  // namespace velora
