// The receiving endpoint's cost for large and hostile requests, measured on
// the endpoint as it runs in the node: a TVLWebServer for a test profile under
// the server manager, in a process of its own (forked before any thread is
// made), answering deliver requests over TLS on loopback. For each request:
// - peak_MB: the endpoint process's peak resident memory while it took and
//   answered the request, above what it held before (VmHWM, reset through
//   /proc/<pid>/clear_refs before each request), and peak_x that peak as a
//   multiple of the request's size;
// - after_MB: its resident memory once the reply has come, above what it held
//   before (does it fall back?);
// - server_ms: the endpoint process's CPU time for the request (TLS, reading,
//   parsing, answering); the iteration time is the exchange's wall time.
// rest_MB is the endpoint's resident memory before the request.
// Requests: ordinary deliver requests of 8 MB and 32 MB (a Base64 payload),
// 8 MB of elements and 8 MB of attributes just within the endpoint's node
// limit (RequestParseOptions), and the three parser bombs
// (one element with 40,000 attributes; 8 MB of empty elements; nested 250
// deep, each declaring and using 300 prefixes), each refused as faulty XML.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/installdata.h"
#include "common/common.h"
#include "identity/teststart.h"
#include "net/certvalidation.h"
#include "net/internal/tlsstream.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "server/servers.h"
#include "server/smdendpoint.h"

namespace velora {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

const std::string kHpioUri = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";

std::string NewUuid() {
  static std::mt19937_64 random{std::random_device{}()};
  static const char* const kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    id += kHex[random() % 16];
  }
  return id;
}

// A deliver request to harbour from sunrise carrying `payload` in its message.
std::string DeliverRequest(const std::string& payload) {
  const std::string smd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
  const std::string harbour = kHpioUri + "8003629900000015", sunrise = kHpioUri + "8003621234567892";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\">\n<env:Header><wsa:Action>" +
         smd + "/SealedMessageDelivery/deliverRequest</wsa:Action><wsa:MessageID>urn:uuid:" + NewUuid() +
         "</wsa:MessageID><wsa:To>https://127.0.0.1/smd</wsa:To></env:Header>\n"
         "<env:Body><smd:deliver xmlns:smd=\"" + smd + "\" "
         "xmlns:smsg=\"http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010\" "
         "xmlns:els=\"http://ns.electronichealth.net.au/els/xsd/DataTypes/2010\" "
         "xmlns:ep=\"http://ns.electronichealth.net.au/xsp/xsd/EncryptedPayload/2010\">\n<smd:message>"
         "<smsg:metadata><smsg:creationTime>2026-12-14T09:00:00.000Z</smsg:creationTime>"
         "<smsg:expiryTime>2026-12-22T09:00:00.000Z</smsg:expiryTime>"
         "<smsg:invocationId>urn:uuid:" + NewUuid() + "</smsg:invocationId>"
         "<smsg:receiverOrganisation>" + harbour + "</smsg:receiverOrganisation>"
         "<smsg:senderOrganisation>" + sunrise + "</smsg:senderOrganisation>"
         "<smsg:serviceCategory>http://ns.electronichealth.net.au/smd/sc/pathology-report/2010</smsg:serviceCategory>"
         "<smsg:serviceInterface>http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010"
         "</smsg:serviceInterface><smsg:routeRecord><smsg:sendIntermediateResponses>false"
         "</smsg:sendIntermediateResponses><smsg:interaction><els:target>" + sunrise + "</els:target>"
         "<els:serviceCategory>http://ns.electronichealth.net.au/smd/sc/pathology-report/2010</els:serviceCategory>"
         "<els:serviceInterface>http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010"
         "</els:serviceInterface><els:serviceEndpoint>https://sunrise.example/trd</els:serviceEndpoint>"
         "<els:serviceProvider>" + sunrise + "</els:serviceProvider></smsg:interaction></smsg:routeRecord>"
         "</smsg:metadata>\n" + payload + "</smd:message></smd:deliver></env:Body>\n</env:Envelope>\n";
}

std::string Base64Payload(size_t bytes) {
  std::string text = "<ep:encryptedPayload><ep:keys/><ep:encryptedPayloadData>";
  const std::string line = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3\n";
  text.reserve(bytes + 128);
  while (text.size() < bytes) text += line;
  return text + "</ep:encryptedPayloadData></ep:encryptedPayload>";
}

// Nodes as dense as the endpoint allows: empty elements, or elements with
// 200 attributes, one node in each RequestParseOptions().bytesPerNode bytes.
std::string ElementsAtTheLimit(size_t bytes) {
  const size_t each = RequestParseOptions().bytesPerNode;
  const std::string element = "<" + std::string(each - 3, 'e') + "/>";
  std::string text = "<ep:encryptedPayload>";
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += element;
  return text + "</ep:encryptedPayload>";
}

std::string AttributesAtTheLimit(size_t bytes) {
  const size_t each = RequestParseOptions().bytesPerNode;
  std::string element = "<" + std::string(each - 2, 'e');
  for (int i = 0; i < 200; ++i) {
    const std::string number = std::to_string(i);
    element += " " + std::string(each - 5 - number.size(), 'a') + number + "=\"v\"";
  }
  element += ">";
  std::string text = "<ep:encryptedPayload>";
  text.reserve(bytes + element.size() + 64);
  while (text.size() < bytes) text += element + "</" + std::string(each - 2, 'e') + ">";
  return text + "</ep:encryptedPayload>";
}

std::string AttributeBomb() {
  std::string text = "<ep:encryptedPayload";
  for (int i = 0; i < 40000; ++i) text += " a" + std::to_string(i) + "=\"v\"";
  return text + "/>";
}

std::string NodeBomb(size_t bytes) {
  std::string text = "<ep:encryptedPayload>";
  text.reserve(bytes + 64);
  while (text.size() < bytes) text += "<a/>";
  return text + "</ep:encryptedPayload>";
}

std::string NamespaceBomb() {
  std::string open, close;
  for (int d = 0; d < 250; ++d) {
    const std::string level = "p" + std::to_string(d) + "_";
    open += "<" + level + "0:e";
    for (int i = 0; i < 300; ++i) open += " xmlns:" + level + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    for (int i = 0; i < 300; ++i) open += " " + level + std::to_string(i) + ":a=\"\"";
    open += ">";
    close = "</" + level + "0:e>" + close;
  }
  return open + close;
}

struct Scenario {
  const char* name;
  std::string (*payload)();
  const char* expect;  // a text the reply holds
};
const Scenario kScenarios[] = {
    {"deliver_8MB", [] { return Base64Payload(8u << 20); }, "<smd:status>ok</smd:status>"},
    {"deliver_32MB", [] { return Base64Payload(32u << 20); }, "<smd:status>ok</smd:status>"},
    {"elements_at_node_limit_8MB", [] { return ElementsAtTheLimit(8u << 20); }, "<smd:status>ok</smd:status>"},
    {"attributes_at_node_limit_8MB", [] { return AttributesAtTheLimit(8u << 20); }, "<smd:status>ok</smd:status>"},
    {"bomb_40000_attributes", [] { return AttributeBomb(); }, "Faulty XML Construction"},
    {"bomb_8MB_empty_elements", [] { return NodeBomb(8u << 20); }, "Faulty XML Construction"},
    {"bomb_250_deep_300_prefixes", [] { return NamespaceBomb(); }, "Faulty XML Construction"},
};

// A status line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A start folder with harbour and sunrise, and harbour's endpoint running in
// a child process; removed with everything in it at exit.
class EndpointProcess {
 public:
  EndpointProcess() {
    std::string pattern = DefaultTempFolder() + "velora-bombs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern + "/";
    ::setenv("VELORA_HOME", home_.c_str(), 1);
    InstallDefaultData(home_);
    TestPkiOptions options;
    options.variants = false;
    MakeTestPKI(home_ + "pki", DefaultTestOrganisations(), options);
    for (const TestOrganisation& org : DefaultTestOrganisations()) MakeTestStartFolder(home_, org, home_ + "pki");
    LoadCertFromPFX(client_, home_ + "pki/sunrise.tls.p12", "test");
    trust_ = LoadTrustStore(home_ + "pki/ca.pem");

    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      RunEndpoint(ready[1], hold[0]);  // never returns
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    int port = 0;
    if (::read(ready[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port) || port <= 0) {
      ::close(ready[0]);
      throw std::runtime_error("the endpoint did not start");
    }
    ::close(ready[0]);
    port_ = port;
    // What the first request sets up once (TLS session cache, the
    // connection's arena) is not counted against the requests measured.
    if (Post(DeliverRequest(Base64Payload(64u << 10))).find("<smd:status>ok</smd:status>") == std::string::npos) {
      throw std::runtime_error("the endpoint does not answer");
    }
  }
  ~EndpointProcess() {
    if (hold_ >= 0) ::close(hold_);  // the child stops its server and exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  pid_t Pid() const { return pid_; }

  // Posts the body to /smd on a new connection; the reply body, or empty.
  std::string Post(const std::string& body) {
    SSLCtxPtr ctx = NewTlsContext(false, &client_);
    SSL_CTX_set1_cert_store(ctx.get(), trust_.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    boost::system::error_code ec;
    auto stream = TvlSocketStream::Connect("127.0.0.1", std::to_string(port_), 5s, nullptr, ec);
    if (!stream) return {};
    SSLPtr ssl(SSL_new(ctx.get()));
    SSL_set_connect_state(ssl.get());
    stream->AttachTLS(std::move(ssl));
    stream->Handshake(ec);
    if (ec) return {};
    http::request<http::string_body> req{http::verb::post, "/smd", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/soap+xml");
    req.body() = body;
    req.prepare_payload();
    http::write(*stream, req, ec);
    if (ec) return {};
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> res;
    res.body_limit(64u << 20);
    http::read(*stream, buffer, res, ec);
    return ec ? std::string() : res.get().body();
  }

 private:
  [[noreturn]] void RunEndpoint(int ready, int hold) {
    int port = 0;
    try {
      svrLoadDataTypes();
      svrLoadInterfaces();
      TVLSMDServerManager manager;
      auto server = std::make_unique<TVLWebServer>(std::vector<std::string>{
          "Port=0", "ProfileName=harbour", "ProfileFolder=" + home_, "BindAddress=127.0.0.1"});
      TVLWebServer* web = server.get();
      manager.AddServer(std::move(server));
      port = web->Server().Port();
      if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) ::_exit(1);
      char byte;
      while (::read(hold, &byte, 1) > 0) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "endpoint: %s\n", e.what());
      if (port == 0) {
        const ssize_t ignored = ::write(ready, &port, sizeof port);
        (void)ignored;
      }
      ::_exit(1);
    }
    ::_exit(0);
  }

  std::string home_;
  TvlCertificate client_;
  X509StorePtr trust_;
  pid_t pid_ = -1;
  int hold_ = -1;
  int port_ = 0;
};

EndpointProcess& Endpoint() {
  static EndpointProcess process;
  return process;
}

void BM_EndpointRequest(benchmark::State& state) {
  const Scenario& scenario = kScenarios[state.range(0)];
  EndpointProcess& endpoint = Endpoint();
  const pid_t pid = endpoint.Pid();
  double peakMb = 0, afterMb = 0, serverMs = 0, sizeMb = 0, restMb = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string request = DeliverRequest(scenario.payload());
    sizeMb = static_cast<double>(request.size()) / (1 << 20);
    std::this_thread::sleep_for(200ms);  // the previous connection has ended
    const long before = StatusKb(pid, "VmRSS");
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";
    const double cpu = CpuSeconds(pid);
    state.ResumeTiming();
    const std::string reply = endpoint.Post(request);
    state.PauseTiming();
    if (reply.find(scenario.expect) == std::string::npos) {
      state.SkipWithError(("unexpected reply: " + reply.substr(0, 400)).c_str());
      break;
    }
    serverMs += (CpuSeconds(pid) - cpu) * 1000;
    restMb += static_cast<double>(before) / 1024;
    peakMb += static_cast<double>(StatusKb(pid, "VmHWM") - before) / 1024;
    afterMb += static_cast<double>(StatusKb(pid, "VmRSS") - before) / 1024;
    ++runs;
    state.ResumeTiming();
  }
  if (runs == 0) return;
  const double n = static_cast<double>(runs);
  state.SetLabel(scenario.name);
  state.counters["request_MB"] = sizeMb;
  state.counters["rest_MB"] = restMb / n;
  state.counters["peak_MB"] = peakMb / n;
  state.counters["peak_x"] = peakMb / n / sizeMb;
  state.counters["after_MB"] = afterMb / n;
  state.counters["server_ms"] = serverMs / n;
}
BENCHMARK(BM_EndpointRequest)->DenseRange(0, std::size(kScenarios) - 1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
