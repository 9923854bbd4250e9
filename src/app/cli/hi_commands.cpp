// HI Service look-ups from the command line: hi-search.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "app/cli/cli.h"
#include "app/controller.h"
#include "client/hilookup.h"
#include "client/hiresponse.h"
#include "common/common.h"
#include "common/mainthread.h"
#include "identity/hinumbers.h"

namespace velora::cli {
namespace {

// The command name used in every message and in the registration.
constexpr const char* kCommand = "hi-search";

// Reads the number of seconds of --timeout; 0 when malformed.
double TimeoutSeconds(const std::string& text) {
  // The whole text must be a number in (0, 3600]. "15" gives 15, while "15s", "0" and "4000" give
  // 0. std::stod throws on text with no leading number, and that also gives 0, which is why 0 can
  // stand for an error.
  try {
    size_t used = 0;
    double seconds = std::stod(text, &used);
    return used == text.size() && seconds > 0 && seconds <= 3600 ? seconds : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Success exits 0 and a failed transport exits 2. A lookup that ran and did not succeed (not found
// or fault) exits 1.
int ExitCodeOf(const THILookupResult& result) {
  if (result.outcome == hirSuccess) return kExitOk;
  if (result.transportFailed) return kExitUsage;
  return kExitFailure;
}

void Print(const THILookupResult& result) {
  std::cout << result.outcomeText << "\n";
  for (const std::string& hpio : SplitLines(result.hpios)) std::cout << "HPI-O: " << hpio << "\n";
  // The tab-separated table, with its three headings, is printed only when there are result rows.
  if (!result.rows.empty()) {
    std::cout << kHIResultHeadings[0] << "\t" << kHIResultHeadings[1] << "\t" << kHIResultHeadings[2] << "\n";
    for (const THIResultRow& row : result.rows) {
      std::cout << row.Category << "\t" << row.Description << "\t" << row.Value << "\n";
    }
  }
  if (result.outcome == hirFault) {
    for (const std::string& line : SplitLines(result.message)) std::cout << line << "\n";
  }
  // A transport failure is reported instead of the raw reply. The non-SOAP reply is dumped only
  // when the transport worked.
  if (result.transportFailed) {
    std::cout << "No SOAP response from the HI Service: " << result.transportOutcome << "\n";
  } else if (result.outcome == hiNonSoapResponse) {
    std::cout << "The reply was:\n" << result.message << "\n";
  }
  if (!result.exchangeFile.empty()) std::cout << "Exchange kept in " << result.exchangeFile << "\n";
}

int HiSearch(const std::vector<std::string>& argv) {
  // read, test-server, save-url and verbose are flags that take no value. Every other option
  // consumes the next argument.
  Args args(argv, {"read", "test-server", "save-url", "verbose"});
  if (!args.error().empty()) return UsageError(kCommand, args.error());
  if (args.positional().size() != 1) return UsageError(kCommand, "expected one NUMBER");
  const std::string number = Trim(args.positional()[0]);
  // The number must be exactly 16 characters and must pass validateHPIO.
  if (number.size() != 16 || !validateHPIO(number)) {
    return UsageError(kCommand, number + " is not a valid HPI-O");
  }
  const std::string link = args.get("link", "Direct");
  if (!IsHILinkSearchType(link)) {
    return UsageError(kCommand, "--link must be Direct, Children, Parents or All");
  }
  double timeout = 15;
  if (auto text = args.get("timeout")) {
    timeout = TimeoutSeconds(*text);
    if (timeout == 0) return UsageError(kCommand, "--timeout takes a number of seconds (up to 3600)");
  }
  // Unlike the ELS and mailbox commands, --home is created when it is missing. Errors from
  // creating it are ignored, and the path is exported anyway.
  if (auto home = args.get("home")) {
    std::error_code ec;
    std::filesystem::create_directories(*home, ec);
    const std::string absolute = std::filesystem::absolute(*home).lexically_normal().string();
    ::setenv("VELORA_HOME", absolute.c_str(), 1);
  }
  const bool verbose = args.has("verbose");

  // The event loop drives the asynchronous lookup. It is run further down until the done callback
  // fires or the wait expires.
  EventLoop loop;
  TvlFrontEnd frontEnd;
  if (verbose) frontEnd.onLogLine = [](const std::string& line) { std::cerr << line << "\n"; };
  int rc = kExitUsage;
  {
    TfrmVLClient controller(loop, frontEnd);
    try {
      // A failure to initialise the controller is reported as a usage error, exit 2.
      controller.FormCreate();
    } catch (const std::exception& e) {
      return UsageError(kCommand, e.what());
    }
    TvlProfileManager& profiles = controller.Profiles();
    // --profile selects a profile by name. Without it, the manager's current profile is used.
    if (auto name = args.get("profile")) {
      if (profiles.SelectProfileByName(*name) == nullptr) {
        return UsageError(kCommand, "no profile " + *name + " in " + StartDir());
      }
    }
    tlegacyVeloraProfile* profile = profiles.CurrentProfile();
    uvlCredentials* credentials = controller.getCredentials();
    TSOAPMessageInterface* templates = controller.InterfacesConfig();
    if (profile == nullptr || credentials == nullptr) return UsageError(kCommand, "no profile selected");
    if (templates == nullptr) return UsageError(kCommand, "the message templates could not be loaded");

    // The same property supplies the default URL and receives --save-url, so --test-server
    // switches both.
    const char* property = args.has("test-server") ? kHITestServiceURLProperty : kHIServiceURLProperty;
    const std::string url = args.get("url", profile->ACI->Values(property));
    // --save-url writes the URL into the property before the empty-URL check below.
    if (args.has("save-url")) {
      if (!args.has("url")) return UsageError(kCommand, "--save-url needs --url");
      try {
        profile->ACI->updateProperty(property, url);
      } catch (const std::exception& e) {
        return UsageError(kCommand, e.what());
      }
    }
    if (url.empty()) {
      return UsageError(kCommand, std::string("no HI Service URL: give --url, or keep one in the profile with "
                                              "`velora profile set ") +
                                      (profile->ProfileName().empty() ? std::string("NAME") : profile->ProfileName()) +
                                      " " + property + "=URL`");
    }

    // The lookup fills this response object, and the callbacks store their results in the locals
    // that follow.
    tmarloAHIDResponse response(controller.hilogger());
    std::optional<THILookupResult> done;
    std::string error;
    THILookupCallbacks callbacks;
    callbacks.onLog = [&controller](const std::string& message) { controller.logEvent(message); };
    // onError keeps the last message, which is printed if HPIOSearch refuses to start.
    callbacks.onError = [&error](const std::string& message) { error = message; };
    callbacks.onDone = [&done](const THILookupResult& result) { done = result; };
    {
      TvlHILookup lookup(loop, *templates, response, callbacks);
      // The profile's certificate credentials are set before the credentials are handed to the
      // lookup.
      profiles.SetCertCredentials();
      lookup.setCredentials(credentials);
      lookup.setTrustStore(&profiles.TrustStore());
      lookup.setEndpoint(url);
      lookup.setUseTLSCertificate(profiles.getHIUsesTLS());
      lookup.setInitiatingHPIO(profiles.InitiatingHPIO());
      lookup.setRequestSource("Command Line");
      // The seconds become milliseconds: 15 gives 15000 ms, and 0.5 gives 500 ms.
      const auto timeoutMs = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
      lookup.setSocketTimeout(timeoutMs);
      try {
        lookup.BeginSearch();
        // false means the search did not start, and the message stored by onError is printed
        // through Failure.
        if (!lookup.HPIOSearch(number, link, args.has("read"))) {
          controller.FormCloseQuery();
          Failure(kCommand, error);
          return kExitUsage;
        }
      } catch (const std::exception& e) {
        controller.FormCloseQuery();
        return UsageError(kCommand, e.what());
      }
      // Connecting, the handshake and the reply may each take up to the
      // time-out; the thread completes by itself after that.
      if (!loop.RunUntil([&done] { return done.has_value(); }, timeoutMs * 4 + std::chrono::seconds(5))) {
        // With the default 15 s, the wait is 4 × 15 s + 5 s = 65 s. When it expires, rc stays at
        // the usage code.
        std::cerr << "velora " << kCommand << ": the look-up did not complete\n";
      } else {
        Print(*done);
        rc = ExitCodeOf(*done);
      }
    }
    controller.FormCloseQuery();
  }
  return rc;
}

// Registers hi-search at program start, with HiSearch as the command to run.
CommandRegistration hiSearch(
    {kCommand, "look up an organisation's HPI-O at the HI Service",
     "usage: velora hi-search [--home DIR] [--profile NAME] [--url URL [--save-url]]\n"
     "                        [--test-server] [--read] [--link Direct|Children|Parents|All]\n"
     "                        [--timeout SECONDS] [--verbose] NUMBER\n\n"
     "Searches the HI Provider Directory for the organisation NUMBER (an HPI-O) and\n"
     "its linked organisations, or with --read asks for that organisation's\n"
     "details, with a request signed by the profile's signing certificate (or\n"
     "presented with its TLS certificate when the profile's HICertificateIs is TLS).\n"
     "The endpoint is --url, else the profile's HIServiceURL property (with\n"
     "--test-server its HITestServiceURL); --save-url keeps --url in that property.\n"
     "Prints the outcome, the HPI-Os and the result fields; every exchange is\n"
     "logged in the hourly HI lookup log and kept in its responses folder.\n"
     "--timeout bounds each wait on the connection (default 15 s); --verbose prints\n"
     "the event log to stderr.\n\n"
     "Exit 0 found, 1 not found, fault or refused certificate, 2 usage, set-up or\n"
     "connection error.\n",
     HiSearch});

}  // namespace
}  // namespace velora::cli
