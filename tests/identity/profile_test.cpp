/*
 * Checks the profile file format and the tlegacyVeloraProfile class that reads and writes it.
 * EncodeProfileLines turns lines into length-prefixed records whose bytes are XOR-masked by the
 * low byte of the length, and DecodeProfileLines reverses it; the profile class stores its fields
 * across these lines and keeps a matching ACI record in the aci folder. Tests write files by hand
 * or through Update, build profiles by name or path and compare fields, derived values, file modes
 * and error messages.
 */
#include "identity/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace velora {
namespace {

using test::ReadFile;
using test::ScopedHome;
using test::WriteFile;

// Lengths below 255 take one header byte; 255 and above take 0xFF then the length in two bytes,
// low byte first. For 300 = 0x012C the header is FF 2C 01 and every byte is XORed with 0x2C = 44,
// so each 'a' is stored as 'a' ^ 44.
TEST(ProfileFileFormat, RecordLengthsAndMask) {
  struct Case {
    size_t length;
    std::string header;
    unsigned char mask;
  } cases[] = {
      {0, std::string(1, '\0'), 0},
      {3, "\x03", 3},
      {254, "\xFE", 254},
      {255, std::string("\xFF\xFF\x00", 3), 255},  // like any longer line
      {300, "\xFF\x2C\x01", 44},
  };
  for (const auto& c : cases) {
    std::string line(c.length, 'a');
    std::string bytes = EncodeProfileLines({line});
    ASSERT_EQ(bytes.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(bytes.substr(0, c.header.size()), c.header) << c.length;
    if (c.length > 0) {
      EXPECT_EQ(static_cast<unsigned char>(bytes.back()), 'a' ^ c.mask) << c.length;
    }
    EXPECT_EQ(DecodeProfileLines(bytes), std::vector<std::string>{line}) << c.length;
  }
}

TEST(ProfileFileFormat, CharactersAndTrimming) {
  // Lines are trimmed; characters are kept by their low 8 bits, and what
  // Windows-1252 cannot hold reads back as "?".
  std::vector<std::string> lines = {"  host.example \t", "Caf\xC3\xA9", "\xE2\x82\xAC", ""};
  std::string bytes = EncodeProfileLines(lines);
  // Spaces and the tab around the host are trimmed; the euro sign U+20AC keeps only its low byte
  // 0xAC and reads back as U+00AC, encoded C2 AC.
  EXPECT_EQ(DecodeProfileLines(bytes),
            (std::vector<std::string>{"host.example", "Caf\xC3\xA9", "\xC2\xAC", ""}));
  std::string c1 = EncodeProfileLines({"\xC2\x80"});  // U+0080 is no Windows-1252 character
  EXPECT_EQ(DecodeProfileLines(c1), std::vector<std::string>{"?"});
  // A record cut short by the end of the file gives what is there.
  EXPECT_EQ(DecodeProfileLines(std::string("\x05") + char('a' ^ 5) + char('b' ^ 5)),
            std::vector<std::string>{"ab"});
  // 70000 exceeds 65535, the largest two-byte length, so encoding throws.
  EXPECT_THROW(EncodeProfileLines({std::string(70000, 'x')}), std::runtime_error);
}

class ProfileTest : public ::testing::Test {
 protected:
  // Writes a profile file for sunrise@velora with every field set.
  void WriteSunrise() {
    // A read-only default profile is made writable and pointed at a file so Update writes that
    // file.
    tlegacyVeloraProfile p(home.path(), "default", true);
    FillAll(p);
    p.readOnly = false;
    p.FilePath = home.path() + "sunrise.yri";
    p.Update();
  }
  static void FillAll(tlegacyVeloraProfile& p) {
    // The spaces around the host check trimming on the way back.
    p.Host = "  mail.example.org ";
    p.ClientPort = 2110;
    p.MessengerPort = 2025;
    p.userID = "sunrise@Velora.Example";
    // Semicolons and quotes inside values check that field separators in values survive the round
    // trip.
    p.InvestigationIdentifier = "INV;42";
    p.Folders = {"/data/in", "/data/out \"quoted\"", "/data/other;x", "/data/track", "/data/ack"};
    p.PostDownload.EXEName = "/usr/bin/viewer";
    p.PostDownload.Switches = "-a -b";
    p.PostDownload.StartIn = "/tmp";
    p.PostDownload.DisplayModeIndex = vldmshowmaximized;
    p.PostDownload.FileExtensions = {"*.hl7", "*.pit"};
    p.GenerateTracking = true;
    p.StoreOriginal = false;
    p.ForwardTo = "archive@velora";
    p.forwardUsing = "smtp";
    p.OrganisationName = "Sunrise Pathology";
    // Twelve characters, so reading back checks the cut to ten.
    p.Key = "KEY4567890AB";
    p.Options = "opt";
    p.Description = "Sunrise mailbox";
  }
  ScopedHome home;
};

TEST_F(ProfileTest, UpdateThenLoadGivesTheSameFields) {
  WriteSunrise();
  tlegacyVeloraProfile p(home.path(), "sunrise", true);
  // A name without extension resolves to home plus ".yri".
  EXPECT_EQ(p.FilePath, home.path() + "sunrise.yri");
  EXPECT_EQ(p.ProfileName(), "sunrise");
  EXPECT_EQ(p.Host, "mail.example.org");
  EXPECT_EQ(p.ClientPort, 2110);
  EXPECT_EQ(p.MessengerPort, 2025);
  EXPECT_EQ(p.userID, "sunrise@Velora.Example");
  EXPECT_EQ(p.InvestigationIdentifier, "INV;42");
  EXPECT_EQ(p.Folders.healthmessage, "/data/in");
  EXPECT_EQ(p.Folders.outbound, "/data/out \"quoted\"");
  EXPECT_EQ(p.Folders.other, "/data/other;x");
  EXPECT_EQ(p.Folders.tracking, "/data/track");
  EXPECT_EQ(p.Folders.hl7ack, "/data/ack");
  EXPECT_EQ(p.PostDownload.EXEName, "/usr/bin/viewer");
  EXPECT_EQ(p.PostDownload.Switches, "-a -b");
  EXPECT_EQ(p.PostDownload.StartIn, "/tmp");
  EXPECT_EQ(p.PostDownload.DisplayModeIndex, vldmshowmaximized);
  EXPECT_EQ(p.PostDownload.FileExtensions, (std::vector<std::string>{"*.hl7", "*.pit"}));
  EXPECT_TRUE(p.GenerateTracking);
  EXPECT_FALSE(p.StoreOriginal);
  EXPECT_EQ(p.ForwardTo, "archive@velora");
  EXPECT_EQ(p.forwardUsing, "smtp");
  EXPECT_EQ(p.OrganisationName, "Sunrise Pathology");
  EXPECT_EQ(p.Key, "KEY4567890");  // at most 10 characters
  EXPECT_EQ(p.Options, "opt");
  EXPECT_EQ(p.Description, "Sunrise mailbox");
  // The domain is the part after "@" in lower case.
  EXPECT_EQ(p.DomainName(), "velora.example");

  // The tracking field: the flag texts each followed by the character of code 1.
  auto lines = DecodeProfileLines(ReadFile(p.FilePath));
  // A true flag is written as -1.
  EXPECT_NE(lines[2].find(";GenTrackingData=-1\x01\x01;"), std::string::npos);
  // The profile file must not be readable by its group.
  EXPECT_EQ(std::filesystem::status(p.FilePath).permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
}

TEST_F(ProfileTest, UnreadableNumbersAndShortLines) {
  // Ports and display mode that are not numbers; line 2 empty.
  WriteFile(home.path() + "odd.yri",
            EncodeProfileLines({"host", "x;;/other", "", "odd@velora", "K", "", "", "*.txt"}));
  tlegacyVeloraProfile p(home.path(), "odd.yri", true);
  // Ports that are not numbers fall back to 21110 and 21025.
  EXPECT_EQ(p.ClientPort, 21110);
  EXPECT_EQ(p.MessengerPort, 21025);
  EXPECT_EQ(p.Folders.other, "/other");
  EXPECT_EQ(p.PostDownload.DisplayModeIndex, 0);  // line 2 not read
  WriteFile(home.path() + "odd.yri", EncodeProfileLines({"h", "1;2", ";;;;;;;;;x;", "o@v", "K", "", ""}));
  tlegacyVeloraProfile q(home.path(), "odd.yri", true);
  EXPECT_EQ(q.PostDownload.DisplayModeIndex, 1);

  // Files that decode to nothing usable.
  struct Case {
    const char* what;
    std::string bytes;
  } faulty[] = {
      {"six lines", EncodeProfileLines({"h", "1;2", "", "u@d", "KEY", ""})},
      {"no key", EncodeProfileLines({"h", "1;2", "", "u@d", "", "", ""})},
      {"empty file", ""},
  };
  // Each faulty file gives an empty result from loadYR2Profile, makes the constructor throw, and
  // makes CheckProfileUsername throw with the file path in its message instead of returning false.
  for (const auto& c : faulty) {
    WriteFile(home.path() + "bad.yri", c.bytes);
    EXPECT_EQ(tlegacyVeloraProfile::loadYR2Profile(home.path() + "bad.yri"), "") << c.what;
    EXPECT_THROW(tlegacyVeloraProfile(home.path(), "bad", true), std::runtime_error) << c.what;
    try {
      tlegacyVeloraProfile::CheckProfileUsername("u@d", home.path() + "bad.yri");
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "CHECK PROFILE USERNAME: Faulty Profile " + home.path() + "bad.yri");
    }
  }
}

TEST_F(ProfileTest, CreationByName) {
  WriteSunrise();
  // The name with or without .yri opens the same file.
  tlegacyVeloraProfile a(home.path(), "sunrise", false);
  tlegacyVeloraProfile b(home.path(), "sunrise.yri", false);
  EXPECT_EQ(a.FilePath, b.FilePath);
  // The ACI record is named after the user ID with its letter case kept.
  EXPECT_EQ(a.ACI->Filename, home.path() + "aci/sunrise@Velora.Example.aci");
  // The username comparison ignores letter case.
  EXPECT_TRUE(tlegacyVeloraProfile::CheckProfileUsername("SUNRISE@velora.example", a.FilePath));
  EXPECT_FALSE(tlegacyVeloraProfile::CheckProfileUsername("harbour@velora.example", a.FilePath));

  // The first writable creation filled and saved the ACI record from the profile.
  TVeloraClientInformationFile aci(nullptr, a.ACI->Filename);
  aci.Load();
  EXPECT_EQ(aci.Values("ProfileName"), "sunrise");
  EXPECT_EQ(aci.Values("Userid"), "sunrise");
  EXPECT_EQ(aci.Values("Theirdomain"), "Velora.Example");
  EXPECT_EQ(aci.Values("IPAddress"), "mail.example.org");
  EXPECT_EQ(aci.Values("port"), "2025");
  EXPECT_EQ(aci.Values("popport"), "2110");
  EXPECT_EQ(aci.Values("clienttype"), "0");
  EXPECT_EQ(aci.Values("ServerOrg"), "Sunrise Pathology");
  EXPECT_EQ(aci.Values("Name"), "Sunrise mailbox");

  try {
    tlegacyVeloraProfile nope(home.path(), "nosuch", false);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CREATE PROFILE: Identifier nosuch cannot be used to create a profile.");
  }
  // A name with another extension cannot create a profile.
  EXPECT_THROW(tlegacyVeloraProfile(home.path(), "mailbox.yrk", true), std::runtime_error);
}

TEST_F(ProfileTest, DefaultProfileInAnyCaseAndItsPersistence) {
  for (const char* name : {"default", "DEFAULT", "Default"}) {
    tlegacyVeloraProfile p(home.path(), name, false);
    // The default profile, in any letter case, has no profile file, so FilePath stays empty.
    EXPECT_EQ(p.FilePath, "");
    EXPECT_EQ(p.ACI->Filename, home.path() + "aci/user@example.com");
    EXPECT_EQ(p.ACI->Values("ProfileName"), "default");
    EXPECT_EQ(p.ACI->MailboxName(), "default");
    EXPECT_EQ(p.ACI->MailboxName(), "default");  // the same on every call
    EXPECT_TRUE(std::filesystem::is_directory(home.path() + "aci"));
  }
  {
    tlegacyVeloraProfile p(home.path(), "default", false);
    // The property update writes aci/default.aci, which a later default profile reads back.
    p.ACI->updateProperty("ORG.HPIO", "8003621234567892");
  }
  EXPECT_TRUE(FileExists(home.path() + "aci/default.aci"));
  tlegacyVeloraProfile again(home.path(), "default", false);
  EXPECT_EQ(again.ACI->Values("ORG.HPIO"), "8003621234567892");
  EXPECT_EQ(again.ACI->MailboxName(), "default");

  // A read-only profile creates no folder.
  ScopedHome other;
  tlegacyVeloraProfile ro(other.path(), "default", true);
  EXPECT_FALSE(std::filesystem::exists(other.path() + "aci"));
}

TEST_F(ProfileTest, ProfileFromAnAciFile) {
  WriteFile(home.path() + "aci/harbour@velora.aci",
            "ProfileName=harbour\r\nUserid=harbour\r\nTheirdomain=velora\r\nclienttype=10\r\n"
            "URL=https://harbour.example/smd\r\n");
  for (const char* name : {"harbour@velora", "harbour@velora.aci"}) {
    // The folder passed is the aci folder itself; the profile takes its parent as VeloraFolder and
    // accepts the name with or without ".aci".
    tlegacyVeloraProfile p(home.path() + "aci/", name, true);
    EXPECT_EQ(p.FilePath, "");
    // userID stays empty until fillFromACI builds it as Userid@Theirdomain.
    EXPECT_EQ(p.userID, "");
    EXPECT_EQ(p.ACI->Filename, home.path() + "aci/harbour@velora.aci");
    EXPECT_EQ(p.ACI->VeloraFolder, home.path());
    EXPECT_EQ(p.ReceiverEndpointURL(), "https://harbour.example/smd");
    // clienttype is 10 but Userid is not "smd", so this is no gateway.
    EXPECT_FALSE(p.isSMDGateWay());
    p.fillFromACI();
    EXPECT_EQ(p.userID, "harbour@velora");
  }
}

TEST_F(ProfileTest, DerivedValues) {
  tlegacyVeloraProfile p(home.path(), "default", false);
  struct Case {
    const char* user;
    const char* domain;
  } cases[] = {{"a@B.Example", "b.example"}, {"nodomain", ""}, {"x@y@z", "y@z"}, {"", ""}};
  for (const auto& c : cases) {
    p.userID = c.user;
    // DomainName lowercases everything after the first "@"; without "@" the domain is empty.
    EXPECT_EQ(p.DomainName(), c.domain) << c.user;
  }
  p.ACI->SetValues("clienttype", "10");
  p.ACI->SetValues("Userid", "smd");
  // A gateway needs clienttype 10 and Userid exactly "smd".
  EXPECT_TRUE(p.isSMDGateWay());
  p.ACI->SetValues("Userid", "smd2");
  EXPECT_FALSE(p.isSMDGateWay());

  // Secret values come from the protected block when not in memory.
  p.ACI->SetValues("Userid", "gw");
  p.ACI->SetValues("Theirdomain", "velora");
  p.ACI->updatePrivateProperty("currentkey", "ACIKEY");
  p.ACI->updatePrivateProperty("emailpassword", "pw");
  tlegacyVeloraProfile q(home.path(), "default", false);
  q.ACI->Filename = home.path() + "aci/gw@velora.aci";
  q.ACI->Load();
  // The secret is not among the plain values; SecureKey reads it from the protected block until
  // the profile's own Key is set, which then takes precedence.
  EXPECT_EQ(q.ACI->Values("currentkey"), "");
  EXPECT_EQ(q.SecureKey(), "ACIKEY");
  EXPECT_EQ(q.emailpassword(), "pw");
  q.Key = "OWNKEY";
  EXPECT_EQ(q.SecureKey(), "OWNKEY");

  // The URL is saved to the record file, so a fresh profile loading the same file sees it.
  p.SetReceiverEndpointURL("https://gw.example/smd");
  tlegacyVeloraProfile r(home.path(), "default", false);
  r.ACI->Filename = home.path() + "aci/gw@velora.aci";
  r.ACI->Load();
  EXPECT_EQ(r.ReceiverEndpointURL(), "https://gw.example/smd");

  tlegacyVeloraProfile ro(home.path(), "default", true);
  // Update on a read-only profile throws.
  EXPECT_THROW(ro.Update(), std::runtime_error);
}

}  // namespace
}  // namespace velora
