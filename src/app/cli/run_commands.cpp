// The headless node: `velora cycle` runs the background cycle of one profile
// once or on an interval; `velora run` runs the endpoints of the servers file
// and the cycle of every profile until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <ctime>
#include <unistd.h>

#include "app/check.h"
#include "app/cli/cli.h"
#include "app/cycle.h"
#include "app/metrics.h"
#include "app/profilelock.h"
#include "app/serversfile.h"
#include "app/servicenotify.h"
#include "app/status.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/mainthread.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/truststore.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "soap/templates.h"
#include "xml/datatypes.h"

namespace velora::cli {
namespace {

using namespace std::chrono_literals;

// Exit codes of `velora run` and `velora cycle` beyond the shared ones.
constexpr int kExitStoppedBySignal = 0;  // SIGINT or SIGTERM: a clean stop
constexpr int kExitStepFailed = 3;       // a step of the cycle raised (--once)
constexpr int kExitServerFailed = 4;     // an endpoint could not start

// The event log of the node is a TvlNodeLog (common/logger.h): one line per
// event with time, level, component and text, any thread; text from a peer
// is escaped there. The component of the node's own events:
constexpr const char* kNodeComponent = "node";

// What a cycle needs that every profile shares: the dictionary, the
// templates and the store of trust of the start folder.
struct TNodeData {
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;

  void Load(const std::string& home) {
    LoadServiceCategories(home + "service.categories.txt");
    templates = LoadInstalledTemplates(dictionary);
    trust.Open(defaultTrustFile());
  }
};

// A profile, the lock that makes this process its one worker, and its cycle
// (destroyed in the reverse order: the lock goes last).
struct TProfileCycle {
  std::unique_ptr<TvlWorkerLock> lock;
  std::unique_ptr<tlegacyVeloraProfile> profile;
  std::unique_ptr<TvlBackgroundCycle> cycle;
};

// Throws TvlProfileBusy when another process works the profile.
std::unique_ptr<TProfileCycle> MakeProfileCycle(const std::string& home, const std::string& name, TNodeData& data,
                                                EventLoop& loop, TvlNodeLog& log,
                                                std::function<bool()> stopRequested = {},
                                                std::function<void(int, long long)> cycleEnded = {}) {
  auto pc = std::make_unique<TProfileCycle>();
  pc->profile = std::make_unique<tlegacyVeloraProfile>(home, name, false);
  if (!pc->profile->ACI) throw std::runtime_error("profile " + name + " has no ACI record");
  pc->lock = LockProfile(*pc->profile);
  pc->profile->ACI->LoadCertificates();
  pc->profile->ACI->Credentials.TrustCertPointer = &data.trust;
  TvlCycleEvents events;
  events.logEvent = [&log, name](const std::string& text) { log.Write(vllInfo, name, text); };
  events.escalate = [&log, name](const std::string& title, const std::string& text) {
    log.Write(vllError, name, "ALERT " + title + ": " + text);
  };
  events.stopRequested = std::move(stopRequested);
  events.cycleEnded = std::move(cycleEnded);
  pc->cycle = std::make_unique<TvlBackgroundCycle>(loop, *pc->profile, &data.trust, *data.templates, events);
  return pc;
}

// Points the node at the start folder of --home (the default one without
// it), which must exist: kExitOk, or the failure reported.
int UseExistingHome(const std::string& cmd, const Args& args, std::string& home) {
  home = IncludeTrailingPathDelimiter(args.get("home", ""));
  if (home.empty()) home = StartDir();
  if (!DirectoryExists(home)) return Failure(cmd, "no folder " + home);
  home = IncludeTrailingPathDelimiter(std::filesystem::absolute(home).lexically_normal().string());
  ::setenv("VELORA_HOME", home.c_str(), 1);
  return kExitOk;
}

// Blocks SIGINT and SIGTERM in this and every later thread, and quits the
// loop when one arrives; signal() tells whether one did. With onHangup, SIGHUP
// too: it asks every log file to be opened again (RequestLogReopen) and calls
// onHangup, on the signals' own thread, and the node goes on.
class TStopSignals {
 public:
  explicit TStopSignals(EventLoop& loop, std::function<void()> onHangup = {}) : onHangup_(std::move(onHangup)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (onHangup_) sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this, &loop] {
      int signal = 0;
      while (sigwait(&set_, &signal) == 0 && signal == SIGHUP && !release_) {
        RequestLogReopen();
        if (onHangup_) onHangup_();
      }
      if (release_) return;  // woken by the destructor
      signal_ = signal;
      loop.Quit();
    });
  }
  ~TStopSignals() {
    if (signal_ == 0) {
      // Wake the waiter with a signal of its own set.
      release_ = true;
      pthread_kill(waiter_.native_handle(), SIGTERM);
    }
    waiter_.join();
  }
  int signal() const { return signal_; }

 private:
  sigset_t set_;
  std::function<void()> onHangup_;
  std::thread waiter_;
  std::atomic<int> signal_{0};
  std::atomic<bool> release_{false};
};

// Runs the loop until every cycle's exchanges have completed, at most timeout.
void Drain(EventLoop& loop, const std::vector<std::unique_ptr<TProfileCycle>>& cycles,
           std::chrono::milliseconds timeout) {
  // With the timers off, an exchange that ends starts no new run.
  for (const auto& pc : cycles) pc->cycle->StopTimer();
  loop.RunUntil(
      [&cycles] {
        bool idle = true;
        for (const auto& pc : cycles) idle = pc->cycle->Idle() && idle;
        return idle;
      },
      timeout);
  for (const auto& pc : cycles) {
    pc->cycle->StopTimer();
    pc->cycle->Shutdown();
  }
}

int Cycle(const std::vector<std::string>& argv) {
  const std::string cmd = "cycle";
  Args args(argv, {"once"});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (!args.positional().empty()) return UsageError(cmd, "unexpected argument " + args.positional()[0]);
  if (!args.has("profile") || args.get("profile")->empty()) return UsageError(cmd, "missing --profile");
  if (args.has("once") == args.has("interval")) return UsageError(cmd, "give either --once or --interval S");
  int interval = 0;
  if (args.has("interval")) {
    interval = DigitsValue(*args.get("interval"));
    if (interval < 1 || interval > 86400) return UsageError(cmd, "--interval must be 1 to 86400 seconds");
  }
  std::string home;
  if (int rc = UseExistingHome(cmd, args, home); rc != kExitOk) return rc;
  TvlNodeLog log(std::cout, LogLevelSetting(home));
  TNodeData data;
  EventLoop loop;
  std::vector<std::unique_ptr<TProfileCycle>> cycles;
  try {
    data.Load(home);
    cycles.push_back(MakeProfileCycle(home, *args.get("profile"), data, loop, log));
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  TvlBackgroundCycle& cycle = *cycles[0]->cycle;
  if (args.has("once")) {
    const int failures = cycle.DoSendTasks();
    cycle.StopTimer();
    // The exchanges started are bounded by the client's time-outs.
    Drain(loop, cycles, 120s);
    return failures == 0 ? kExitOk : kExitStepFailed;
  }
  TStopSignals stop(loop);
  cycle.setInterval(std::chrono::seconds(interval));
  loop.Post([&cycle] { cycle.DoSendTasks(); });  // the first cycle at once, then on the timer
  loop.Run();
  log.Write(vllNotice, kNodeComponent, "Stopping: finishing the exchanges in flight");
  Drain(loop, cycles, 5s);
  return kExitStoppedBySignal;
}

CommandRegistration cycleCommand(
    {"cycle", "run the background send and receive cycle of a profile",
     "usage: velora cycle --home DIR --profile NAME (--once | --interval S)\n\n"
     "One cycle of the profile NAME of the start folder DIR: queued transport\n"
     "responses are posted, received messages opened and delivered, queued\n"
     "deliver requests posted and new documents of the outbound folder sealed.\n"
     "--once runs one cycle and waits until the exchanges it started have\n"
     "completed; exit code 0, or 3 when a step failed. --interval S runs a cycle\n"
     "every S seconds until SIGINT or SIGTERM. The event log goes to stdout, one\n"
     "line per event: time, level, profile and text (see `velora run --help`).\n"
     "One process at a time works a profile: while `velora run`, another cycle,\n"
     "`velora send` or the window holds NAME, this says so and exits 1 at once.\n",
     Cycle});

// systemd's one-line status of the service: the cycle of profile that just
// ended (none at start), then what the node runs.
std::string ServiceStatusLine(const std::string& profile, int failures, long long durationMs, int endpoints,
                              size_t profiles, size_t waiting) {
  std::string line;
  if (!profile.empty()) {
    line = "Cycle of " + profile + ": " +
           (failures == 0 ? std::string("ok") : std::to_string(failures) + (failures == 1 ? " step" : " steps") +
                                                    " failed") +
           " in " + std::to_string(durationMs) + " ms; ";
  } else {
    line = "Serving: ";
  }
  line += std::to_string(endpoints) + (endpoints == 1 ? " endpoint, " : " endpoints, ") + std::to_string(profiles) +
          (profiles == 1 ? " profile running" : " profiles running");
  if (waiting > 0) line += ", " + std::to_string(waiting) + " waiting";
  return EscapeLogText(line);  // one line: a line break would start another assignment
}

int Run(const std::vector<std::string>& argv) {
  const std::string cmd = "run";
  Args args(argv, {});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  if (!args.positional().empty()) return UsageError(cmd, "unexpected argument " + args.positional()[0]);
  const int interval = DigitsValue(args.get("interval", "30"));
  if (interval < 1 || interval > 86400) return UsageError(cmd, "--interval must be 1 to 86400 seconds");
  std::string home;
  if (int rc = UseExistingHome(cmd, args, home); rc != kExitOk) return rc;
  // One node per start folder: a second one stops here, before it binds an
  // endpoint or writes a file.
  TvlWorkerLock nodeLock;
  try {
    if (!nodeLock.TryAcquire(NodeLockFile(home))) {
      return Failure(cmd, "already running (pid " + std::to_string(nodeLock.Holder()) + ") in " + home);
    }
  } catch (const std::exception& e) {
    return Failure(cmd, e.what());
  }
  if (!ConfigurationAllowsStart(home, std::cerr)) return kExitFailure;  // what `velora check` finds
  const std::string logPath = args.get("log", defaultLogFolder() + "velora-run.log");
  std::unique_ptr<TvlNodeLog> nodeLog;
  try {
    nodeLog = std::make_unique<TvlNodeLog>(logPath, LogLevelSetting(home));
  } catch (const std::exception& e) {
    return Failure(cmd, "cannot write the event log " + logPath + " (" + e.what() + ")");
  }
  TvlNodeLog& log = *nodeLog;
  const auto note = [&log](tvlLogLevel level, const std::string& text) { log.Write(level, kNodeComponent, text); };
  std::cout << "Event log: " << (logPath == "-" ? std::string("standard error") : logPath) << std::endl;

  TNodeData data;
  EventLoop loop;
  // Before any thread starts: they inherit the blocked signals.
  TStopSignals stop(loop, [&note] { note(vllNotice, "Log files reopened on SIGHUP"); });
  std::vector<std::unique_ptr<TProfileCycle>> cycles;
  try {
    svrLoadDataTypes();
    svrLoadInterfaces();
    data.Load(home);
  } catch (const std::exception& e) {
    return Failure(cmd, std::string(e.what()) + " (velora init --home " + home + " installs them)");
  }

  TVLSMDServerManager manager;
  manager.OnLogEvent = [&log](const std::string& name, int type, const std::string& message) {
    log.Write(ServerEventLevel(type), name, message);
  };
  const std::string serversFile = home + "velora.servers";
  try {
    if (FileExists(serversFile)) {
      for (std::vector<std::string> block : ReadServersFile(serversFile)) {
        if (ValueFor(block, "ProfileFolder").empty()) SetValue(block, "ProfileFolder", home);
        auto server = std::make_unique<TVLWebServer>(block);
        TVLWebServer* raw = server.get();
        manager.AddServer(std::move(server));
        const std::string line = raw->Name() + " listening on port " + std::to_string(raw->Server().Port()) +
                                 " for profile " + raw->Server().Profile().ProfileName();
        note(vllNotice, line);
        std::cout << line << std::endl;
      }
    }
  } catch (const std::exception& e) {
    note(vllError, std::string("An endpoint could not start: ") + e.what());
    std::cerr << "velora run: an endpoint could not start: " << e.what() << "\n";
    return kExitServerFailed;
  }

  // Each profile's cycle, holding the profile's lock for the node's lifetime.
  // A profile that another process works (a `velora cycle` or `send` started
  // by hand) waits: its cycle starts at the first interval after that
  // process has let it go.
  std::vector<std::string> waiting;
  // After each cycle, systemd's status line of the service: the cycle just
  // ended and what the node runs.
  auto cycleEnded = [&](const std::string& name) {
    return [&, name](int failures, long long durationMs) {
      NotifyService("STATUS=" + ServiceStatusLine(name, failures, durationMs, manager.Count(), cycles.size(),
                                                  waiting.size()));
    };
  };
  auto startCycle = [&](const std::string& name) {
    try {
      // A stop signal ends a running cycle after its current step.
      cycles.push_back(MakeProfileCycle(home, name, data, loop, log, [&stop] { return stop.signal() != 0; },
                                        cycleEnded(name)));
    } catch (const TvlProfileBusy& e) {
      if (std::find(waiting.begin(), waiting.end(), name) == waiting.end()) {
        waiting.push_back(name);
        log.Write(vllWarning, name, std::string(e.what()) + "; its cycle starts when that process has finished");
      }
      return;
    } catch (const std::exception& e) {
      log.Write(vllError, name, "Profile " + name + " cannot run: " + e.what());
      std::erase(waiting, name);
      return;
    }
    std::erase(waiting, name);
    TvlBackgroundCycle* cycle = cycles.back()->cycle.get();
    cycle->setInterval(std::chrono::seconds(interval));
    loop.Post([cycle] { cycle->DoSendTasks(); });
    log.Write(vllNotice, name, "Background cycle of profile " + name + " started");
  };
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(home, ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".yri") continue;
    startCycle(entry.path().stem().string());
  }
  if (cycles.empty() && waiting.empty() && manager.Count() == 0) {
    return Failure(cmd, "nothing to run: no profile and no servers file in " + home);
  }
  const int retryTimer = loop.StartTimer(std::chrono::seconds(interval), [&] {
    for (const std::string& name : std::vector<std::string>(waiting)) startCycle(name);
  });
  // What `velora status` reads: this process and its endpoints.
  TvlRunState runState;
  runState.pid = static_cast<long>(::getpid());
  runState.started = static_cast<std::int64_t>(std::time(nullptr));
  for (int i = 0; i < manager.Count(); ++i) {
    if (auto* web = dynamic_cast<TVLWebServer*>(manager.ServerByIndex(i))) {
      runState.endpoints.push_back({web->Name(), web->Server().Port(), web->StatusName()});
    }
  }
  try {
    WriteRunState(home, runState);
  } catch (const std::exception& e) {
    note(vllWarning, std::string("The run state for velora status cannot be written: ") + e.what());
  }
  // The metrics endpoint, when the setting MetricsPort names a port.
  std::unique_ptr<TvlMetricsServer> metrics;
  if (const int metricsPort = MetricsPortSetting(home); metricsPort > 0) {
    try {
      metrics = std::make_unique<TvlMetricsServer>(NodeMetrics(), metricsPort, [home] {
        SetStatusGauges(CollectNodeStatus(home, StatusOptionsFromSettings(home)), NodeMetrics());
      });
      note(vllNotice, "Metrics on http://127.0.0.1:" + std::to_string(metrics->Port()) + "/metrics");
    } catch (const std::exception& e) {
      note(vllError, std::string("The metrics endpoint could not start: ") + e.what());
    }
  }
  // systemd: ready once the loop runs, that is, every endpoint listens and
  // the first cycle of every profile has run its steps (they were posted
  // first); a watchdog ping every half period from the same loop, so a
  // cycle stuck past WatchdogSec= gets the service restarted.
  loop.Post([&] {
    NotifyService("READY=1\nSTATUS=" + ServiceStatusLine("", 0, 0, manager.Count(), cycles.size(), waiting.size()));
  });
  int watchdogTimer = 0;
  if (const auto period = ServiceWatchdogPeriod(); period.count() > 0) {
    const auto every = std::max<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(period / 2), std::chrono::milliseconds(1));
    watchdogTimer = loop.StartTimer(every, [] { NotifyService("WATCHDOG=1"); });
    note(vllInfo, "Watchdog: a sign of life to systemd every " + std::to_string(every.count()) + " ms");
  }
  std::cout << "Running; stop with Ctrl-C or SIGTERM" << std::endl;
  loop.Run();
  if (watchdogTimer != 0) loop.StopTimer(watchdogTimer);
  loop.StopTimer(retryTimer);
  NotifyService("STOPPING=1");
  metrics.reset();
  note(vllNotice, "Stopping on signal " + std::to_string(stop.signal()) + ": finishing the exchanges in flight");
  Drain(loop, cycles, 5s);
  for (int i = 0; i < manager.Count(); ++i) {
    if (auto* web = dynamic_cast<TVLWebServer*>(manager.ServerByIndex(i))) {
      web->Drain(std::chrono::seconds(5));
      web->Stop();
    }
  }
  RemoveRunState(home);
  note(vllNotice, "Stopped");
  return kExitStoppedBySignal;
}

CommandRegistration runCommand(
    {"run", "run the node headless: endpoints and background cycles until stopped",
     "usage: velora run [--home DIR] [--log FILE] [--interval S]\n\n"
     "Runs the endpoints listed in DIR/velora.servers and the background cycle\n"
     "of every profile (*.yri) of the start folder DIR (else $VELORA_HOME)\n"
     "until SIGINT or SIGTERM, which finish the current step and stop within a\n"
     "few seconds. The servers file holds one block of name=value lines per\n"
     "endpoint (Name, Port, ProfileName, ProfileFolder, BindAddress,\n"
     "StartStatus), blocks separated by empty lines.\n\n"
     "The event log goes to FILE (default: the log folder's velora-run.log), one\n"
     "line per event: local time in ISO 8601 with milliseconds and offset, level\n"
     "(error, warning, notice, info, debug), component (node, a profile, an\n"
     "endpoint) and text, e.g.\n"
     "  2026-12-14T19:30:57.123+11:00 notice harbour: Background cycle of profile harbour started\n"
     "The setting LogLevel=LEVEL in DIR/velora.settings drops the lines below\n"
     "LEVEL (default info). --log - writes to standard error instead, each line\n"
     "led by its syslog priority (<3> error ... <7> debug) for the journal.\n"
     "SIGHUP opens every log file again by its name (for logrotate).\n\n"
     "Under systemd (a unit of Type=notify) it reports READY=1 once the endpoints\n"
     "listen and the cycles have started, a STATUS= line after each cycle, and\n"
     "with WatchdogSec= a WATCHDOG=1 ping from the cycles' loop.\n\n"
     "A cycle runs as soon as a document in a profile's outbound folder is complete\n"
     "(closed by its writer or moved in; one kept open once it is unchanged for\n"
     "OutboundSettleSeconds), a message is stored in its inbox, or an exchange ends,\n"
     "and every S seconds (default 30) as a sweep. The exchange slots (MaxExchanges,\n"
     "MaxExchangesPerPeer) pace a burst; OutboundBatch and ReceivedBatch, when set,\n"
     "limit what one cycle takes.\n\n"
     "`velora status --home DIR` reports the running node's health. With the\n"
     "setting MetricsPort=N in DIR/velora.settings, GET http://127.0.0.1:N/metrics\n"
     "answers with its counters in the Prometheus text format (loopback only).\n\n"
     "One node runs on a start folder: a second `velora run` on DIR says\n"
     "\"already running (pid N)\" and exits 1 before it touches anything. The node\n"
     "holds each profile for its lifetime, so `velora cycle` and `velora send` on\n"
     "them are refused; a profile held by such a command when the node starts\n"
     "gets its cycle once that command has finished.\n\n"
     "It first tests the configuration as `velora check` does, prints what it finds\n"
     "and does not start when that finds errors.\n\n"
     "Exit codes: 0 stopped by a signal, 1 could not start (bad start folder, a\n"
     "configuration with errors, nothing to run, or a node already running on\n"
     "DIR), 2 bad usage, 4 an endpoint could not start.\n",
     Run});

}  // namespace
}  // namespace velora::cli
