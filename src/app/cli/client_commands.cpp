// Headless configuration and the sending side: profile create, list, show and
// set; recipient add, list, show and remove; trust add, send, outbox and sent.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <initializer_list>
#include <memory>
#include <optional>

#include "app/cli/cli.h"
#include "app/installdata.h"
#include "app/profilelock.h"
#include "client/mailbox.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "gateway/gatewayprofile.h"
#include "identity/aci.h"
#include "identity/certreport.h"
#include "identity/hinumbers.h"
#include "identity/profile.h"
#include "pki/truststore.h"
#include "soap/templates.h"
#include "xml/datatypes.h"

namespace fs = std::filesystem;

namespace velora::cli {
namespace {

// The first of the options named that is not given or is empty.
std::optional<std::string> MissingOption(const Args& args, std::initializer_list<const char*> names) {
  // Names are tried in the order given, so the usage error names the first gap in that order; with
  // {"host", "client-port"} and neither given, the result is "host".
  for (const char* name : names) {
    // A value given as an empty string counts as missing, the same as an absent option.
    if (!args.get(name) || args.get(name)->empty()) return name;
  }
  return std::nullopt;
}

// Checks the parsed options and points the node at the start folder given
// with --home (absolute, created): kExitOk, or the usage error or failure
// reported.
int UseHome(const std::string& command, const Args& args, std::string& home) {
  // A parse error from Args is reported before any other check, so a malformed command line never
  // reaches the file system.
  if (!args.error().empty()) return UsageError(command, args.error());
  auto value = args.get("home");
  if (!value || value->empty()) return UsageError(command, "--home DIR is required");
  std::error_code ec;
  // The error_code overload keeps a failed create from throwing; the failure is caught by the
  // DirectoryExists test below instead.
  fs::create_directories(*value, ec);
  // Made absolute and normalised, with a trailing delimiter, so callers can build paths as home +
  // name; run from /tmp, "h/../x" becomes "/tmp/x/".
  home = IncludeTrailingPathDelimiter(fs::absolute(*value).lexically_normal().string());
  // Checked after the create because create_directories reports nothing here, and an existing
  // plain file at that path would also fail this test.
  if (!DirectoryExists(home)) return Failure(command, "cannot create start folder " + home);
  ::setenv("VELORA_HOME", home.c_str(), 1);
  return kExitOk;
}

// UseHome for a command on one profile: --profile NAME must be given too.
int UseProfileHome(const std::string& command, const Args& args, std::string& home) {
  // All of UseHome's effects (folder created, VELORA_HOME set) happen before the profile check, so
  // a missing --profile still leaves the folder behind.
  if (int rc = UseHome(command, args, home); rc != kExitOk) return rc;
  // Only presence is tested here, unlike MissingOption; an empty name is left for OpenProfile to
  // refuse.
  if (!args.get("profile")) return UsageError(command, "--profile NAME is required");
  return kExitOk;
}

// The profile NAME of the start folder, with its own certificates loaded.
std::unique_ptr<tlegacyVeloraProfile> OpenProfile(const std::string& home, const std::string& name) {
  // The name is validated before it is joined into a path, and the profile counts as present only
  // when its NAME.yri file exists; otherwise this throws, and the callers' catch turns that into a
  // failure.
  if (!ValidProfileName(name) || !FileExists(home + name + ".yri")) {
    throw std::runtime_error("no profile " + name + " in " + home);
  }
  // The profile reads its own settings from the start folder; its certificates are loaded in the
  // next step, so callers receive it ready to sign and decrypt.
  auto profile = std::make_unique<tlegacyVeloraProfile>(home, name, false);
  // Loads the profile's own certificates only; trusted roots are attached separately by the
  // commands that need them.
  profile->ACI->LoadCertificates();
  return profile;
}

// ---------------------------------------------------------------------------
// profile create, list, show, set

// The mailbox-service account of a gateway profile (--gateway): its mailbox is
// SMD@<domain>; host and ports from the options.
int GatewayOptions(const std::string& command, const Args& args, const std::string& mailbox,
                   TvlGatewayAccount& account) {
  // Every gateway option is required together; the first one absent or empty in this order is
  // named in the usage error.
  if (auto missing = MissingOption(args, {"host", "client-port", "messenger-port", "key-file"})) {
    return UsageError(command, "--gateway needs --" + *missing);
  }
  // rfind at position 0 is a prefix test, so "SMD@" must start the mailbox exactly, case included.
  if (mailbox.rfind("SMD@", 0) != 0) return UsageError(command, "a gateway profile's mailbox is SMD@<domain>: " + mailbox);
  account.Host = *args.get("host");
  account.Domain = mailbox.substr(4);
  // --org is optional here; without it the description is empty.
  account.Description = args.get("org", "");
  // Whatever DigitsValue yields for the text is checked against the port range below, so a value
  // it cannot read must fall outside 1 to 65535 to be refused.
  account.ClientPort = DigitsValue(*args.get("client-port"));
  account.MessengerPort = DigitsValue(*args.get("messenger-port"));
  // Both ports share one check and one message, so the error does not say which of the two was out
  // of range.
  for (int port : {account.ClientPort, account.MessengerPort}) {
    if (port < 1 || port > 65535) return UsageError(command, "--client-port and --messenger-port must be 1 to 65535");
  }
  return kExitOk;
}

// The first line of the key file (CR/LF removed); throws when it is unreadable or empty.
std::string ReadKeyFile(const std::string& path) {
  // Throws when the file cannot be read; that error reaches the caller's catch.
  std::string bytes = ReadFileBytes(path);
  // With no CR or LF, find_first_of gives npos and substr keeps the whole text; "abc\r\nxyz" gives
  // "abc", and later lines are ignored.
  std::string key = bytes.substr(0, bytes.find_first_of("\r\n"));
  // Zeroes the copy of the whole file so that, after return, only the extracted key holds the
  // secret.
  std::fill(bytes.begin(), bytes.end(), '\0');
  // A file whose first line is empty is refused even if later lines hold text.
  if (key.empty()) throw std::runtime_error("the key file " + path + " holds no key");
  return key;
}

// The absolute start folder --home names, not created: kExitOk, or the usage
// error reported.
int HomeOption(const std::string& command, const Args& args, std::string& home) {
  // Unlike UseHome, this neither creates the folder nor sets VELORA_HOME, so ProfileCreate can
  // check every input before anything exists on disk.
  if (!args.error().empty()) return UsageError(command, args.error());
  auto value = args.get("home");
  if (!value || value->empty()) return UsageError(command, "--home DIR is required");
  // Same normalisation as UseHome, so the path computed here matches the one UseHome recomputes
  // later in ProfileCreate.
  home = IncludeTrailingPathDelimiter(fs::absolute(*value).lexically_normal().string());
  return kExitOk;
}

// UseHome for a command that only reads the start folder: it must exist.
int UseExistingHome(const std::string& command, const Args& args, std::string& home) {
  // Read-only commands fail on a missing folder instead of creating an empty one.
  if (int rc = HomeOption(command, args, home); rc != kExitOk) return rc;
  // The folder must already exist; VELORA_HOME is set only after this check passes.
  if (!DirectoryExists(home)) return Failure(command, "no start folder " + home);
  ::setenv("VELORA_HOME", home.c_str(), 1);
  return kExitOk;
}

// The one positional argument (a profile or recipient name), or the usage error.
int OnePositional(const std::string& command, const Args& args, const char* what, std::string& value) {
  // Both none and more than one positional are refused with the same message.
  if (args.positional().size() != 1) return UsageError(command, std::string("expected one ") + what);
  value = args.positional()[0];
  return kExitOk;
}

// Runs in two phases: first every option, the key file, the password and the certificates
// (CheckProfileSetup) are checked while nothing is written; only then is the start folder created,
// default data installed and the profile written. The catch undoes the writes of the second phase.
int ProfileCreate(const std::vector<std::string>& argv) {
  const std::string command = "profile create";
  // The options listed here are the ones this command tests with has() only.
  Args args(argv, {"gateway", "allow-expired"});
  std::string home;
  // HomeOption, not UseHome, so the folder is neither created nor exported yet.
  if (int rc = HomeOption(command, args, home); rc != kExitOk) return rc;
  // All seven are required, including --org, which GatewayOptions treats as optional.
  if (auto missing = MissingOption(args, {"name", "hpio", "org", "mailbox", "sign-p12", "enc-p12", "tls-p12"})) {
    return UsageError(command, "--" + *missing + " is required");
  }
  TProfileSetup setup;
  setup.home = home;
  setup.name = *args.get("name");
  setup.hpio = *args.get("hpio");
  setup.organisation = *args.get("org");
  setup.mailbox = *args.get("mailbox");
  setup.signP12 = *args.get("sign-p12");
  setup.encP12 = *args.get("enc-p12");
  setup.tlsP12 = *args.get("tls-p12");
  // The three optional paths stay empty when not given; CreateProfile then applies its own
  // defaults.
  setup.url = args.get("url", "");
  setup.outbound = args.get("outbound", "");
  setup.delivery = args.get("delivery", "");
  setup.allowExpired = args.has("allow-expired");
  setup.ensurePassphrase = true;
  // The profile name is checked first because it becomes part of the NAME.yri file name.
  if (!ValidProfileName(setup.name)) {
    return UsageError(command, "--name must be letters, digits, '.', '-' or '_' (not \"default\")");
  }
  if (!validateHPIO(setup.hpio)) return UsageError(command, "--hpio " + setup.hpio + " is not a valid HPI-O");
  if (!ValidMailboxName(setup.mailbox)) return UsageError(command, "--mailbox must be user@domain: " + setup.mailbox);
  // --url is optional here and is checked only when given, unlike recipient add, where it is
  // required.
  if (!setup.url.empty() && !ValidEndpointUrl(setup.url)) {
    return UsageError(command, "--url must be an https:// address");
  }
  const bool gateway = args.has("gateway");
  TvlGatewayAccount account;
  // Gateway options are checked only with --gateway; without it, --host and the ports are ignored.
  if (gateway) {
    if (int usage = GatewayOptions(command, args, setup.mailbox, account); usage != kExitOk) return usage;
  }
  std::string key;
  // Zeroes the gateway key on every way out of this function, both returns and exceptions, because
  // the destructor runs whichever way the scope is left.
  struct WipeKey {
    std::string& key;
    ~WipeKey() { std::fill(key.begin(), key.end(), '\0'); }
  } wipeKey{key};
  // Every input is checked before anything is written: a refused profile
  // leaves no file behind, and no start folder where there was none.
  const bool homeExisted = DirectoryExists(home);
  // Lists the files InstallDefaultData wrote, so that on failure in an existing folder only those
  // are removed and the user's own files stay.
  std::vector<std::string> installed;
  try {
    if (gateway) {
      // Read inside the try, so an unreadable or empty key file reaches the catch; the catch then
      // finds no install writes, since none have happened yet.
      key = ReadKeyFile(*args.get("key-file"));
      // The limit counts characters after conversion to Windows-1252, one byte each, so ten
      // accented letters pass even though their UTF-8 form is twenty bytes.
      if (Utf8ToWin1252(key).size() > 10) return Failure(command, "the gateway key is longer than 10 characters");
    }
    // The password comes through ReadPassword; these early returns leave nothing to undo because
    // nothing is written yet.
    std::optional<std::string> password = ReadPassword(args);
    if (!password) return UsageError(command, "the certificates' password is required (--password-file F)");
    setup.password = std::move(*password);
    std::fill(password->begin(), password->end(), '\0');
    // Throws on any bad input; a TCertificateRuleError marks a certificate rule that
    // --allow-expired can relax, as the catch reports.
    CheckProfileSetup(setup);

    // Only now, after every check has passed, is the start folder created and VELORA_HOME set.
    if (int rc = UseHome(command, args, home); rc != kExitOk) return rc;
    // Runs after UseHome because it writes into the folder UseHome creates.
    installed = InstallDefaultData(home);
    std::string record;
    if (gateway) {
      // A gateway profile lives in its ACI record, whose protected block keeps
      // the key; a profile file would have to hold the key in its own line.
      setup.finish = [&](const std::string& file) {
        // The callback captures record and key by reference: it deletes the profile file
        // CreateProfile just wrote and writes the gateway's ACI record instead, so the key is kept
        // only in that record.
        fs::remove(file);
        record = WriteGatewayProfile(home, setup.name, account, key);
      };
    }
    // For a gateway, CreateProfile runs the finish callback above, so after it returns no NAME.yri
    // remains and record names the written file.
    const std::string file = CreateProfile(setup);
    if (gateway) {
      // OpenMailboxProfile rather than OpenProfile, since OpenProfile demands a NAME.yri file,
      // which the gateway branch removed.
      auto profile = OpenMailboxProfile(home, setup.name);
      std::cout << "Gateway profile " << setup.name << " (" << profile->userID << ", "
                << profile->ACI->fullyQualifiedOrganisation() << ")\n  record:   " << record
                << "\n  service:  " << account.Host << " (mailbox port " << account.ClientPort
                << ", messenger port " << account.MessengerPort << ")\n";
      return kExitOk;
    }
    // Reopening from disk checks that the written file loads, and supplies the folder values
    // printed below.
    auto profile = OpenProfile(home, setup.name);
    std::cout << "Profile " << setup.name << " (" << setup.mailbox << ", "
              << profile->ACI->fullyQualifiedOrganisation() << ")\n  file:     " << file
              << "\n  outbound: " << profile->Folders.outbound << "\n  delivery: " << profile->Folders.healthmessage
              << "\n  mailbox:  " << MailboxFolder(*profile) << "\n";
  } catch (const std::exception& e) {
    // Errors from the cleanup go to ec, so the original exception is the one reported.
    std::error_code ec;
    // A folder created by this run is removed whole; a folder that existed loses only the files
    // listed in installed.
    if (!homeExisted) {
      fs::remove_all(home, ec);
    } else {
      for (const std::string& written : installed) fs::remove(home + written, ec);
    }
    // Certificate rule errors are told apart by their dynamic type, so that only they get the
    // --allow-expired hint.
    const bool overridable = dynamic_cast<const TCertificateRuleError*>(&e) != nullptr;
    return Failure(command, std::string(e.what()) + (overridable ? " (--allow-expired accepts it)" : ""));
  }
  return kExitOk;
}

// One line per profile; a profile that cannot be read is reported with its problem and does not
// stop the listing.
int ProfileList(const std::vector<std::string>& argv) {
  const std::string command = "profile list";
  Args args(argv, {});
  std::string home;
  if (int rc = UseExistingHome(command, args, home); rc != kExitOk) return rc;
  if (!args.positional().empty()) return UsageError(command, "unexpected argument " + args.positional()[0]);
  try {
    for (const TProfileEntry& p : ListProfiles(home)) {
      if (!p.problem.empty()) {
        std::cout << p.name << " unreadable: " << p.problem << "\n";
        continue;
      }
      // Missing HPI-O or URL prints "-", so every readable profile gives at least four
      // space-separated fields, plus "gateway" for a gateway profile.
      std::cout << p.name << " " << p.mailbox << " " << (p.hpio.empty() ? "-" : p.hpio) << " "
                << (p.url.empty() ? "-" : p.url) << (p.gateway ? " gateway" : "") << "\n";
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

// `velora profile show` and `velora recipient show`: the lines that
// describe the one item named (what: "profile NAME"), from the start folder.
int ShowLines(const std::string& command, const std::vector<std::string>& argv, const char* what,
              std::vector<std::string> (*lines)(const std::string& home, const std::string& name)) {
  // Handles both show commands: the caller passes the function that builds the lines, and the what
  // text for the usage error.
  Args args(argv, {});
  std::string home;
  std::string name;
  if (int rc = UseExistingHome(command, args, home); rc != kExitOk) return rc;
  if (int rc = OnePositional(command, args, what, name); rc != kExitOk) return rc;
  try {
    // Lines are printed as they are yielded; if building them throws, the failure is reported
    // instead.
    for (const std::string& line : lines(home, name)) std::cout << line << "\n";
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

int ProfileShow(const std::vector<std::string>& argv) {
  // Looks the profile up by name in an existing start folder.
  return ShowLines("profile show", argv, "profile NAME", ProfileShowLines);
}

// Every KEY=VALUE is parsed before SetProfileSettings runs, so one malformed pair rejects the
// whole command and nothing is written.
int ProfileSet(const std::vector<std::string>& argv) {
  const std::string command = "profile set";
  Args args(argv, {});
  std::string home;
  if (int rc = UseExistingHome(command, args, home); rc != kExitOk) return rc;
  // The profile name plus at least one setting are needed.
  if (args.positional().size() < 2) return UsageError(command, "expected a profile NAME and KEY=VALUE");
  std::vector<std::pair<std::string, std::string>> settings;
  for (size_t i = 1; i < args.positional().size(); ++i) {
    const std::string& pair = args.positional()[i];
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return UsageError(command, "expected KEY=VALUE: " + pair);
    settings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  // The first positional is the profile name; every later one is a setting.
  const std::string& name = args.positional()[0];
  try {
    SetProfileSettings(home, name, settings);
    // Confirmations are printed only after SetProfileSettings returns, so a throw prints none of
    // them.
    for (const auto& [key, value] : settings) std::cout << "Profile " << name << ": " << key << " set\n";
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// recipient add, list, show, remove

int RecipientAdd(const std::vector<std::string>& argv) {
  // Uses UseHome, so a start folder is created here when it does not exist yet.
  const std::string command = "recipient add";
  Args args(argv, {"force"});
  std::string home;
  if (int rc = UseHome(command, args, home); rc != kExitOk) return rc;
  // All six are required; --url is required here, unlike in profile create.
  if (auto missing = MissingOption(args, {"profile", "mailbox", "hpio", "sign-cert", "enc-cert", "url"})) {
    return UsageError(command, "--" + *missing + " is required");
  }
  TRecipientSetup setup;
  setup.home = home;
  setup.profile = *args.get("profile");
  setup.mailbox = *args.get("mailbox");
  setup.hpio = *args.get("hpio");
  setup.signCert = *args.get("sign-cert");
  setup.encCert = *args.get("enc-cert");
  setup.url = *args.get("url");
  // Read from the raw argv because --category may repeat, while args.get yields one value.
  setup.categories = AllOptionValues(argv, "category");
  setup.force = args.has("force");
  // Format checks on mailbox, HPI-O and URL run before anything is written; certificate checks
  // happen inside AddRecipient.
  if (!ValidMailboxName(setup.mailbox)) return UsageError(command, "--mailbox must be user@domain: " + setup.mailbox);
  if (!validateHPIO(setup.hpio)) return UsageError(command, "--hpio " + setup.hpio + " is not a valid HPI-O");
  if (!ValidEndpointUrl(setup.url)) return UsageError(command, "--url must be an https:// address");
  try {
    const std::string file = AddRecipient(setup);
    std::cout << "Recipient " << setup.mailbox << " (HPI-O " << setup.hpio << ") at " << setup.url << "\n  " << file
              << "\n";
  } catch (const std::exception& e) {
    // Only a TCertificateRuleError gets the --force hint; other errors are reported as they are.
    const bool overridable = dynamic_cast<const TCertificateRuleError*>(&e) != nullptr;
    return Failure(command, std::string(e.what()) + (overridable ? " (--force adds it anyway)" : ""));
  }
  return kExitOk;
}

int RecipientList(const std::vector<std::string>& argv) {
  const std::string command = "recipient list";
  Args args(argv, {});
  std::string home;
  if (int rc = UseExistingHome(command, args, home); rc != kExitOk) return rc;
  if (!args.positional().empty()) return UsageError(command, "unexpected argument " + args.positional()[0]);
  try {
    // A record that cannot be read is printed with its problem, and the listing goes on.
    for (const TRecipientEntry& r : ListRecipients(home)) {
      if (!r.problem.empty()) {
        std::cout << r.id << " unreadable: " << r.problem << "\n";
        continue;
      }
      // "-" stands for a missing HPI-O or URL, keeping three fields per readable record.
      std::cout << r.id << " " << (r.hpio.empty() ? "-" : r.hpio) << " " << (r.url.empty() ? "-" : r.url) << "\n";
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

int RecipientShow(const std::vector<std::string>& argv) {
  // Records are named by ID, the record's name.
  return ShowLines("recipient show", argv, "recipient ID", RecipientShowLines);
}

int RecipientRemove(const std::vector<std::string>& argv) {
  const std::string command = "recipient remove";
  Args args(argv, {});
  std::string home;
  std::string id;
  if (int rc = UseExistingHome(command, args, home); rc != kExitOk) return rc;
  if (int rc = OnePositional(command, args, "recipient ID", id); rc != kExitOk) return rc;
  try {
    // RemoveRecipient runs first; its return value is printed in parentheses, and if it throws,
    // nothing is printed before the failure.
    std::cout << "Removed recipient " << id << " (" << RemoveRecipient(home, id) << ")\n";
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// trust add

int TrustAdd(const std::vector<std::string>& argv) {
  const std::string command = "trust add";
  Args args(argv, {});
  std::string home;
  // Uses UseHome, so trusting roots can create the start folder; VELORA_HOME must be set before
  // defaultTrustFile is used below.
  if (int rc = UseHome(command, args, home); rc != kExitOk) return rc;
  // At least one PEM file is needed; each positional is a file.
  if (args.positional().empty()) return UsageError(command, "expected one or more PEM files");
  try {
    int added = 0;
    // AddTrust's count for each file is summed; a throw on a later file ends the command, after
    // earlier files were already added.
    for (const std::string& pem : args.positional()) added += AddTrust(pem);
    // The store is reopened after the additions, so the count printed is the file's total, not
    // just this run's.
    TvlTrustStore store;
    store.Open(defaultTrustFile());
    std::cout << added << " certificate(s) added; " << store.Count() << " in " << store.FileName() << "\n";
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// send, outbox, sent

std::string LogStamp() { return FormatDateTime("mmm dd hh:nn:ss", Now()); }

// Sends once for one profile: opens and locks it, attaches the trust store, loads the templates,
// runs one sending pass, then drives the event loop until the sender is idle or --wait runs out.
int Send(const std::vector<std::string>& argv) {
  const std::string command = "send";
  Args args(argv, {});
  std::string home;
  if (int rc = UseProfileHome(command, args, home); rc != kExitOk) return rc;
  double wait = 30;
  try {
    // A text stod cannot read throws, which becomes the usage error below.
    wait = std::stod(args.get("wait", "30"));
  } catch (const std::exception&) {
    return UsageError(command, "--wait must be a number of seconds");
  }
  // Zero is allowed and gives a timeout of 0 ms for the response wait.
  if (wait < 0 || wait > 3600) return UsageError(command, "--wait must be between 0 and 3600 seconds");
  try {
    // Categories are read from the start folder before the profile is opened.
    LoadServiceCategories(home + "service.categories.txt");
    auto profile = OpenProfile(home, *args.get("profile"));
    // The one worker of the profile until the responses are in.
    const std::unique_ptr<TvlWorkerLock> lock = LockProfile(*profile);
    TvlTrustStore trust;
    trust.Open(defaultTrustFile());
    // The profile's credentials point at this local store, which stays alive until Send returns.
    profile->ACI->Credentials.TrustCertPointer = &trust;
    // Both template files are checked before loading, so a folder never set up gets a clear
    // message instead of a load error.
    if (!FileExists(defaultInterfaceFile()) || !FileExists(defaultDataTypesFile())) {
      return Failure(command, "no templates installed in " + home + " (run velora init)");
    }
    TvlSOAPDataTypes dictionary;
    const auto templates = LoadInstalledTemplates(dictionary);

    EventLoop loop;
    // Each log line from the sender is stamped and escaped, and flushed with endl so it appears as
    // it happens.
    TvlSender sender(*profile, &trust, *templates, loop, [](const std::string& line) {
      std::cout << LogStamp() << " - " << EscapeLogText(line) << std::endl;
    });
    // Starts the single pass; the responses arrive later through the event loop.
    sender.RunOnce();
    // Seconds to milliseconds: --wait 2.5 gives 2500 ms, and fractions of a millisecond are
    // dropped.
    const auto timeout = std::chrono::milliseconds(static_cast<long long>(wait * 1000));
    // RunUntil returns false when the timeout ends the loop before the sender is idle; records
    // still unanswered remain queued for a later run.
    if (!loop.RunUntil([&] { return sender.Idle(); }, timeout)) {
      std::cout << LogStamp() << " - Stopped waiting for responses; the records stay queued." << std::endl;
      sender.Terminate();
      // After Terminate, the loop gets at most ten more seconds to wind down; its result is not
      // checked.
      loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(10));
    }
    // A non-zero failure count makes the exit status 1, even though every step ran.
    if (sender.Failures() > 0) {
      return Failure(command, std::to_string(sender.Failures()) + " document(s) or message(s) failed (see above)");
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

int Outbox(const std::vector<std::string>& argv) {
  const std::string command = "outbox";
  Args args(argv, {});
  std::string home;
  if (int rc = UseProfileHome(command, args, home); rc != kExitOk) return rc;
  try {
    auto profile = OpenProfile(home, *args.get("profile"));
    // kNoDate prints as "-", so each record always has five fields.
    auto when = [](TDateTime t) { return t == kNoDate ? std::string("-") : FormatDateTime("yyyy-mm-dd hh:nn:ss", t); };
    // One line per queued record: id, URL, attempts, next attempt, first queued.
    for (const TOutboxRecord& r : ListOutbox(*profile)) {
      std::cout << r.invocationId << " " << r.url << " " << r.attempts << " " << when(r.nextAttempt) << " "
                << when(r.firstQueued) << "\n";
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

int Sent(const std::vector<std::string>& argv) {
  const std::string command = "sent";
  // Only expired and all are listed here; resend and body carry a value and are read with get.
  Args args(argv, {"expired", "all"});
  std::string home;
  if (int rc = UseProfileHome(command, args, home); rc != kExitOk) return rc;
  // --all is not counted, so it may be given together with another mode, where only the listing
  // uses it.
  const int modes = (args.has("expired") ? 1 : 0) + (args.has("resend") ? 1 : 0) + (args.has("body") ? 1 : 0);
  if (modes > 1) return UsageError(command, "use one of --expired, --resend ID, --body ID");
  for (const char* option : {"resend", "body"}) {
    // Identifiers are checked as UUIDs before the profile is opened.
    if (args.has(option) && !IsStrictUUID(*args.get(option))) {
      return UsageError(command, std::string("--") + option + " needs a message identifier (UUID)");
    }
  }
  try {
    auto profile = OpenProfile(home, *args.get("profile"));
    if (args.has("expired")) {
      // Passes an empty string for the second argument, the same parameter position that --resend
      // fills with an id below.
      std::cout << CheckExpiredMessages(*profile, "");
    } else if (args.has("resend")) {
      const std::string id = *args.get("resend");
      // Checking the stored copy first tells "no such copy" apart from "copy present but not
      // requeued".
      if (!FileExists(SentMessageFile(*profile, id))) return Failure(command, "no waiting sent copy of " + id);
      const std::string requeued = ResendExpiredMessages(*profile, id);
      // An empty result means nothing was requeued, for the reasons the message gives.
      if (requeued.empty()) return Failure(command, "message " + id + " was not requeued (delivered or damaged)");
      std::cout << "Requeued " << requeued;
    } else if (args.has("body")) {
      std::cout << SentMessageDocument(*profile, *args.get("body"));
    } else {
      for (const TSentMessageInfo& m : ListSentMessages(*profile, args.has("all"))) {
        // A copy with no delivery time is "expired" or "waiting" by its expiry; a delivered one
        // shows its class and time, e.g. "delivered <class> <time>".
        std::string state = m.deliveredTime.empty() ? (IsMessageExpired(m.expiryTime) ? "expired" : "waiting")
                                                    : "delivered " + m.deliveredClass + " " + m.deliveredTime;
        // "(done)" is appended to whichever state applies.
        if (m.done) state += " (done)";
        std::cout << m.invocationId << " " << m.documentName << " " << m.expiryTime << " " << state << "\n";
      }
    }
  } catch (const std::exception& e) {
    return Failure(command, e.what());
  }
  return kExitOk;
}

// "velora profile create ..." and friends: the first word picks the action.
struct TAction {
  // Compared with the first command word.
  const char* name;
  // Receives the arguments after that word.
  int (*run)(const std::vector<std::string>&);
};

// Actions are tried in the order given, and the first match runs with argv minus its first word;
// an empty argv matches nothing and ends in the usage error.
int Dispatch(const std::string& command, std::initializer_list<TAction> actions, const std::vector<std::string>& argv) {
  std::string names;
  for (const TAction& action : actions) {
    if (!argv.empty() && argv[0] == action.name) return action.run(std::vector<std::string>(argv.begin() + 1, argv.end()));
    // Builds the alternatives for the usage line as it scans, e.g. "create|list|show|set"; it is
    // used only when nothing matched.
    names += (names.empty() ? "" : "|") + std::string(action.name);
  }
  return UsageError(command, "expected: velora " + command + " " + names + " ...");
}

// A namespace-scope object, so the command is registered when the program's static objects are
// constructed, before main runs.
CommandRegistration profileCommand(
    {"profile", "create, list, show and change profiles (organisation mailboxes)",
     "usage: velora profile create --home DIR --name NAME --hpio N --org NAME --mailbox M\n"
     "                             --sign-p12 F --enc-p12 F --tls-p12 F (--password-file F | --password P)\n"
     "                             [--url URL] [--outbound DIR] [--delivery DIR] [--allow-expired]\n"
     "                             [--gateway --host H --client-port N --messenger-port N --key-file F]\n"
     "       velora profile list --home DIR\n"
     "       velora profile show --home DIR NAME\n"
     "       velora profile set --home DIR NAME KEY=VALUE...\n\n"
     "create lays out the start folder DIR when needed and writes the profile NAME.yri for\n"
     "mailbox M (user@domain) of the organisation with HPI-O N. The three PKCS#12 files\n"
     "(signing, encryption, TLS) are read with one password (the first line of\n"
     "--password-file F, or --password P, or the environment variable VELORA_PASSWORD) and\n"
     "copied into DIR/certs. Every input is checked first (\"file not found: F\", \"wrong\n"
     "password for F\", a certificate that does not suit its use); a certificate outside its\n"
     "validity period is refused unless --allow-expired is given. A refused profile leaves\n"
     "nothing written. A start folder without an ACI passphrase of its own gets a random one\n"
     "in DIR/velora.settings. --url is this organisation's own endpoint address (where peers\n"
     "send transport responses). The outbound and delivery folders default to ones under\n"
     "the mailbox folder DIR/<mailbox>/.\n\n"
     "With --gateway --host H --client-port N --messenger-port N --key-file F the profile is\n"
     "a mailbox gateway to the legacy mailbox service at H (mailbox/POP3 port and\n"
     "messenger/SMTP port; plain TCP, so H must be on a trusted network): M must be\n"
     "SMD@<domain>, and the profile lives in its ACI record aci/M.aci, which keeps the\n"
     "account key (the first line of F, at most 10 characters) in its protected block.\n\n"
     "list prints one line per profile: name, mailbox, HPI-O, endpoint (\"gateway\" after a\n"
     "gateway profile). show prints profile NAME as KEY=VALUE lines: its files, its settings\n"
     "and its certificates (subject, identifier, validity dates); never a password or key.\n"
     "set changes settings of profile NAME; the keys are OrganisationName, Description,\n"
     "ORG.HPIO, ReceiverEndpointURL (the endpoint peers deliver to), SenderTransportURL,\n"
     "HIServiceURL, HITestServiceURL, ELSServiceURL, HICertificateIs (TLS or Sign), Folders.outbound,\n"
     "Folders.healthmessage, Folders.tracking, Folders.hl7ack, Folders.other,\n"
     "GenerateTracking, StoreOriginal (true or false), Host, ClientPort, MessengerPort.\n"
     "An empty URL removes it. Every value is checked before any is written.\n\n"
     "Exit 0 done, 1 failure, 2 usage error.\n",
     [](const std::vector<std::string>& argv) {
       // The remaining words go to the action chosen by the first one.
       return Dispatch("profile", {{"create", ProfileCreate}, {"list", ProfileList}, {"show", ProfileShow},
                                   {"set", ProfileSet}}, argv);
     }});

CommandRegistration recipientCommand(
    {"recipient", "add, list, show and remove receiving organisations' ACI records",
     "usage: velora recipient add --home DIR --profile NAME --mailbox M --hpio N\n"
     "                            --sign-cert PEM --enc-cert PEM --url URL [--category URI]... [--force]\n"
     "       velora recipient list --home DIR\n"
     "       velora recipient show --home DIR ID\n"
     "       velora recipient remove --home DIR ID\n"
     "       velora recipient discover [--home DIR] --profile NAME [--url URL] [--category URI]... HPIO\n\n"
     "add writes the receiver's ACI record <M>.aci beside the profile's own, where the sending\n"
     "side looks recipients up: its HPI-O, its deliver endpoint URL, its public signing and\n"
     "encryption certificates and the service categories it supports. A certificate that\n"
     "names another HPI-O than N is refused unless --force is given. Name outbound\n"
     "documents \"<M>_<title>\" (or by the HPI-O with the record named <N>@<domain>.aci).\n\n"
     "list prints one line per recipient record: ID (the record's name, <M>), HPI-O, URL.\n"
     "show prints record ID as KEY=VALUE lines, its certificates as subject, identifier and\n"
     "validity dates. remove deletes record ID (a profile's own record is never removed).\n"
     "discover looks the organisation HPIO up at the Endpoint Location Service (--url, else\n"
     "the profile's ELSServiceURL) and writes its discovered record <HPIO>@els.aci now; a\n"
     "record added by hand for that HPI-O is used instead and never overwritten. Documents\n"
     "named \"<HPIO>_<title>\" are addressed to that organisation.\n\n"
     "Exit 0 done, 1 failure (discover: unknown at the ELS or no usable interaction), 2 usage\n"
     "error (discover: the ELS could not be asked).\n",
     [](const std::vector<std::string>& argv) {
       // Same dispatch as profile, with five subcommands.
       return Dispatch("recipient", {{"add", RecipientAdd}, {"list", RecipientList}, {"show", RecipientShow},
                                     {"remove", RecipientRemove}, {"discover", RecipientDiscover}}, argv);
     }});

// trust has a single subcommand, add, but the word must still be given.
CommandRegistration trustCommand(
    {"trust", "add certificates of trust (CA roots) to the start folder",
     "usage: velora trust add --home DIR PEM...\n\n"
     "Adds every certificate of the PEM files to DIR/certs/vlCertTrust.pem, the roots that\n"
     "peers' TLS and signing certificates must chain to.\n",
     [](const std::vector<std::string>& argv) { return Dispatch("trust", {{"add", TrustAdd}}, argv); }});

// Registered without Dispatch, so Send receives the whole argv after "send".
CommandRegistration sendCommand(
    {"send", "run the sending steps of a profile once",
     "usage: velora send --home DIR --profile NAME [--wait S]\n\n"
     "Posts every due outbox record, seals and queues the documents of the outbound folder\n"
     "(as many as the OutboundBatch setting allows, else as many as MaxExchanges, 16)\n"
     "and posts them, then waits up to S\n"
     "seconds (default 30) for the responses, printing the log lines. A document changed\n"
     "in the last OutboundSettleSeconds (5) is left for a later run (\"waiting N s for the\n"
     "file to settle\"). Exit 0 when nothing failed, 1 when a document was refused or an\n"
     "attempt did not deliver its message (it stays queued for its next attempt). While\n"
     "another process works the profile (velora run or cycle, another send, the window)\n"
     "it says so and exits 1 without sending.\n",
     Send});

// Also passed its whole argv directly.
CommandRegistration outboxCommand(
    {"outbox", "list a profile's queued deliver requests",
     "usage: velora outbox --home DIR --profile NAME\n\n"
     "One line per queued record: invocation id, URL, attempts, next attempt, first queued\n"
     "(local times; a retry leaves the first-queued time as it was).\n",
     Outbox});

// Also direct; its mode is chosen by options, not by a subcommand word.
CommandRegistration sentCommand(
    {"sent", "inspect and requeue a profile's sent messages",
     "usage: velora sent --home DIR --profile NAME [--all | --expired | --resend ID | --body ID]\n\n"
     "Without options lists the waiting sent copies (id, document, expiry, state); --all\n"
     "includes finished ones. --expired lists the expired undelivered copies; --resend ID\n"
     "puts that message's document back into the outbound folder; --body ID prints the\n"
     "stored document.\n",
     Sent});

}  // namespace
}  // namespace velora::cli
