/*
 * Drives a TvlProfileManager against a fake front end whose callbacks answer file and password
 * prompts from queues and record every error, message, log line, question, HPI-O box text and
 * details panel shown. Each fixture builds a scoped home folder, then the fake, then a manager
 * over both, so a test can seed files on disk, run a manager call and check both the manager's
 * state and what the user would have seen. The cases cover finding and selecting profiles, the
 * default profile, loading and deleting certificates with a pending file kept for retries, the HI
 * certificate choice and the trusted-root store.
 */
#include "identity/profile_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>

#include "identity/teststart.h"
#include "pki/testpki.h"
#include "support.h"

namespace velora {
namespace {

using test::ReadFile;
using test::ScopedHome;
using test::SharedTestPki;
using test::TempDir;
using test::WriteFile;

// A front end that answers from queues and records what it is shown.
struct FakeFrontEnd {
  // Files handed out by chooseFile in order; once the queue is empty each prompt answers with an
  // empty string, which the flow tests treat as a cancelled choice.
  std::deque<std::string> files;
  // Passwords handed out by askPassword; a queued std::nullopt, or an empty queue, stands for a
  // closed password prompt.
  std::deque<std::optional<std::string>> passwords;
  // What confirm answers to every question it records.
  bool answerYes = true;
  // hpioBox collects each text passed to onOrganisationHPIO, so its last entry is what the HPI-O
  // box currently shows.
  std::vector<std::string> errors, infos, logs, questions, hpioBox;
  std::vector<std::pair<tvlCertKind, TvlCertDetails>> details;
  // The filter of each file prompt, so tests can count prompts and check the file types offered.
  std::vector<std::string> fileFilters;

  // Each lambda captures this, so the fake must outlive any manager holding these callbacks; the
  // fixture declares ui before manager, so it is destroyed after it.
  TvlProfileCallbacks callbacks() {
    TvlProfileCallbacks c;
    c.chooseFile = [this](const std::string& filter, const std::string&) {
      fileFilters.push_back(filter);
      std::string f = files.empty() ? "" : files.front();
      if (!files.empty()) files.pop_front();
      return f;
    };
    c.askPassword = [this](tvlCertKind, const std::string&) {
      std::optional<std::string> p;
      if (!passwords.empty()) {
        p = passwords.front();
        passwords.pop_front();
      }
      return p;
    };
    c.confirm = [this](const std::string& q) {
      questions.push_back(q);
      return answerYes;
    };
    c.showError = [this](const std::string& m) { errors.push_back(m); };
    c.showInformation = [this](const std::string& m) { infos.push_back(m); };
    c.logEvent = [this](const std::string& m) { logs.push_back(m); };
    c.onOrganisationHPIO = [this](const std::string& d) { hpioBox.push_back(d); };
    c.onCertDetails = [this](tvlCertKind k, const TvlCertDetails& d) { details.emplace_back(k, d); };
    return c;
  }
};

class ProfileManagerTest : public ::testing::Test {
 protected:
  // The initializer uses home and ui, which works only because members are built in declaration
  // order and both are declared before manager.
  ProfileManagerTest() : manager(home.path(), ui.callbacks()) {}
  // Joins by plain concatenation, adding no separator.
  std::string pki(const std::string& name) const { return SharedTestPki() + name; }
  ScopedHome home;
  FakeFrontEnd ui;
  TvlProfileManager manager;
};

TEST_F(ProfileManagerTest, NoProfilesGivesTheDefaultProfile) {
  manager.LocateProfiles();
  EXPECT_TRUE(manager.ProfileNames().empty());
  manager.AddDefaultProfile();
  // A second call must not add a second default entry.
  manager.AddDefaultProfile();  // once only
  EXPECT_EQ(manager.ProfileNames(), std::vector<std::string>{"default.yri"});
  EXPECT_EQ(manager.getProfileName(), "default.yri");
  EXPECT_EQ(manager.WelcomeLines(),
            (std::vector<std::string>{
                "You have NO profiles configured so VELORA is running on the \"DEFAULT\" profile", "",
                "Please use the CONFIGURATION tab to set up at least the Signing certificate",
                "A signing certificate will give you access to the HPIO lookup service"}));

  // With a signing certificate the default profile may look up HPI-Os.
  ASSERT_TRUE(manager.LoadCertificateFile(vlckSign, pki("sunrise.sign.p12"), "test").loaded);
  // Loading a signing certificate changes only the third welcome line.
  EXPECT_EQ(manager.WelcomeLines()[2], "You have access to the HPIO lookup service.");
  // ... and still has it after a restart.
  TvlProfileManager again(home.path());
  again.LocateProfiles();
  again.AddDefaultProfile();
  EXPECT_TRUE(again.getCredentials()->SigningCertificate().isLoaded);
  EXPECT_EQ(again.WelcomeLines()[2], "You have access to the HPIO lookup service.");
}

TEST_F(ProfileManagerTest, FindsAndSelectsProfiles) {
  MakeTestStartFolder(home.path(), DefaultTestOrganisations()[1], SharedTestPki());
  MakeTestStartFolder(home.path(), DefaultTestOrganisations()[0], SharedTestPki(),
                      {"https://localhost:21443/smd", "https://localhost:21443/tr"});
  // A .yri file that cannot be read as a profile is logged rather than listed, and notes.txt is
  // not listed at all.
  WriteFile(home.path() + "broken.yri", "\x02xx");
  WriteFile(home.path() + "notes.txt", "not a profile");
  manager.LocateProfiles();
  // A second scan must not list any profile twice.
  manager.LocateProfiles();  // listed once
  // harbour comes first although the sunrise folder was made last.
  EXPECT_EQ(manager.ProfileNames(), (std::vector<std::string>{"harbour.yri", "sunrise.yri"}));
  // Two log lines after the two scans, the first naming the broken file.
  ASSERT_EQ(ui.logs.size(), 2u);
  EXPECT_NE(ui.logs[0].find("broken.yri"), std::string::npos);
  EXPECT_EQ(manager.WelcomeLines(),
            (std::vector<std::string>{"You have the following Profiles: harbour.yri sunrise.yri ", ""}));

  // Names match with or without the .yri extension but in exact letter case, and a successful
  // match also makes that profile current.
  tlegacyVeloraProfile* sunrise = manager.SelectProfileByName("sunrise");
  ASSERT_NE(sunrise, nullptr);
  EXPECT_EQ(manager.SelectProfileByName("sunrise.yri"), sunrise);
  EXPECT_EQ(manager.SelectProfileByName("SUNRISE.YRI"), nullptr);  // list names match exactly
  EXPECT_EQ(manager.SelectProfileByName("nosuch"), nullptr);
  EXPECT_EQ(manager.CurrentProfile(), sunrise);
  // Only indices 0 and 1 exist here, so both 2 and -1 give nullptr.
  EXPECT_EQ(manager.SelectProfileByIndex(2), nullptr);
  EXPECT_EQ(manager.SelectProfileByIndex(-1), nullptr);
  EXPECT_EQ(manager.getProfileNamebyProfile(sunrise), "sunrise.yri");
  EXPECT_EQ(manager.getProfileNamebyProfile(nullptr), "");
  // The HPI-O box shows the last ten digits: "8003621234567892" becomes "1234567892".
  EXPECT_EQ(ui.hpioBox.back(), "1234567892");

  // The ready start folder: certificates loaded and usable, endpoints set.
  uvlCredentials* creds = manager.getCredentials();
  // Applies the profile's stored certificate settings to the shared credentials before they are
  // checked.
  manager.SetCertCredentials();
  for (tvlCertKind kind : {vlckSign, vlckTLS, vlckEnc}) {
    EXPECT_TRUE(creds->Credential(kind)->isLoaded) << kind;
    EXPECT_EQ(creds->Credential(kind)->ValidityText(), "OK") << kind;
    EXPECT_TRUE(creds->Credential(kind)->IsTestCertificate) << kind;
  }
  EXPECT_EQ(manager.InitiatingHPIO(), "8003621234567892");
  EXPECT_EQ(sunrise->ReceiverEndpointURL(), "https://localhost:21443/smd");
  EXPECT_EQ(sunrise->SenderTransportURL(), "https://localhost:21443/tr");
  EXPECT_EQ(sunrise->ACI->Identity(), "8003621234567892@smd");
  EXPECT_EQ(sunrise->ACI->MailboxName(), "sunrise@velora.test");
  // The ACI record must not hold the word "password" in plain text.
  EXPECT_EQ(ReadFile(sunrise->ACI->Filename).find("password"), std::string::npos);
  manager.OpenTrustStore();
  // The ready start folder's trust store opens with exactly one root.
  EXPECT_EQ(manager.TrustStore().Count(), 1u);

  // Switching by index updates the current profile name and the HPI-O box.
  manager.SelectProfileByIndex(0);
  EXPECT_EQ(manager.getProfileName(), "harbour.yri");
  EXPECT_EQ(ui.hpioBox.back(), "9900000015");
}

// A profile saved as DEFAULT.yri is listed under that name, yet the welcome text still treats it
// as the default, so the default name matches in any letter case.
TEST_F(ProfileManagerTest, DefaultInOtherLettersCountsAsDefault) {
  tlegacyVeloraProfile draft(home.path(), "default", true);
  draft.readOnly = false;
  draft.FilePath = home.path() + "DEFAULT.yri";
  draft.userID = "d@velora";
  draft.Key = "K";
  draft.Update();
  manager.LocateProfiles();
  ASSERT_EQ(manager.ProfileNames(), std::vector<std::string>{"DEFAULT.yri"});
  EXPECT_EQ(manager.WelcomeLines()[0],
            "You have NO profiles configured so VELORA is running on the \"DEFAULT\" profile");
}

// A PKCS#12 file without a private key and one whose certificate has no
// Subject Key Identifier.
class CertificateChecks : public ProfileManagerTest {
 protected:
  // Adds the default profile so loads have somewhere to save, then builds two faulty stores in a
  // fresh temporary folder: nokey.p12 through the openssl command line with -nokeys, so it holds
  // only the certificate and needs openssl on the PATH, and noski.p12 through the test PKI with
  // the Subject Key Identifier turned off.
  void SetUp() override {
    manager.AddDefaultProfile();
    std::string command = "openssl pkcs12 -export -nokeys -in " + pki("sunrise.enc.pem") +
                          " -passout pass:test -out " + dir.file("nokey.p12") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    CertParams want;
    want.commonName = "No Key Id 8003621234567892";
    want.keyUsage = {"keyEncipherment", "dataEncipherment"};
    want.subjectKeyIdentifier = false;
    want.bits = 1024;
    KeyAndCert kc = MakeCertificate(want, nullptr);
    WritePKCS12(dir.file("noski.p12"), kc, {}, "test", "noski");
  }
  TempDir dir;
};

// Each case starts from a credential holding an earlier path and password, so the table can tell
// failures that keep them from failures that clear them. Cases run in order against one profile,
// so the three successful loads at the end are what the checks after the loop see.
TEST_F(CertificateChecks, LoadingTable) {
  const std::string couldNotLoad = "The certificate could not be loaded. Check Password";
  struct Case {
    const char* what;
    tvlCertKind kind;
    std::string file;
    const char* password;
    bool loaded;
    std::string error;
  } cases[] = {
      {"wrong password", vlckSign, pki("sunrise.sign.p12"), "nope", false, couldNotLoad},
      {"no private key", vlckEnc, dir.file("nokey.p12"), "test", false, couldNotLoad},
      {"missing file", vlckTLS, dir.file("missing.p12"), "test", false, couldNotLoad},
      {"signing certificate as encryption", vlckEnc, pki("sunrise.sign.p12"), "test", false,
       "The certificate is not suitable. \nCertificate expected purpose was: \n  Private Encryption\n\n"
       "The certificates intended purpose is:\n Digital Signature, Non Repudiation"},
      {"encryption certificate as TLS", vlckTLS, pki("sunrise.enc.p12"), "test", false,
       "The certificate is not suitable. \nCertificate expected purpose was: \n  Client Signing, "
       "Encryption and Authentication\n\nThe certificates intended purpose is:\n Key Encipherment, Data "
       "Encipherment"},
      {"no key identifier", vlckEnc, dir.file("noski.p12"), "test", false,
       "Certificate does not comply with Service policy :\nCertificate did not contain a \"Subject Key "
       "Identifier\""},
      {"signing", vlckSign, pki("sunrise.sign.p12"), "test", true, ""},
      {"TLS", vlckTLS, pki("sunrise.tls.p12"), "test", true, ""},
      {"encryption", vlckEnc, pki("sunrise.enc.p12"), "test", true, ""},
  };
  uvlCredentials* creds = manager.getCredentials();
  for (const auto& c : cases) {
    TvlCredential& cred = *creds->Credential(c.kind);
    cred.path = "/earlier/path.p12";
    cred.SetPassword("earlier");
    ui.errors.clear();
    auto result = manager.LoadCertificateFile(c.kind, c.file, c.password);
    EXPECT_EQ(result.loaded, c.loaded) << c.what;
    EXPECT_EQ(cred.isLoaded, c.loaded) << c.what;
    EXPECT_EQ(result.error, c.error) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(ui.errors.empty()) << c.what;
      EXPECT_EQ(cred.path, c.file) << c.what;
      EXPECT_EQ(cred.Password, "test") << c.what;
      EXPECT_EQ(manager.PendingFile(), "") << c.what;
    } else {
      EXPECT_EQ(ui.errors, std::vector<std::string>{c.error}) << c.what;
    }
    // A file that could not be opened leaves the earlier file and password in place and becomes
    // the pending file, ready for another password.
    if (c.error == couldNotLoad) {  // the earlier file and password stay; the new file is pending
      EXPECT_EQ(cred.path, "/earlier/path.p12") << c.what;
      EXPECT_EQ(cred.Password, "earlier") << c.what;
      EXPECT_EQ(manager.PendingFile(), c.file) << c.what;
    } else if (!c.loaded) {  // an unsuitable certificate loses them
      EXPECT_EQ(cred.path, "") << c.what;
      EXPECT_EQ(cred.Password, "") << c.what;
    }
  }
  // The loads were saved, with copies in the profile's certificate folder and
  // the HPI-O taken from the first certificate that carried one.
  tlegacyVeloraProfile* profile = manager.CurrentProfile();
  // The HPI-O comes from the first certificate that carried one, and the box again shows its last
  // ten digits.
  EXPECT_EQ(profile->ACI->Values("ORG.HPIO"), "8003621234567892");
  EXPECT_EQ(ui.hpioBox.back(), "1234567892");
  // The encryption copy is named default.p12, without the kind part the other two copies have.
  for (const char* copy : {"default.sign.p12", "default.tls.p12", "default.p12"}) {
    EXPECT_TRUE(FileExists(home.path() + "certs/" + copy)) << copy;
  }
  ASSERT_FALSE(ui.details.empty());
  // The last details panel is for the encryption certificate of the final case; its title is the
  // HPI-O and its fifth line gives the key usage.
  EXPECT_EQ(ui.details.back().first, vlckEnc);
  EXPECT_EQ(ui.details.back().second.title, "8003621234567892");
  EXPECT_EQ(ui.details.back().second.lines[4], "Usage: Key Encipherment, Data Encipherment");
  EXPECT_EQ(ui.details.back().second.calloutText.substr(0, ui.details.back().second.calloutText.find('\n')),
            "Velora Testing PKI");
}

// LoadCertificateFlow asks for a file, then a password; a failure after a file was chosen keeps it
// pending, so the next call for the same kind asks only for a password.
TEST_F(CertificateChecks, InteractiveFlowKeepsTheFilePendingForAnotherPassword) {
  // The file queue is empty, so the prompt returns an empty string and the flow stops before
  // asking for a password.
  EXPECT_FALSE(manager.LoadCertificateFlow(vlckSign));  // file choice cancelled
  EXPECT_EQ(ui.fileFilters, std::vector<std::string>{"Private Certificate Stores|*.p12;*.pfx"});

  ui.files = {pki("sunrise.sign.p12")};
  ui.passwords = {std::nullopt};  // the password prompt is closed
  EXPECT_FALSE(manager.LoadCertificateFlow(vlckSign));
  EXPECT_EQ(manager.PendingFile(), pki("sunrise.sign.p12"));

  ui.passwords = {"wrong"};
  EXPECT_FALSE(manager.LoadCertificateFlow(vlckSign));
  EXPECT_EQ(ui.errors.size(), 1u);
  ui.passwords = {"test"};
  // Uses the pending file: the filter list grows only to two, from the cancelled prompt and the
  // one that picked the file.
  EXPECT_TRUE(manager.LoadCertificateFlow(vlckSign));  // no second file choice
  EXPECT_EQ(ui.fileFilters.size(), 2u);
  EXPECT_EQ(manager.PendingFile(), "");

  // A load started for another kind abandons the pending one.
  ui.files = {pki("sunrise.tls.p12")};
  ui.passwords = {std::nullopt};
  manager.LoadCertificateFlow(vlckTLS);
  ui.files = {pki("sunrise.enc.p12")};
  ui.passwords = {"test"};
  EXPECT_TRUE(manager.LoadCertificateFlow(vlckEnc));
  EXPECT_EQ(manager.getCredentials()->EncryptionCertificate().path, pki("sunrise.enc.p12"));
}

// With answerYes false the certificate stays loaded; with true it is unloaded and its subject
// cleared from the ACI record, while the copy in the certificate folder stays.
TEST_F(CertificateChecks, DeletingAsksFirstAndKeepsTheFile) {
  ASSERT_TRUE(manager.LoadCertificateFile(vlckEnc, pki("sunrise.enc.p12"), "test").loaded);
  uvlCredentials* creds = manager.getCredentials();
  ui.answerYes = false;
  manager.DeleteCertificate(vlckEnc);
  EXPECT_EQ(ui.questions, std::vector<std::string>{
                              "Are you certain you want to delete the encryption certificate?\n"
                              "This process will NOT delete the certificate file itself."});
  EXPECT_TRUE(creds->EncryptionCertificate().isLoaded);

  ui.answerYes = true;
  manager.DeleteCertificate(vlckEnc);
  EXPECT_FALSE(creds->EncryptionCertificate().isLoaded);
  EXPECT_EQ(manager.CurrentProfile()->ACI->Values("EncryptionCertificate.Subject"), "");
  EXPECT_TRUE(FileExists(home.path() + "certs/default.p12"));
  // Deleting a trusted root asks nothing, so the count stays at the two questions above.
  manager.DeleteCertificate(vlckTrust);  // nothing to ask
  EXPECT_EQ(ui.questions.size(), 2u);
}

// Only the exact text "TLS" selects the TLS certificate; "tls", "Sign" and an empty value all
// select the signing one.
TEST_F(ProfileManagerTest, HICertificateChoice) {
  manager.AddDefaultProfile();
  tlegacyVeloraProfile* profile = manager.CurrentProfile();
  struct Case {
    const char* stored;
    bool tls;
  } cases[] = {{"TLS", true}, {"tls", false}, {"Sign", false}, {"", false}};
  for (const auto& c : cases) {
    profile->ACI->SetValues("HICertificateIs", c.stored);
    EXPECT_EQ(manager.getHIUsesTLS(), c.tls) << c.stored;
  }
  manager.setHIUsesTLS(true);
  // Reads the record back from disk to show setHIUsesTLS saves the choice and does not only set it
  // in memory.
  TVeloraClientInformationFile saved(nullptr, home.path() + "aci/default.aci");
  saved.Load();
  EXPECT_EQ(saved.Values("HICertificateIs"), "TLS");
  manager.setHIUsesTLS(false);
  // Turning TLS off stores "Sign" rather than clearing the value.
  EXPECT_EQ(profile->ACI->Values("HICertificateIs"), "Sign");
}

// Opening the store creates the certs folder; an empty store has no root to browse, so counter 1
// gives nothing.
TEST_F(ProfileManagerTest, TrustedRoots) {
  manager.OpenTrustStore();
  EXPECT_TRUE(std::filesystem::is_directory(home.path() + "certs"));
  EXPECT_FALSE(manager.BrowseTrustedRoot(1));

  ui.files = {pki("ca.pem")};
  EXPECT_TRUE(manager.AddTrustedRootFlow());
  EXPECT_EQ(ui.fileFilters, std::vector<std::string>{"Certificate Files|*.crt;*.cer"});
  // The same root again, here in DER form: not added.
  TempDir dir;
  std::string command = "openssl x509 -in " + pki("ca.pem") + " -outform DER -out " + dir.file("ca.cer");
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The DER copy of a root already added as PEM is refused, so duplicates are found by certificate
  // and not by file bytes or format, and the user is told once.
  EXPECT_FALSE(manager.AddTrustedRoot(dir.file("ca.cer")));
  EXPECT_EQ(ui.infos, std::vector<std::string>{"This certificate already exists in the store.  Not added."});
  EXPECT_TRUE(manager.AddTrustedRoot(pki("harbour.selfsigned.pem")));
  // A missing or unreadable file throws instead of returning false.
  EXPECT_THROW(manager.AddTrustedRoot(dir.file("missing.crt")), std::runtime_error);
  WriteFile(dir.file("junk.crt"), "junk");
  EXPECT_THROW(manager.AddTrustedRoot(dir.file("junk.crt")), std::runtime_error);

  // A fresh store reading vlCertTrust.pem shows both roots were written to disk.
  TvlTrustStore reread;
  reread.Open(home.path() + "certs/vlCertTrust.pem");
  EXPECT_EQ(reread.Count(), 2u);

  // The counter runs 1..count; out-of-range values show the nearest root.
  struct Case {
    // The counter is a double; 1.7 still shows the first root, so fractions are cut down rather
    // than rounded, while 0 and 9 fall back to the first and last roots.
    double counter;
    const char* subjectStart;
  } cases[] = {{0, "CN=Velora Test CA"}, {1, "CN=Velora Test CA"}, {1.7, "CN=Velora Test CA"},
               {2, "CN=Harbour"}, {9, "CN=Harbour"}};
  for (const auto& c : cases) {
    auto details = manager.BrowseTrustedRoot(c.counter);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->lines[0].rfind(std::string("Subject: ") + c.subjectStart, 0), 0u)
        << c.counter << " " << details->lines[0];
  }
  EXPECT_EQ(ui.details.back().first, vlckTrust);
}

}  // namespace
}  // namespace velora
