// The demo's journey of one HL7 result between two organisations on loopback.
#include "app/demojourney.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "app/cycle.h"
#include "client/els.h"
#include "client/journal.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "common/constants.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/truststore.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "soap/templates.h"
#include "xml/datatypes.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// The same service category goes into the recipient record sunrise gets in step 2 and into the
// interaction written for the ELS double, so the record and the discovered endpoint offer the
// category the result is sent under.
constexpr const char* kHL7Category = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

// A pathology result from Sunrise Pathology for Harbour Medical Practice.
constexpr const char* kJourneyResult =
    "MSH|^~\\&|SUNRISE|Sunrise Pathology^8003621234567892^HPIO|HARBOUR|Harbour Medical "
    "Practice^8003629900000015^HPIO|20121225103015||ORU^R01|MSG00002|P|2.3.1\r"
    "PID|1||123456^^^SUNRISE||CITIZEN^JANE||19700101|F\r"
    "OBR|1||LAB-2|FBC^Full blood count|||20121225080000\r"
    "OBX|1|NM|HB^Haemoglobin||135|g/L|115-165||||F\r";

// Thrown by Require when a step's check fails; the catch in RunDemoJourney takes it with any other
// std::exception and reports the step reached.
class TStepFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns a failed check into a TStepFailed carrying why, so the failure report names the step and
// what went wrong, then prints the server log.
void Require(bool condition, const std::string& why) {
  if (!condition) throw TStepFailed(why);
}

// Both organisations of the demo live on loopback, where a transport
// response is refused unless the start folder allows private endpoints: the
// demo's own start folder does. The file keeps its other lines and mode.
void AllowPrivateEndpoints(const std::string& home) {
  const std::string settings = IncludeTrailingPathDelimiter(home) + "velora.settings";
  std::vector<std::string> lines;
  if (FileExists(settings)) lines = ReadAnsiLines(settings);
  // An AllowPrivateEndpoints line that already has a value, whatever it is, is left alone and the
  // file is not rewritten; only an absent or empty value appends "=1".
  if (!ValueFor(lines, "AllowPrivateEndpoints").empty()) return;
  lines.push_back("AllowPrivateEndpoints=1");
  std::string bytes;
  // Each line is converted from UTF-8 back to Windows-1252 and ended with CRLF before the whole
  // file is written in one go.
  for (const std::string& line : lines) bytes += Utf8ToWin1252(line) + "\r\n";
  WriteSecretFileAtomic(settings, bytes);
}

// The Endpoint Location Service double (tools/elsdouble) as a child process
// on a loopback port, for the journey's last step; stopped when the object
// goes.
class TElsDouble {
 public:
  // Stops the child with SIGTERM and reaps it with waitpid so it does not linger; pid_ stays -1
  // when Start never ran and becomes -1 when fork fails, so neither case signals anything.
  ~TElsDouble() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // The double's script: $VELORA_ELS_DOUBLE, else the one of the source tree
  // the program was built from; empty when neither is there.
  static std::string Script() {
    const char* env = std::getenv("VELORA_ELS_DOUBLE");
    // An unset or empty variable falls back to the build-time VELORA_ELS_DOUBLE path.
    const std::string script = env != nullptr && *env != '\0' ? env : VELORA_ELS_DOUBLE;
    return FileExists(script) ? script : std::string();
  }
  // Starts it; the port, or 0 with *why when it did not start.
  int Start(const std::vector<std::string>& args, std::string* why) {
    std::vector<std::string> all = {"python3", Script()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all, so all must stay alive until execvp has run.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps the pipe and /dev/null out of the child's program; dup2 makes copies without
    // that flag, so only stdout and stderr survive exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return 0;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    // In the child stdout becomes the pipe and stderr /dev/null, or stays inherited when /dev/null
    // did not open; a failed exec exits with 127, which the parent sees as end of file with no
    // LISTENING line.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (null >= 0) ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (null >= 0) ::close(null);
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Reads until the first newline, end of file or 20 seconds; a fork failure leaves pid_ at -1,
    // skips the loop and reports that it did not start.
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // A timeout or poll error just loops again, so the deadline is checked every 200 ms.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[128];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Only the first line counts: "LISTENING 8443\n" gives 8443, atoi stopping at the newline. On
    // any other line the child is left running until the destructor stops it.
    if (line.rfind("LISTENING ", 0) == 0) return std::atoi(line.c_str() + 10);
    *why = "it did not start (python3, xmllint and the published ELS schemas are needed)";
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

// A JSON string literal.
std::string JsonText(const std::string& text) {
  // Carriage returns are dropped, line feeds become \n, and quotes and backslashes are escaped;
  // for example a PEM's "A\r\nB" becomes "A\nB" in quotes. Other characters are copied as they
  // are.
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      out += "\\n";
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Returns 0 when every step passed, else the number of the step that failed, and never 0 on
// failure.
int RunDemoJourney(const std::string& home, const std::string& pkiDir, EventLoop& loop, std::ostream& out) {
  const std::string pki = IncludeTrailingPathDelimiter(pkiDir);
  // One mutex guards both out and serverLog, so a line from say and a server log entry never
  // interleave.
  std::mutex outMutex;
  auto say = [&out, &outMutex](const std::string& line) {
    std::lock_guard lock(outMutex);
    out << line << "\n";
    out.flush();
  };
  int step = 0;
  std::string stepName;
  // step is incremented before anything else in the step, so it holds the number of the step under
  // way when something throws.
  auto begin = [&](const std::string& name) {
    ++step;
    stepName = name;
    say("Journey step " + std::to_string(step) + ": " + name);
  };

  // The log outlives the manager: stopping the servers at the end still logs.
  std::vector<std::string> serverLog;
  // Declared before the store, templates, profiles and cycles, so the manager is destroyed after
  // all of them.
  TVLSMDServerManager manager;
  manager.OnLogEvent = [&serverLog, &outMutex](const std::string& name, int, const std::string& message) {
    std::lock_guard lock(outMutex);
    serverLog.push_back(name + ": " + message);
  };
  TvlSOAPDataTypes dictionary;
  std::unique_ptr<TSOAPMessageInterface> templates;
  TvlTrustStore trust;
  std::unique_ptr<tlegacyVeloraProfile> sunrise, harbour;
  // The cycles are declared after the profiles, trust store and templates they borrow, so they are
  // destroyed first, as their constructor requires.
  std::unique_ptr<TvlBackgroundCycle> sunriseCycle, harbourCycle;
  // StopTimer keeps this to one run, since with the timer off no kick from an ending exchange
  // starts another; the loop then runs only this run's completions, failing the step after 60
  // seconds.
  auto cycleOnce = [&](TvlBackgroundCycle& cycle) {
    cycle.DoSendTasks();
    cycle.StopTimer();
    Require(loop.RunUntil([&cycle] { return cycle.Idle(); }, 60s), "the exchanges did not complete in time");
  };
  try {
    begin("endpoints for both organisations on loopback ports");
    AllowPrivateEndpoints(home);
    svrLoadDataTypes();
    svrLoadInterfaces();
    std::map<std::string, std::string> urls;
    for (const char* name : {"harbour", "sunrise"}) {
      // The URL uses the port the server reports once added to the manager, which owns the server
      // from then on; raw is kept only to read it.
      auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
          std::string("Name=") + name + " endpoint", "Port=0", std::string("ProfileName=") + name,
          "ProfileFolder=" + home, "BindAddress=127.0.0.1"});
      TVLWebServer* raw = server.get();
      manager.AddServer(std::move(server));
      urls[name] = "https://127.0.0.1:" + std::to_string(raw->Server().Port()) + "/smd";
      say(std::string("  ") + name + " receives at " + urls[name]);
    }

    begin("sunrise learns harbour's record and answers transport responses at its own endpoint");
    LoadServiceCategories(home + "service.categories.txt");
    templates = LoadInstalledTemplates(dictionary);
    trust.Open(defaultTrustFile());
    TRecipientSetup r;
    r.home = home;
    r.profile = "sunrise";
    r.mailbox = "lab@harbour.example";
    // The same HPI-O string as harbourHpio in the ELS step, where it becomes the lookup target.
    r.hpio = "8003629900000015";
    r.signCert = pki + "harbour.sign.pem";
    r.encCert = pki + "harbour.enc.pem";
    r.url = urls["harbour"];
    r.categories = {kHL7Category};
    say("  recipient record " + AddRecipient(r));
    sunrise = std::make_unique<tlegacyVeloraProfile>(home, "sunrise", false);
    harbour = std::make_unique<tlegacyVeloraProfile>(home, "harbour", false);
    sunrise->SetSenderTransportURL(urls["sunrise"]);
    harbour->SetSenderTransportURL(urls["harbour"]);
    for (auto* p : {sunrise.get(), harbour.get()}) {
      p->ACI->LoadCertificates();
      // Both profiles share the one store opened above, which outlives them because it is declared
      // earlier.
      p->ACI->Credentials.TrustCertPointer = &trust;
    }
    TvlCycleEvents sunriseEvents, harbourEvents;
    sunriseEvents.logEvent = [&say](const std::string& line) { say("  [sunrise] " + line); };
    harbourEvents.logEvent = [&say](const std::string& line) { say("  [harbour] " + line); };
    sunriseCycle = std::make_unique<TvlBackgroundCycle>(loop, *sunrise, &trust, *templates, sunriseEvents);
    harbourCycle = std::make_unique<TvlBackgroundCycle>(loop, *harbour, &trust, *templates, harbourEvents);
    // Sunrise gets no settle time, so the one run of cycleOnce does not hold back a document the
    // watch has not yet reported complete.
    sunriseCycle->settleSeconds = 0;

    begin("an HL7 result is dropped into sunrise's outbound folder");
    const std::string dropped = OutboundFolder(*sunrise) + "lab@harbour.example_result.hl7";
    WriteQueueFile(dropped, kJourneyResult);
    say("  " + dropped);

    begin("sunrise's cycle seals the result and posts it to harbour");
    cycleOnce(*sunriseCycle);
    // An empty outbox queue means the deliver request's exchange ended and its reply was handled,
    // not just that it was sent.
    Require(!FileExists(dropped), "the document is still in the outbound folder");
    Require(ListQueueFiles(OutboxQueueFolder(*sunrise), "*.xml").empty(), "the deliver request is still queued");
    const std::vector<std::string> stored = ListQueueFiles(InboxQueueFolder(*harbour), "*.xml");
    Require(stored.size() == 1, "harbour's endpoint stored no message");
    say("  harbour's endpoint stored " + stored[0]);

    begin("harbour's cycle opens the message, delivers the result and answers");
    cycleOnce(*harbourCycle);
    const std::vector<std::string> delivered =
        ListQueueFiles(IncludeTrailingPathDelimiter(harbour->HealthMessageFolder()));
    Require(delivered.size() == 1, "nothing reached harbour's delivery folder");
    Require(ReadFileBytes(delivered[0]) == kJourneyResult, "the delivered result differs from the document");
    say("  delivered " + delivered[0] + ", byte for byte the document sent");
    // An empty transport response queue at harbour means sunrise's endpoint took and acknowledged
    // the response harbour's run posted.
    Require(ListQueueFiles(TransportResponseQueueFolder(*harbour), "*.xml").empty(),
            "sunrise did not acknowledge the transport response");

    begin("the transport response is stamped on sunrise's sent copy");
    std::string deliveredClass;
    // The last non-empty delivery class over all of sunrise's sent copies is kept; only one copy
    // exists at this point.
    for (const TSentMessageInfo& info : ListSentMessages(*sunrise, true)) {
      if (!info.deliveredClass.empty()) deliveredClass = info.deliveredClass;
    }
    Require(deliveredClass == "Success", "the sent copy carries no delivery stamp");
    say("  x-delivered-class: " + deliveredClass);

    begin("sunrise forgets harbour's record, finds harbour at the Endpoint Location Service and delivers");
    // Without the double's script the step is reported as skipped and the journey still succeeds.
    if (TElsDouble::Script().empty()) {
      say("  skipped: the ELS double (tools/elsdouble/elsdouble.py) is not at hand");
    } else {
      const std::string store = home + "els.interactions.json";
      const std::string harbourHpio = "8003629900000015";
      // A single interaction pointing at harbour's endpoint and encryption certificate, so the
      // lookup resolves to the same endpoint the removed record named.
      WriteFileAtomic(store, "[{\"target\": " + JsonText(ElsTarget(harbourHpio)) + ", \"serviceCategory\": " +
                                 JsonText(kHL7Category) + ", \"serviceInterface\": " + JsonText(kElsDeliverInterface) +
                                 ", \"serviceEndpoint\": " + JsonText(urls["harbour"]) + ", \"serviceProvider\": " +
                                 JsonText(ElsTarget(harbourHpio)) + ", \"certRef\": [{\"use\": " +
                                 JsonText(kElsKeyEncipherUse) + ", \"type\": " + JsonText(kElsPemCertType) +
                                 ", \"value\": " + JsonText(ReadFileBytes(pki + "harbour.enc.pem")) + "}]}]");
      TElsDouble els;
      std::string why;
      const int port = els.Start({"--cert", pki + "harbour.tls.pem", "--key", pki + "harbour.tls.key.pem", "--ca",
                                  pki + "ca.pem", "--store", store},
                                 &why);
      if (port == 0) {
        say("  skipped: the ELS double " + why);
      } else {
        const std::string elsUrl = "https://127.0.0.1:" + std::to_string(port) + "/els";
        say("  the ELS double answers at " + elsUrl);
        // With the record gone, the result addressed by HPI-O can reach harbour only through the
        // ELS URL set next.
        say("  removed " + RemoveRecipient(home, "lab@harbour.example"));
        sunrise->ACI->updateProperty(kElsServiceURLProperty, elsUrl);
        const std::string byHpio = OutboundFolder(*sunrise) + harbourHpio + "_result.hl7";
        WriteQueueFile(byHpio, kJourneyResult);
        say("  " + byHpio);
        cycleOnce(*sunriseCycle);
        Require(!FileExists(byHpio), "the document addressed by HPI-O is still in the outbound folder");
        Require(FileExists(DiscoveredRecordFile(*sunrise, harbourHpio)), "no discovered record was written");
        say("  discovered record " + DiscoveredRecordFile(*sunrise, harbourHpio));
        cycleOnce(*harbourCycle);
        const size_t count = ListQueueFiles(IncludeTrailingPathDelimiter(harbour->HealthMessageFolder())).size();
        // Two: the result from step 5 plus this one.
        Require(count == 2, "the second result did not reach harbour's delivery folder");
        say("  delivered at harbour: " + std::to_string(count) + " results in its delivery folder");
      }
    }
  } catch (const std::exception& e) {
    say("Demo failed at journey step " + std::to_string(step) + " (" + stepName + "): " + e.what());
    for (const std::string& line : serverLog) say("  [server] " + line);
    // Each cycle that exists is drained for up to 20 seconds before Shutdown, which would block on
    // a completion still waiting for this thread; cycles are null when the failure came before
    // they were made.
    for (auto* c : {sunriseCycle.get(), harbourCycle.get()}) {
      if (c != nullptr) {
        loop.RunUntil([c] { return c->Idle(); }, 20s);
        c->Shutdown();
      }
    }
    return step == 0 ? 1 : step;
  }
  say("The journey is complete: sealed, posted, stored, opened, delivered and acknowledged");
  return 0;
}

}  // namespace velora
