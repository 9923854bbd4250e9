// Throughput of the HTTPS listener on loopback, side by side with OpenSSL's
// own test server (`openssl s_server`) holding the same certificates and
// answering the same client in the same run:
// - TLS handshakes per second with a client certificate, new sessions and
//   sessions resumed (TLS 1.2 and 1.3; TLS 1.3 tickets are used once, as
//   clients should);
// - requests per second on one kept-alive connection: 2 KB POSTs to the
//   listener, 2 KB lines to s_server in its -rev mode (it answers every line
//   with the line reversed: the TLS record and socket floor, no HTTP). Its
//   -WWW mode serves GETs of files only and closes after each, so it has no
//   kept-alive POST to compare with;
// - whole exchanges through the node's client thread (listener only).
// "per core" is operations per second of the server's own CPU time: every
// thread of this process but the client's for the listener, the s_server
// process for s_server; on a shared machine it varies far less than the rate
// per wall-clock second. After the runs a table gives the ratios listener /
// s_server of the same run. The listener is measured as made here and with
// the receiving endpoint's response options (chunked transfer).
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "common/common.h"
#include "net/certvalidation.h"
#include "net/httpsserver.h"
#include "net/internal/tlsstream.h"
#include "net/soapclient.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"

extern char** environ;

namespace velora {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The listener as made below; OpenSSL's s_server; the listener with the
// response options of the receiving endpoint (chunked transfer, compression
// for clients that ask for it, which this client does not).
enum Server { kListener = 0, kSServer = 1, kEndpointListener = 2 };

// `openssl s_server` in -rev mode on 127.0.0.1 with the listener's
// certificate, asking for a client certificate checked against the test CA.
class SServer {
 public:
  explicit SServer(const std::string& dir) {
    // A free port: bind to any, note it, let it go.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(probe);
      return;
    }
    port_ = ntohs(address.sin_port);
    ::close(probe);
    const std::string accept = "127.0.0.1:" + std::to_string(port_);
    const std::string cert = dir + "pki/sunrise.tls.pem", key = dir + "pki/sunrise.tls.key.pem",
                      ca = dir + "pki/ca.pem";
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-rev",
                                     "-accept", accept,     "-cert",  cert,
                                     "-key",    key,        "-CAfile", ca,
                                     "-Verify", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it takes connections.
    for (int i = 0; pid_ > 0 && i < 100 && !ready_; ++i) {
      boost::system::error_code ec;
      auto s = TvlSocketStream::Connect("127.0.0.1", std::to_string(port_), 1s, nullptr, ec);
      if (s) {
        ready_ = true;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  ~SServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  // CPU time the server process has used so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A test PKI in a temporary folder, a listener on 127.0.0.1 answering every
// POST with a small SOAP reply, and s_server; made once, removed at exit.
struct Setup {
  std::string dir;
  TvlCertificate server, client;
  X509StorePtr trust;
  std::unique_ptr<THTTPSServerListeningThread> listener, endpointListener;
  std::unique_ptr<SServer> sserver;
  std::atomic<uint64_t> logLines{0};

  Setup() {
    std::string pattern = DefaultTempFolder() + "velora-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern + "/";
    TestPkiOptions options;
    options.variants = false;
    MakeTestPKI(dir + "pki", DefaultTestOrganisations(), options);
    LoadCertFromPFX(server, dir + "pki/sunrise.tls.p12", "test");
    LoadCertFromPFX(client, dir + "pki/harbour.tls.p12", "test");
    trust = LoadTrustStore(dir + "pki/ca.pem");
    listener = MakeListener(false);
    endpointListener = MakeListener(true);
    sserver = std::make_unique<SServer>(dir);
  }
  ~Setup() {
    sserver.reset();
    listener.reset();
    endpointListener.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  int Port(int target) const {
    return target == kListener ? listener->Port()
           : target == kSServer ? sserver->Port()
                                : endpointListener->Port();
  }

  std::unique_ptr<THTTPSServerListeningThread> MakeListener(bool endpointOptions) {
    auto l = std::make_unique<THTTPSServerListeningThread>(0);
    l->setBindAddress("127.0.0.1");
    l->setBasePath(dir);
    l->setLoggingFolder(dir + "logs");
    l->setTLSCertificate(server);
    l->setTrustedCerts(trust.get());
    l->setUseChunkedTransfer(endpointOptions);
    l->setUseCompression(endpointOptions);
    // The lines are made as for the node's log, and counted.
    l->setOnLog([this](const std::string&) { logLines.fetch_add(1); });
    l->setOnPostRequest([](const THTTPRequestParams&, std::istream&, THTTPResponseParams& resp,
                           THTTPSServerThread& session) {
      resp.ContentType = "application/soap+xml";
      session.CurrentResponseBody()
          << "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body><ok/>"
             "</env:Body></env:Envelope>";
    });
    if (!l->Start()) throw std::runtime_error("listener did not start");
    return l;
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// A 2 KB request body.
const std::string kBody = [] {
  std::string body =
      "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>";
  const std::string close = "</env:Body></env:Envelope>";
  while (body.size() + close.size() < 2048) body += "<item>clinical document text</item>";
  body += close;
  body.resize(2048, ' ');
  return body;
}();

double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double ProcessCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The server's CPU time and the wall time over one benchmark run. The ratio
// table takes, of each benchmark, the runs with the most iterations (the
// measured ones, not those that estimate the count) and of those the median.
struct Figures {
  double perSecond = 0;      // operations per wall-clock second
  double perCoreSecond = 0;  // operations per second of the server's CPU time
};
struct Run {
  int64_t iterations;
  Figures figures;
};
std::map<std::string, std::map<int, std::vector<Run>>> results;  // name -> server -> runs

Figures Median(const std::vector<Run>& runs) {
  int64_t most = 0;
  for (const Run& r : runs) most = std::max(most, r.iterations);
  std::vector<double> wall, core;
  for (const Run& r : runs) {
    if (r.iterations != most) continue;
    wall.push_back(r.figures.perSecond);
    core.push_back(r.figures.perCoreSecond);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  return {median(wall), median(core)};
}

class ServerClock {
 public:
  explicit ServerClock(int target) : target_(target) { Mark(); }
  void Finish(benchmark::State& state, const std::string& name, int64_t operations) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    const double cpu = ServerCpu() - cpu_;
    Figures f;
    f.perSecond = wall > 0 ? static_cast<double>(operations) / wall : 0;
    f.perCoreSecond = cpu > 0 ? static_cast<double>(operations) / cpu : 0;
    state.counters["per_core"] = f.perCoreSecond;
    state.counters["server_us"] = operations > 0 ? cpu * 1e6 / static_cast<double>(operations) : 0;
    results[name][target_].push_back({operations, f});
  }

 private:
  void Mark() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = ServerCpu();
  }
  // The listener: every thread of the process but this (the client's).
  double ServerCpu() {
    if (target_ == kSServer) return Shared().sserver->CpuSeconds();
    return ProcessCpu() - ThreadCpu();
  }
  int target_;
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0;
};

bool Available(benchmark::State& state, int target) {
  if (target == kSServer && !Shared().sserver->Ready()) {
    state.SkipWithError("openssl s_server did not start");
    return false;
  }
  return true;
}

SSLCtxPtr ClientContext(int version) {
  Setup& s = Shared();
  SSLCtxPtr ctx = NewTlsContext(false, &s.client);
  SSL_CTX_set1_cert_store(ctx.get(), s.trust.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  SSL_CTX_set_max_proto_version(ctx.get(), version);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT);
  return ctx;
}

// Connects and runs the handshake, offering session when given.
std::unique_ptr<TvlSocketStream> Connect(int target, SSL_CTX* ctx, SSL_SESSION* session,
                                         benchmark::State& state) {
  boost::system::error_code ec;
  auto stream = TvlSocketStream::Connect("127.0.0.1", std::to_string(Shared().Port(target)), 5s,
                                         nullptr, ec);
  if (!stream) {
    state.SkipWithError(("connect: " + ec.message()).c_str());
    return nullptr;
  }
  SSLPtr ssl(SSL_new(ctx));
  SSL_set_connect_state(ssl.get());
  if (session != nullptr) SSL_set_session(ssl.get(), session);
  stream->AttachTLS(std::move(ssl));
  stream->Handshake(ec);
  if (ec) {
    state.SkipWithError(("handshake: " + ec.message()).c_str());
    return nullptr;
  }
  return stream;
}

// One POST on an open connection; false when it failed.
bool PostOnce(TvlSocketStream& stream, boost::beast::flat_buffer& buffer) {
  http::request<http::string_body> req{http::verb::post, "/smd", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/soap+xml");
  req.body() = kBody;
  req.prepare_payload();
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return false;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  return !ec && res.result() == http::status::ok;
}

// One line to s_server -rev and its answer; false when it failed.
bool LineOnce(TvlSocketStream& stream, std::string& line, std::string& answer) {
  boost::system::error_code ec;
  boost::asio::write(stream, boost::asio::buffer(line), ec);
  if (ec) return false;
  answer.clear();
  char block[4096];
  while (answer.empty() || answer.back() != '\n') {
    std::size_t n = stream.ReadSome(block, sizeof block, ec);
    if (ec) return false;
    answer.append(block, n);
  }
  return answer.size() == line.size();
}

// Sessions the client learns of (TLS 1.2: at the handshake; TLS 1.3: tickets
// the server sends after it).
SSLSessionPtr latestSession;
bool freshSession = false;

int RememberSession(SSL*, SSL_SESSION* session) {
  latestSession.reset(session);
  freshSession = true;
  return 1;  // the reference is ours
}

// Reads what arrives after the handshake until a new session has come.
bool AwaitTicket(TvlSocketStream& stream) {
  for (int i = 0; i < 50 && !freshSession; ++i) {
    pollfd p{stream.fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
    char byte;
    SSL_read(stream.ssl(), &byte, 1);
    ERR_clear_error();
  }
  return freshSession;
}

void BM_HandshakeNewSession(benchmark::State& state) {
  const int target = static_cast<int>(state.range(0));
  const int version = static_cast<int>(state.range(1));
  if (!Available(state, target)) return;
  SSLCtxPtr ctx = ClientContext(version);
  ServerClock clock(target);
  SSL_CTX_sess_set_new_cb(ctx.get(), RememberSession);
  for (auto _ : state) {
    freshSession = false;
    auto stream = Connect(target, ctx.get(), nullptr, state);
    if (!stream) break;
    // Under TLS 1.3 the server ends its handshake after the client's; the
    // ticket it sends then says it has (closing before would cut it short).
    if (version == TLS1_3_VERSION && !AwaitTicket(*stream)) {
      state.SkipWithError("no session ticket");
      break;
    }
    stream->Close();
  }
  latestSession.reset();
  clock.Finish(state, version == TLS1_3_VERSION ? "new handshake TLS 1.3" : "new handshake TLS 1.2",
               state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_HandshakeResumedSession(benchmark::State& state) {
  const int target = static_cast<int>(state.range(0));
  const int version = static_cast<int>(state.range(1));
  if (!Available(state, target)) return;
  SSLCtxPtr ctx = ClientContext(version);
  SSL_CTX_sess_set_new_cb(ctx.get(), RememberSession);
  freshSession = false;
  {
    auto stream = Connect(target, ctx.get(), nullptr, state);
    if (!stream) return;
    if (version == TLS1_3_VERSION && !AwaitTicket(*stream)) {
      state.SkipWithError("no session ticket");
      return;
    }
    stream->Close();
  }
  int64_t resumed = 0;
  ServerClock clock(target);
  for (auto _ : state) {
    SSLSessionPtr offer(latestSession.get());
    SSL_SESSION_up_ref(offer.get());
    freshSession = false;
    auto stream = Connect(target, ctx.get(), offer.get(), state);
    if (!stream) break;
    resumed += SSL_session_reused(stream->ssl()) ? 1 : 0;
    if (version == TLS1_3_VERSION && !AwaitTicket(*stream)) {
      state.SkipWithError("no session ticket");
      break;
    }
    stream->Close();
  }
  clock.Finish(state,
               version == TLS1_3_VERSION ? "resumed handshake TLS 1.3" : "resumed handshake TLS 1.2",
               state.iterations());
  latestSession.reset();
  state.SetItemsProcessed(state.iterations());
  state.counters["resumed"] =
      benchmark::Counter(static_cast<double>(resumed) / static_cast<double>(state.iterations()));
}

// 2 KB requests on one kept-alive TLS 1.3 connection.
void BM_RequestKeptAlive(benchmark::State& state) {
  const int target = static_cast<int>(state.range(0));
  if (!Available(state, target)) return;
  SSLCtxPtr ctx = ClientContext(TLS1_3_VERSION);
  auto stream = Connect(target, ctx.get(), nullptr, state);
  if (!stream) return;
  boost::beast::flat_buffer buffer;
  std::string line = kBody + "\n", answer;
  ServerClock clock(target);
  for (auto _ : state) {
    bool ok = target == kSServer ? LineOnce(*stream, line, answer) : PostOnce(*stream, buffer);
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  clock.Finish(state, "kept-alive 2 KB request", state.iterations());
  stream->Close();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBody.size()));
}

void Targets(benchmark::internal::Benchmark* b) {
  for (int target : {kListener, kSServer})
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) b->Args({target, version});
  b->ArgNames({"server", "tls"})->UseRealTime();
}
BENCHMARK(BM_HandshakeNewSession)->Apply(Targets);
BENCHMARK(BM_HandshakeResumedSession)->Apply(Targets);
BENCHMARK(BM_RequestKeptAlive)
    ->Arg(kListener)
    ->Arg(kSServer)
    ->Arg(kEndpointListener)
    ->ArgName("server")
    ->UseRealTime();

// A whole exchange as the node makes it: a client thread, a new connection
// with a full handshake and server checks, the exchange log in memory.
void BM_ExchangeThroughClientThread(benchmark::State& state) {
  Setup& s = Shared();
  uvlCredentials credentials(true);
  credentials.SetTLSCertificateObject(std::make_shared<TvlCertificate>(s.client.Share()));
  const std::string url = "https://127.0.0.1:" + std::to_string(s.listener->Port()) + "/smd";
  for (auto _ : state) {
    TvlSecureSoapClient client;
    client.setCredentials(&credentials);
    client.setTrustX509Store(s.trust.get());
    client.setURL(url);
    bool ok = false;
    client.setOnMessageDone([&ok](std::iostream&, const std::string& outcome, bool& handled,
                                  TvlSecureSoapClient& thread) {
      ok = StartsText(outcome, "RECEIVED:");
      handled = true;
      thread.setFinishedWithThread(true);
    });
    client.PostMessage(kBody);
    client.WaitFor();
    if (!ok) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeThroughClientThread)->UseRealTime();

void PrintRatios() {
  if (results.empty()) return;
  std::printf("\nListener against openssl s_server, same run (ratio = listener / s_server)\n");
  std::printf("%-36s %11s %11s %6s   %13s %13s %6s\n", "", "listener/s", "s_server/s", "ratio",
              "listener/core", "s_server/core", "ratio");
  auto ratio = [](double x, double y) { return y > 0 ? 100 * x / y : 0.0; };
  for (const auto& [name, byServer] : results) {
    auto theirs = byServer.find(kSServer);
    const Figures b = theirs != byServer.end() ? Median(theirs->second) : Figures{};
    for (int target : {kListener, kEndpointListener}) {
      auto ours = byServer.find(target);
      if (ours == byServer.end()) continue;
      const Figures a = Median(ours->second);
      const std::string row = name + (target == kEndpointListener ? ", chunked" : "");
      std::printf("%-36s %11.0f %11.0f %5.0f%%   %13.0f %13.0f %5.0f%%\n", row.c_str(), a.perSecond,
                  b.perSecond, ratio(a.perSecond, b.perSecond), a.perCoreSecond, b.perCoreSecond,
                  ratio(a.perCoreSecond, b.perCoreSecond));
    }
  }
  std::printf(
      "(per core: operations per second of the server's own CPU time; \"chunked\": the\n"
      " listener with the receiving endpoint's response options; medians of the repetitions)\n");
}

}  // namespace
}  // namespace velora

int main(int argc, char** argv) {
  // On a shared machine one run says little: unless told otherwise, three
  // repetitions of each benchmark, interleaved in random order, so that the
  // listener and s_server meet the same disturbances.
  // Each repetition runs for a third of the minimum time.
  std::vector<char*> args(argv, argv + argc);
  std::string defaults[] = {"--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
                            "--benchmark_min_time=3"};
  for (std::string& option : defaults) {
    const std::string name = option.substr(0, option.find('='));
    bool given = false;
    for (int i = 1; i < argc; ++i) given |= std::string_view(argv[i]).starts_with(name);
    if (!given) args.push_back(option.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  velora::PrintRatios();
  benchmark::Shutdown();
  return 0;
}
