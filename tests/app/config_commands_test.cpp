// Configuring a node from the command line as an administrator does it:
// profile create (and its refusals), profile list/show/set, recipient
// add/list/show/remove.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "support.h"
#include "testprofiles.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::Velora;

// These must equal the HPI-Os of test::TestOrganisationNamed("harbour") and ("sunrise"), because
// the output of `profile list` and `show` is compared with them.
const std::string kHarbourHpio = "8003629900000015";
const std::string kSunriseHpio = "8003621234567892";

// Every file under the folder with its content: what a refused command must
// leave as it was.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
  // A missing folder gives an empty map. So on a fresh home, a refused command passes only if it
  // creates no folder at all. Folders map to "<folder>", so even an empty folder left behind
  // counts as a change.
  std::map<std::string, std::string> files;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
    const std::string path = entry.path().string();
    files[path] = entry.is_regular_file() ? test::ReadFile(path) : std::string("<folder>");
  }
  return files;
}

// The options of `profile create` for the test organisation `org`, each
// replaceable by name.
struct CreateOptions {
  // The options keyed by name. std::map makes Line() emit them in name order. flags is appended as
  // written and must start with a space, as in " --allow-expired".
  std::map<std::string, std::string> values;
  std::string flags;

  CreateOptions(const std::string& home, const std::string& name, const std::string& org,
                const std::string& passwordFile) {
    const std::string pki = test::SharedTestPki();
    // The organisation name is wrapped in single quotes because it contains a space and the line
    // goes through a shell. The other values are not quoted, so they must hold no spaces.
    values = {{"home", home},
              {"name", name},
              {"hpio", test::TestOrganisationNamed(org).hpio},
              {"org", "'" + test::TestOrganisationNamed(org).name + "'"},
              {"mailbox", "desk@" + org + ".example"},
              {"sign-p12", pki + org + ".sign.p12"},
              {"enc-p12", pki + org + ".enc.p12"},
              {"tls-p12", pki + org + ".tls.p12"},
              {"password-file", passwordFile},
              {"url", "https://127.0.0.1:9/smd"}};
  }
  std::string Line() const {
    std::string line = "profile create";
    for (const auto& [name, value] : values) line += " --" + name + " " + value;
    return line + flags;
  }
};

class ConfigCommands : public ::testing::Test {
 protected:
  // "password" holds the test PKI's password; "wrong" holds one that opens none of its files.
  void SetUp() override {
    test::WriteFile(dir.file("password"), "test\n");
    test::WriteFile(dir.file("wrong"), "nope\n");
  }

  // Creates profile `name` for organisation `org` in home; fails the test
  // when it is refused.
  void Create(const std::string& home, const std::string& name, const std::string& org) {
    // " 2>&1" folds refusal messages into the output. A failed ASSERT here returns only from
    // Create, so the calling test goes on; check Create's effects before relying on them.
    const RunResult r = Velora(CreateOptions(home, name, org, dir.file("password")).Line() + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  test::TempDir dir;
};

TEST_F(ConfigCommands, RefusedProfilesLeaveNothingWritten) {
  const std::string pki = test::SharedTestPki();
  // A certificate that only becomes valid in ten days.
  CertParams future;
  future.commonName = "Harbour Medical " + kHarbourHpio;
  future.keyUsage = {"digitalSignature", "nonRepudiation"};
  future.validFromDays = 10;
  future.validToDays = 400;
  const KeyAndCert later = MakeCertificate(future, &test::TestPkiCA());
  WritePKCS12(dir.file("future.p12"), later, {}, "test", "future");

  // Each refusal is tried twice: on a home that does not exist yet, and on one that already holds
  // profile harbour.
  const std::string existing = dir.path() + "existing/";
  Create(existing, "harbour", "harbour");
  struct Case {
    const char* name;
    std::string option;  // the option replaced ("" for none)
    std::string value;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a missing signing file", "sign-p12", dir.file("none.p12"), "file not found: " + dir.file("none.p12")},
      {"a wrong password", "password-file", dir.file("wrong"), "wrong password for " + pki + "harbour.sign.p12"},
      {"a PEM file where a PKCS#12 file belongs", "enc-p12", pki + "harbour.enc.pem",
       pki + "harbour.enc.pem is not a PKCS#12 file"},
      {"an encryption certificate as the signing one", "sign-p12", pki + "harbour.enc.p12",
       "does not suit the signing certificate"},
      {"an expired signing certificate", "sign-p12", pki + "harbour.expired.p12",
       "the signing certificate " + pki + "harbour.expired.p12 expired on "},
      {"a signing certificate not valid yet", "sign-p12", dir.file("future.p12"),
       "the signing certificate " + dir.file("future.p12") + " is not valid before "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On the existing home, the mailbox is changed so that the case is not refused for a mailbox
    // already in use, which the next part tests on its own.
    for (const std::string& home : {dir.path() + "fresh/", existing}) {
      CreateOptions options(home, "second", "harbour", dir.file("password"));
      if (home == existing) options.values["mailbox"] = "second@harbour.example";
      options.values[c.option] = c.value;
      // A refused command must exit 1, name the reason, and leave every file and folder under the
      // home exactly as it was.
      const auto before = Snapshot(home);
      const RunResult r = Velora(options.Line() + " 2>&1");
      EXPECT_EQ(r.exitCode, 1) << r.output;
      EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
      EXPECT_EQ(Snapshot(home), before) << home;
    }
  }

  // A mailbox of another profile, and a name in use.
  CreateOptions sameMailbox(existing, "second", "harbour", dir.file("password"));
  RunResult r = Velora(sameMailbox.Line() + " 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("mailbox desk@harbour.example belongs to profile harbour already"), std::string::npos)
      << r.output;
  // The name harbour is reused with sunrise's organisation and files, so only the name can clash.
  CreateOptions sameName(existing, "harbour", "sunrise", dir.file("password"));
  r = Velora(sameName.Line() + " 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("profile harbour exists already"), std::string::npos) << r.output;

  // The date refusals name the option that accepts the certificate anyway.
  CreateOptions expired(dir.path() + "expired/", "harbour", "harbour", dir.file("password"));
  expired.values["sign-p12"] = pki + "harbour.expired.p12";
  r = Velora(expired.Line() + " 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("(--allow-expired accepts it)"), std::string::npos) << r.output;
  expired.flags = " --allow-expired";
  r = Velora(expired.Line() + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(FileExists(dir.path() + "expired/harbour.yri"));
}

// On a folder where `velora init` never ran, the new secrets are protected by
// a passphrase of the folder's own, not by the built-in one.
TEST_F(ConfigCommands, ANewStartFolderGetsAPassphraseOfItsOwn) {
  test::ScopedHome scoped;
  const std::string home = scoped.path() + "node/";
  ::setenv("VELORA_HOME", home.c_str(), 1);  // what the program used
  Create(home, "harbour", "harbour");
  // The settings file must hold a passphrase of at least 32 characters. Its permission bits,
  // masked with 0777, must be owner read and write only.
  const std::vector<std::string> settings = ReadAnsiLines(home + "velora.settings");
  const std::string passphrase = ValueFor(settings, "ACIPassphrase");
  EXPECT_GE(passphrase.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((home + "velora.settings").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The protected block is stored, and no password entry is written beside it.
  const std::string record = test::ReadFile(home + "aci/desk@harbour.example.aci");
  EXPECT_NE(record.find("Private="), std::string::npos);
  EXPECT_EQ(record.find("password="), std::string::npos);
  {
    // Loaded in this process with the folder's passphrase, all three kinds of certificate come
    // back: signing, encryption and TLS.
    tlegacyVeloraProfile profile(home, "harbour", true);
    const TvlCertKinds loaded = profile.ACI->LoadCertificates();
    EXPECT_TRUE(loaded.contains(vlckSign) && loaded.contains(vlckEnc) && loaded.contains(vlckTLS));
  }
  ::setenv("VELORA_ACI_PASSPHRASE", std::string(DefaultACIPassphrase()).c_str(), 1);
  {
    tlegacyVeloraProfile profile(home, "harbour", true);
    // With the built-in passphrase forced through VELORA_ACI_PASSPHRASE, nothing loads. This shows
    // the block is not protected by that passphrase.
    EXPECT_TRUE(profile.ACI->LoadCertificates().empty());
  }
  ::unsetenv("VELORA_ACI_PASSPHRASE");
}

TEST_F(ConfigCommands, ProfilesAreListedShownAndSet) {
  const std::string home = dir.path() + "node/";
  Create(home, "harbour", "harbour");
  Create(home, "sunrise", "sunrise");
  const std::string h = " --home " + home;
  // A gateway profile lives in its record alone.
  test::WriteFile(dir.file("key"), "gatewaykey\n");
  // A gateway profile takes --gateway with a host, ports and a key file. The key file's content
  // must never appear in `show`.
  CreateOptions gateway(home, "gw", "harbour", dir.file("password"));
  gateway.values["mailbox"] = "SMD@gateway.test";
  gateway.flags = " --gateway --host 127.0.0.1 --client-port 21110 --messenger-port 21025 --key-file " + dir.file("key");
  ASSERT_EQ(Velora(gateway.Line() + " 2>&1").exitCode, 0);

  // `profile list` prints one line per profile in name order: name, mailbox, HPI-O and URL, with
  // "gateway" appended for gateway profiles.
  RunResult r = Velora("profile list" + h);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "gw SMD@gateway.test " + kHarbourHpio + " https://127.0.0.1:9/smd gateway\n"
                      "harbour desk@harbour.example " + kHarbourHpio + " https://127.0.0.1:9/smd\n"
                      "sunrise desk@sunrise.example " + kSunriseHpio + " https://127.0.0.1:9/smd\n");
  r = Velora("profile show" + h + " gw");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\ngateway=yes\nOrganisationName="), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nHost=127.0.0.1\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("gatewaykey"), std::string::npos) << r.output;

  // The HI Service look-up names the command that gives it its endpoint.
  r = Velora("hi-search" + h + " --profile harbour 8003621234567892 2>&1");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("velora profile set harbour HIServiceURL=URL"), std::string::npos) << r.output;

  const std::string outbound = dir.path() + "elsewhere/outbound";
  // Several settings in one call. The key case is normalised: "generatetracking=yes" shows as
  // GenerateTracking=true. A new outbound folder is created and shown with a trailing slash. Shell
  // quoting lets Description carry a space and a semicolon.
  r = Velora("profile set" + h + " harbour HIServiceURL=https://hi.example/hi ReceiverEndpointURL=https://smd.example/in"
             " Folders.outbound=" + outbound + " generatetracking=yes ClientPort=2110 'Description=Harbour; front desk'");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(DirectoryExists(outbound));
  r = Velora("profile show" + h + " harbour");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  // Each expected line must appear as a whole line of the output. StoreOriginal was never set and
  // shows as false.
  const std::vector<std::string> shown = SplitLines(r.output);
  for (const std::string& line : std::vector<std::string>{
           "profile=harbour", "mailbox=desk@harbour.example", "ORG.HPIO=" + kHarbourHpio,
        std::string("HIServiceURL=https://hi.example/hi"), std::string("ReceiverEndpointURL=https://smd.example/in"),
        std::string("SenderTransportURL=https://127.0.0.1:9/smd"), "Folders.outbound=" + outbound + "/",
        std::string("GenerateTracking=true"), std::string("StoreOriginal=false"), std::string("ClientPort=2110"),
        std::string("Description=Harbour; front desk"),
        std::string("SigningCertificate.Identifier=8003629900000015 (HPIO)"),
        std::string("TLSCertificate.Validity=OK")}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line << "\n" << r.output;
  }
  EXPECT_EQ(ValueFor(shown, "EncryptionCertificate.NotAfter").size(), 23u) << r.output;  // yyyy-mm-dd hh:nn:ss UTC
  // The profile's own programs read the same values.
  {
    // The values written by `profile set` are the ones the profile object reads in this process.
    tlegacyVeloraProfile profile(home, "harbour", true);
    EXPECT_EQ(profile.ACI->Values("HIServiceURL"), "https://hi.example/hi");
    EXPECT_EQ(profile.ReceiverEndpointURL(), "https://smd.example/in");
    EXPECT_EQ(profile.Folders.outbound, outbound + "/");
    EXPECT_TRUE(profile.GenerateTracking);
    EXPECT_EQ(profile.ClientPort, 2110);
  }

  // Refusals change nothing, also when a good setting comes before the bad one.
  struct Case {
    std::string args;
    int exitCode;
    std::string says;
  };
  // The first two cases put a valid Description before the bad setting. Because the snapshot stays
  // unchanged, the good setting is not applied either.
  const std::vector<Case> cases = {
      {"harbour Description=x HIServiceUrl2=https://x/", 1,
       "unknown profile setting HIServiceUrl2 (known: OrganisationName, Description, ORG.HPIO, ReceiverEndpointURL"},
      {"harbour Description=x HIServiceURL=http://hi.example/", 1, "HIServiceURL takes an https:// address"},
      {"harbour ClientPort=70000", 1, "ClientPort takes a port number from 1 to 65535"},
      {"harbour ORG.HPIO=8003629900000016", 1, "ORG.HPIO takes a valid HPI-O"},
      {"harbour GenerateTracking=maybe", 1, "GenerateTracking takes true or false"},
      {"harbour Folders.outbound=relative/out", 1, "Folders.outbound takes an absolute folder path"},
      {"harbour HICertificateIs=Both", 1, "HICertificateIs takes TLS or Sign"},
      {"nosuch Description=x", 1, "no profile nosuch in " + home},
      {"gw Description=x", 1, "gw is a gateway profile"},
      {"harbour Description", 2, "expected KEY=VALUE: Description"},
      {"harbour", 2, "expected a profile NAME and KEY=VALUE"},
  };
  // One snapshot covers all the refusals and is compared once after them.
  const auto before = Snapshot(home);
  for (const Case& c : cases) {
    r = Velora("profile set" + h + " " + c.args + " 2>&1");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
  EXPECT_EQ(Snapshot(home), before);
  r = Velora("profile show" + h + " nosuch 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("no profile nosuch"), std::string::npos) << r.output;
}

TEST_F(ConfigCommands, ShowNeverPrintsSecrets) {
  test::ScopedHome scoped;
  const std::string home = scoped.path() + "node/";
  Create(home, "harbour", "harbour");
  const std::string h = " --home " + home;
  ASSERT_EQ(Velora("recipient add" + h + " --profile harbour --mailbox lab@sunrise.example --hpio " + kSunriseHpio +
                   " --sign-cert " + test::SharedTestPki() + "sunrise.sign.pem --enc-cert " + test::SharedTestPki() +
                   "sunrise.enc.pem --url https://127.0.0.1:9/smd")
                .exitCode,
            0);
  // The secrets as the node holds them: the mailbox key, the passphrase of
  // the protected block, the block itself, and any password entry.
  tlegacyVeloraProfile profile(home, "harbour", true);
  // The profile's key and the settings passphrase are real values. The other entries are literal
  // markers that must not appear in any output. Each must be non-empty for the search to mean
  // anything.
  const std::vector<std::string> secrets = {profile.Key, ValueFor(ReadAnsiLines(home + "velora.settings"), "ACIPassphrase"),
                                            "Private=", "password", "currentkey"};
  for (const std::string& secret : secrets) ASSERT_FALSE(secret.empty());
  for (const std::string& command : {"profile show" + h + " harbour", "profile list" + h, "recipient list" + h,
                                     "recipient show" + h + " lab@sunrise.example"}) {
    const RunResult r = Velora(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
    for (const std::string& secret : secrets) {
      // The search ignores case, so "Password" or "PRIVATE=" in the output would fail it as well.
      EXPECT_EQ(FindNoCase(r.output, secret), std::string::npos) << command << " shows " << secret << "\n" << r.output;
    }
  }
}

TEST_F(ConfigCommands, RecipientsAreCheckedListedShownAndRemoved) {
  const std::string home = dir.path() + "node/";
  Create(home, "harbour", "harbour");
  const std::string pki = test::SharedTestPki();
  const std::string h = " --home " + home;
  const std::string record = home + "aci/lab@sunrise.example.aci";
  auto add = [&](const std::string& hpio, const std::string& sign, const std::string& enc, const std::string& more) {
    return Velora("recipient add" + h + " --profile harbour --mailbox lab@sunrise.example --hpio " + hpio +
                  " --sign-cert " + pki + sign + " --enc-cert " + pki + enc + " --url https://127.0.0.1:9/smd" + more +
                  " 2>&1");
  };
  // Certificates of another organisation than --hpio names.
  struct Case {
    const char* name;
    std::string sign, enc;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"encryption certificate of harbour", "sunrise.sign.pem", "harbour.enc.pem",
       "the encryption certificate " + pki + "harbour.enc.pem belongs to HPI-O " + kHarbourHpio + ", not " +
           kSunriseHpio + " (--force adds it anyway)"},
      {"signing certificate of harbour", "harbour.sign.pem", "sunrise.enc.pem",
       "the signing certificate " + pki + "harbour.sign.pem belongs to HPI-O " + kHarbourHpio + ", not " +
           kSunriseHpio},
  };
  // A mismatch between --hpio and a certificate's HPI-O exits 1, and the refusal leaves no record
  // file behind.
  for (const Case& c : cases) {
    const RunResult r = add(kSunriseHpio, c.sign, c.enc, "");
    EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.name << "\n" << r.output;
    EXPECT_FALSE(FileExists(record)) << c.name;
  }
  // --force accepts the mismatched pair. The next add, with sunrise's own certificates and two
  // categories, replaces that record, as the show output confirms.
  RunResult r = add(kSunriseHpio, "sunrise.sign.pem", "harbour.enc.pem", " --force");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  r = add(kSunriseHpio, "sunrise.sign.pem", "sunrise.enc.pem",
          std::string(" --category ") + test::kTestHL7Category + " --category urn:example:category");
  ASSERT_EQ(r.exitCode, 0) << r.output;

  // Only recipients are listed: the profile's own record is not one.
  r = Velora("recipient list" + h);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "lab@sunrise.example " + kSunriseHpio + " https://127.0.0.1:9/smd\n");
  r = Velora("recipient show" + h + " lab@sunrise.example");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::vector<std::string> shown = SplitLines(r.output);
  for (const std::string& line : std::vector<std::string>{
           "recipient=lab@sunrise.example", "file=" + record, "ORG.HPIO=" + kSunriseHpio,
        std::string("URL=https://127.0.0.1:9/smd"), std::string("ServiceCategory1=") + test::kTestHL7Category,
        std::string("ServiceCategory2=urn:example:category"),
        "EncryptionCertificate.Identifier=" + kSunriseHpio + " (HPIO)", std::string("SigningCertificate.Validity=OK")}) {
    EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line << "\n" << r.output;
  }
  EXPECT_EQ(r.output.find(".Certificate="), std::string::npos) << r.output;  // summaries, not Base64

  struct Refusal {
    std::string args;
    int exitCode;
    std::string says;
  };
  // The path-like ID "../harbour" is reported as an unknown recipient, and the profile's own
  // record can be neither shown nor removed.
  const std::vector<Refusal> refusals = {
      {"recipient show" + h + " desk@harbour.example", 1,
       "desk@harbour.example is the record of profile harbour, not a recipient"},
      {"recipient remove" + h + " desk@harbour.example", 1, "is the record of profile harbour"},
      {"recipient show" + h + " ../harbour", 1, "no recipient ../harbour in " + home},
      {"recipient remove" + h + " nobody@nowhere.example", 1, "no recipient nobody@nowhere.example"},
      {"recipient show" + h, 2, "expected one recipient ID"},
      {"recipient list --home " + dir.path() + "absent", 1, "no start folder " + dir.path() + "absent"},
      {"recipient rename" + h, 2, "expected: velora recipient add|list|show|remove"},
  };
  for (const Refusal& c : refusals) {
    r = Velora(c.args + " 2>&1");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args << "\n" << r.output;
  }
  EXPECT_TRUE(FileExists(home + "aci/desk@harbour.example.aci"));

  // Removing a recipient deletes its record file. Afterwards the list is empty and `show` reports
  // the recipient as unknown.
  r = Velora("recipient remove" + h + " lab@sunrise.example");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(FileExists(record));
  EXPECT_EQ(Velora("recipient list" + h).output, "");
  r = Velora("recipient show" + h + " lab@sunrise.example 2>&1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("no recipient lab@sunrise.example"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace velora
