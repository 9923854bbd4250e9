// The receiving endpoint in the foreground: one web server for a profile,
// run through the server manager until SIGINT or SIGTERM.
#include <stdlib.h>

#include <csignal>
#include <iostream>
#include <mutex>

#include "app/cli/cli.h"
#include "common/common.h"
#include "server/servers.h"
#include "server/smdendpoint.h"

namespace velora::cli {
namespace {

// Serve checks --home, --profile and --port, exports VELORA_HOME and loads the templates. It then
// blocks the stop signals, hands one web server to the manager and waits for SIGINT or SIGTERM
// before draining and stopping.
int Serve(const std::vector<std::string>& argv) {
  const std::string cmd = "serve";
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (!args.positional().empty()) return UsageError(cmd, "unexpected argument " + args.positional()[0]);
  for (const char* required : {"home", "profile"}) {
    // An option that is present but empty is refused like a missing one.
    if (!args.has(required) || args.get(required)->empty()) {
      return UsageError(cmd, std::string("missing --") + required);
    }
  }
  const std::string portText = args.get("port", "21443");
  const int port = DigitsValue(portText);
  // More than five characters is refused before the range check. For example, "70000" fails the
  // range, and "065535" fails on length.
  if (portText.empty() || portText.size() > 5 || port < 0 || port > 65535) {
    return UsageError(cmd, "--port must be a number from 0 to 65535");
  }
  // VELORA_HOME is exported before the loaders and the server are created, so code that reads it
  // sees this folder.
  const std::string home = IncludeTrailingPathDelimiter(*args.get("home"));
  if (!DirectoryExists(home)) return Failure(cmd, "no folder " + home);
  ::setenv("VELORA_HOME", home.c_str(), 1);

  try {
    svrLoadDataTypes();
    svrLoadInterfaces();
  } catch (const std::exception& e) {
    return Failure(cmd, std::string(e.what()) + " (velora init --home " + home + " installs them)");
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started from
  // here on inherits the blocked mask.
  const sigset_t stopSignals = BlockStopSignals();

  // The mutex keeps lines from the manager's log callback and from this thread whole, on both
  // stderr and stdout.
  std::mutex outputMutex;
  auto print = [&](const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::cerr << FormatDateTime("mmm dd hh:nn:ss", Now()) << "-" << EscapeLogText(line) << std::endl;
  };

  TVLSMDServerManager manager;
  manager.OnLogEvent = [&](const std::string& name, int, const std::string& message) {
    print(name + ": " + message);
  };
  std::vector<std::string> parameters = {"Port=" + std::to_string(port), "ProfileName=" + *args.get("profile"),
                                         "ProfileFolder=" + home};
  if (args.has("bind")) parameters.push_back("BindAddress=" + *args.get("bind"));
  // A raw pointer is kept before ownership moves to the manager. The manager lives until the
  // function returns, so the pointer stays valid for every use below.
  TVLWebServer* server = nullptr;
  try {
    auto created = std::make_unique<TVLWebServer>(parameters);
    server = created.get();
    manager.AddServer(std::move(created));
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  {
    std::lock_guard lock(outputMutex);
    // The port is read back from the server, so with --port 0 the free port actually taken is
    // printed.
    std::cout << "Listening on port " << server->Server().Port() << std::endl;
  }
  print(server->Name() + " serves profile " + server->Server().Profile().ProfileName() + " (" +
        server->Server().Profile().userID + "), inbox " + server->Server().InboxFolder() +
        "; stop with Ctrl-C");
  int signal = 0;
  // The thread blocks until SIGINT or SIGTERM. Which of the two arrived is not used.
  sigwait(&stopSignals, &signal);
  print("Stopping: finishing the requests in flight");
  // The server gets up to thirty seconds to finish the requests in flight, then Stop is called.
  server->Drain(std::chrono::seconds(30));
  server->Stop();
  return kExitOk;
}

CommandRegistration serve(
    {"serve", "run the SMD receiving endpoint of a profile in the foreground",
     "usage: velora serve --home DIR --profile NAME [--port N] [--bind ADDRESS]\n\n"
     "Runs one web server for the profile NAME of the start folder DIR through the\n"
     "server manager: deliver requests from other organisations are validated,\n"
     "stored in the profile's inbox and answered; transport responses about sent\n"
     "messages are recorded on the sent copies. Listens on port N (default 21443;\n"
     "0 takes a free port) on every interface, or only on ADDRESS. Prints\n"
     "\"Listening on port P\" to stdout once bound, and the server's log lines to\n"
     "stderr. SIGINT or SIGTERM finishes the requests in flight and stops.\n",
     Serve});

}  // namespace
}  // namespace velora::cli
