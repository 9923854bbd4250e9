// The whole node at its default settings: two `velora run` processes on
// loopback, harbour (a practice) sending HL7 results to sunrise (a
// laboratory's partner) over real mutual TLS, each in its own start folder
// made with the test PKI. Nothing in velora.settings but the permission to
// post to loopback addresses.
//
// Reports, in one run:
//  - latency at rest: single documents dropped one at a time into harbour's
//    outbound folder, the time until sunrise has delivered each (p50, p99)
//    and until harbour has the transport response on its sent copy (p50);
//  - throughput: 500 documents of 100 KiB dropped at once, documents per
//    minute from the drop to the last one delivered, and to the last sent
//    copy stamped;
//  - CPU per document across both processes during the burst, against the
//    floor of one exchange measured here: sealing and opening the document
//    and the two signed SOAP messages' RSA operations (sign and verify each).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "app/installdata.h"
#include "client/mailbox.h"
#include "client/sentstore.h"
#include "client/setup.h"
#include "common/common.h"
#include "identity/profile.h"
#include "pki/certinfo.h"
#include "pki/ossl.h"
#include "pki/testpki.h"
#include "soap/payload.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// VELORA_DRAIN_DOCUMENTS sets another burst size, and VELORA_DRAIN_SETTINGS
// lines added to both nodes' velora.settings (CR LF each), for profiling; the
// figures of record come without either.
const int kDocuments = [] {
  // A value that is unset, zero, negative or not a number leaves the burst at 500 documents; "50"
  // gives 50.
  const char* n = std::getenv("VELORA_DRAIN_DOCUMENTS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 500;
}();
constexpr size_t kDocumentBytes = 100 * 1024;
// Any VELORA_DRAIN_DOCUMENTS at all, even one that falls back to 500, cuts the at-rest documents
// from 20 to 2.
const int kAtRest = std::getenv("VELORA_DRAIN_DOCUMENTS") != nullptr ? 2 : 20;  // single documents for the latency figures
const std::string kCategory = "http://ns.electronichealth.net.au/smd/sc/HL7v2.3.1~AS4700.2-2006~ORU_R01";

// Setup steps report failure by throwing, so a broken step ends the run instead of measuring a
// node that is not configured.
void Require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("bench step failed: " + what);
}

// Binds to port 0 on loopback so the kernel picks a free port, reads that port back, and releases
// it for a node to bind later.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A laboratory result of about `bytes`: header, patient, order and numeric
// and text observations, as a laboratory's system writes them.
std::string Result(int id, size_t bytes) {
  // Seeded by the id, so the same id always yields the same document; the negative ids of the
  // at-rest documents wrap to large unsigned seeds.
  std::mt19937 random(static_cast<unsigned>(id));
  static const char* kTests[] = {"HB^Haemoglobin", "WCC^White cells", "PLT^Platelets", "NA^Sodium",
                                 "K^Potassium",    "CREAT^Creatinine", "ALT^ALT",      "TSH^TSH"};
  static const char* kWords[] = {"specimen", "received", "haemolysed", "within", "reference", "interval",
                                 "repeat",   "advised",  "clinical",   "notes",  "fasting",   "morning"};
  std::ostringstream out;
  out << "MSH|^~\\&|SUNRISE|SUNRISE PATHOLOGY|HARBOUR|HARBOUR MEDICAL|20261214090000||ORU^R01|M" << id
      << "|P|2.3.1\rPID|1||" << 100000 + id << "^^^HARBOUR^MR||CITIZEN^JOHN||19700101|M|||1 MAIN ST^^SYDNEY^NSW^2000\r"
      << "OBR|1|" << id << "|L" << id << "|FBC^Full blood count|||20261214080000|||||||||GP^DOCTOR||||||20261214090000|||F\r";
  int n = 0;
  // Segments are added until the text reaches `bytes`, so a result is at least that long and
  // overshoots by at most one segment.
  while (static_cast<size_t>(out.tellp()) < bytes) {
    ++n;
    // Every fourth observation is a text comment and the rest are numeric: n = 1, 2, 3 are
    // numeric, n = 4 is text.
    if (n % 4 != 0) {
      // The numeric value falls between 50 and 199.
      out << "OBX|" << n << "|NM|" << kTests[random() % 8] << "||" << 50 + random() % 150 << "|g/L|130-180||||F\r";
    } else {
      out << "OBX|" << n << "|TX|COMMENT^Comment||";
      for (int w = 0; w < 12; ++w) out << kWords[random() % 12] << ' ';
      out << "||||||F\r";
    }
  }
  return out.str();
}

// A start folder of its own for one node, removed afterwards.
struct Folder {
  // mkdtemp replaces the XXXXXX in place; the trailing slash lets callers append file names
  // directly.
  Folder() {
    std::string pattern = DefaultTempFolder() + "velora-drain-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path = pattern + "/";
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

// CPU time (user and system, every thread) a process has used, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // The process name in parentheses may contain spaces, so parsing starts after the last ')' and
  // its following space, at field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // i is the stat field number; fields 14 and 15 are user and system time in clock ticks.
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class TwoNodes {
 public:
  // Makes the PKI, builds both start folders, adds sunrise as harbour's recipient, then starts
  // harbour and sunrise in that order.
  TwoNodes() {
    const std::string pki = pki_.path;
    TestPkiOptions options;
    options.variants = false;
    MakeTestPKI(pki, DefaultTestOrganisations(), options);
    struct Side {
      Folder* home;
      const char* name;
      const char* hpio;
      const char* organisation;
      int port;
    };
    // Both ports are chosen before any folder is written, because harbour's recipient entry needs
    // sunrise's URL.
    const Side sides[2] = {{&harbourHome_, "harbour", "8003629900000015", "Harbour Medical Practice", FreeLoopbackPort()},
                           {&sunriseHome_, "sunrise", "8003621234567892", "Sunrise Pathology", FreeLoopbackPort()}};
    for (const Side& side : sides) {
      const std::string home = side.home->path;
      ::setenv("VELORA_HOME", home.c_str(), 1);
      InstallDefaultData(home);
      const std::string url = "https://127.0.0.1:" + std::to_string(side.port) + "/smd";
      TProfileSetup setup;
      setup.home = home;
      setup.name = side.name;
      setup.hpio = side.hpio;
      setup.organisation = side.organisation;
      setup.mailbox = std::string("desk@") + side.name + ".example";
      setup.signP12 = pki + side.name + ".sign.p12";
      setup.encP12 = pki + side.name + ".enc.p12";
      setup.tlsP12 = pki + side.name + ".tls.p12";
      setup.password = "test";
      setup.url = url;
      CreateProfile(setup);
      tlegacyVeloraProfile profile(home, side.name, false);
      profile.SetSenderTransportURL(url);
      profile.SetReceiverEndpointURL(url);
      AddTrust(pki + "ca.pem");
      // One endpoint per node, on its chosen port and bound to loopback only.
      std::ofstream(home + "velora.servers") << "Name=" << side.name << " endpoint\nPort=" << side.port
                                              << "\nProfileName=" << side.name << "\nBindAddress=127.0.0.1\n";
      // The extra settings from VELORA_DRAIN_SETTINGS are appended verbatim, so they must bring
      // their own CR LF line ends.
      std::ofstream(home + "velora.settings") << "AllowPrivateEndpoints=1\r\n" << (std::getenv("VELORA_DRAIN_SETTINGS") ? std::getenv("VELORA_DRAIN_SETTINGS") : "");
    }
    ::setenv("VELORA_HOME", harbourHome_.path.c_str(), 1);
    TRecipientSetup r;
    r.home = harbourHome_.path;
    r.profile = "harbour";
    r.mailbox = "lab@sunrise.example";
    r.hpio = "8003621234567892";
    r.signCert = pki + "sunrise.sign.pem";
    r.encCert = pki + "sunrise.enc.pem";
    r.url = "https://127.0.0.1:" + std::to_string(sides[1].port) + "/smd";
    // The recipient is set up for the HL7 result category only.
    r.categories = {kCategory};
    AddRecipient(r);
    // Both watched folders are resolved once here, before the nodes start, and reused by Drop and
    // Delivered.
    harbourOutbound_ = OutboundFolder(tlegacyVeloraProfile(harbourHome_.path, "harbour", true));
    sunriseDelivered_ =
        IncludeTrailingPathDelimiter(tlegacyVeloraProfile(sunriseHome_.path, "sunrise", true).HealthMessageFolder());
    harbour_ = Start(harbourHome_.path);
    sunrise_ = Start(sunriseHome_.path);
  }

  ~TwoNodes() {
    // Runs in the destructor body, so both processes are stopped before the Folder members delete
    // their folders.
    for (pid_t pid : {harbour_, sunrise_}) Stop(pid);
  }

  pid_t harbour() const { return harbour_; }
  pid_t sunrise() const { return sunrise_; }

  // Writes each document as an application does: created, written, closed.
  void Drop(const std::vector<std::string>& documents) {
    for (const std::string& document : documents) {
      // The running counter keeps every file name distinct across the at-rest documents and the
      // burst; the first is result1.
      const std::string path = harbourOutbound_ + "lab@sunrise.example_result" + std::to_string(++dropped_) + ".hl7";
      std::ofstream(path, std::ios::binary) << document;
    }
  }

  // A delivery is one queue file in sunrise's health message folder.
  size_t Delivered() const { return ListQueueFiles(sunriseDelivered_).size(); }

  // Sent copies that carry the receiver's transport response.
  size_t Stamped() const {
    ::setenv("VELORA_HOME", harbourHome_.path.c_str(), 1);
    size_t n = 0;
    for (const TSentMessageInfo& info : ListSentMessages(tlegacyVeloraProfile(harbourHome_.path, "harbour", true), true)) {
      // A copy counts only when its deliveredClass is exactly "Success".
      n += info.deliveredClass == "Success" ? 1 : 0;
    }
    return n;
  }

 private:
  // The child sends stdout and stderr to run.out and execs `velora run`, exiting with 127 if exec
  // fails; the parent polls run.out every 20 ms, for up to 30 s, until it holds "Running;".
  pid_t Start(const std::string& home) {
    const std::string output = home + "run.out";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> all = {std::string(VELORA_BINARY_DIR) + "/src/app/velora", "run", "--home", home,
                                      "--log", home + "run.log"};
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Require(pid > 0, "fork");
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until) {
      std::ifstream in(output);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Running;") != std::string::npos) return pid;
      int status = 0;
      // waitpid with WNOHANG returns 0 while the child runs; any other value means it ended or
      // cannot be waited for, and the error carries its output.
      Require(::waitpid(pid, &status, WNOHANG) == 0, "velora run in " + home + " ended: " + text);
      std::this_thread::sleep_for(20ms);
    }
    Stop(pid);
    throw std::runtime_error("velora run in " + home + " did not start");
  }

  // SIGTERM first, then up to 200 checks 50 ms apart (about 10 s) before SIGKILL.
  static void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // pki_ is declared first, so it is made before the node folders and removed after them.
  Folder pki_, harbourHome_, sunriseHome_;
  std::string harbourOutbound_, sunriseDelivered_;
  pid_t harbour_ = 0, sunrise_ = 0;
  int dropped_ = 0;
};

// Takes the value at the rounded index p × (n − 1): with 20 values, p = 0.99 gives 19.31, rounded
// to 19, the largest, and p = 0.5 gives 10, the eleventh.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
  return values[i];
}

// Seconds of CPU for the floor of one exchange of `document`: sealing and
// opening it, and signing and verifying two SOAP messages' signatures.
double FloorSeconds(const std::string& document) {
  // Uses a PKI of its own in a temporary folder, made with the default options, and reports the
  // fastest of 20 rounds so that disturbances of the machine drop out.
  Folder dir;
  MakeTestPKI(dir.path, DefaultTestOrganisations());
  TvlCertificate sign, enc;
  LoadCertFromPFX(sign, dir.path + "harbour.sign.p12", "test");
  LoadCertFromPFX(enc, dir.path + "sunrise.enc.p12", "test");
  X509StorePtr trust(X509_STORE_new());
  for (auto& cert : CertificatesFromPEM(ReadFileBytes(dir.path + "ca.pem"))) X509_STORE_add_cert(trust.get(), cert.get());
  constexpr int kRounds = 20;
  double best = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const auto started = Clock::now();
    std::istringstream in(document);
    const std::string sealed = getEncryptedPayloadMessage(in, sign.cert.get(), sign.key.get(), enc.cert.get());
    std::ostringstream out;
    getDecryptedPayload(sealed, enc.cert.get(), enc.key.get(), trust.get(), out);
    Require(!out.str().empty(), "opening (floor)");
    for (int message = 0; message < 2; ++message) {
      // Each signature is over a fixed 32-byte digest, the length of SHA-256, so the round times
      // the RSA sign and verify and hashes nothing.
      unsigned char digest[32] = {};
      // 512 bytes holds a signature of up to 4096 bits; size goes in as the buffer length and
      // comes back as the signature length.
      unsigned char signature[512];
      size_t size = sizeof signature;
      EVPPKeyCtxPtr s(EVP_PKEY_CTX_new(sign.key.get(), nullptr));
      Require(EVP_PKEY_sign_init(s.get()) == 1 && EVP_PKEY_CTX_set_signature_md(s.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_sign(s.get(), signature, &size, digest, sizeof digest) == 1,
              "RSA sign (floor)");
      EVPPKeyCtxPtr v(EVP_PKEY_CTX_new(X509_get0_pubkey(sign.cert.get()), nullptr));
      Require(EVP_PKEY_verify_init(v.get()) == 1 && EVP_PKEY_CTX_set_signature_md(v.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(v.get(), signature, size, digest, sizeof digest) == 1,
              "RSA verify (floor)");
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - started).count());
  }
  return best;
}

// done is checked before each sleep, so it runs at least once even with a zero limit; false comes
// only once the limit has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit, std::chrono::milliseconds poll) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Each iteration starts two new nodes from empty folders, and the registration asks for exactly
// one iteration.
void BM_NodeDrain(benchmark::State& state) {
  for (auto _ : state) {
    TwoNodes nodes;
    // Latency at rest: one document at a time, the nodes idle in between.
    std::vector<double> delivered, answered;
    for (int i = 0; i < kAtRest; ++i) {
      // Counts are taken first, so each at-rest document is detected by the count rising past
      // them.
      const size_t before = nodes.Delivered();
      const size_t stampedBefore = nodes.Stamped();
      const auto dropped = Clock::now();
      // The ids −1, −2, … keep the at-rest documents apart from the burst's ids 0 to kDocuments −
      // 1.
      nodes.Drop({Result(-1 - i, kDocumentBytes)});
      if (!WaitFor([&] { return nodes.Delivered() > before; }, 120s, 2ms)) {
        state.SkipWithError("a single document was not delivered within 120 s");
        return;
      }
      delivered.push_back(std::chrono::duration<double>(Clock::now() - dropped).count());
      if (!WaitFor([&] { return nodes.Stamped() > stampedBefore; }, 120s, 5ms)) {
        state.SkipWithError("no transport response within 120 s");
        return;
      }
      answered.push_back(std::chrono::duration<double>(Clock::now() - dropped).count());
      // The pause lets the nodes go idle before the next single document.
      std::this_thread::sleep_for(200ms);
    }

    // The burst.
    std::vector<std::string> burst;
    // The whole burst is generated before the clock starts, so the drain time excludes making the
    // documents.
    for (int i = 0; i < kDocuments; ++i) burst.push_back(Result(i, kDocumentBytes));
    const size_t deliveredBefore = nodes.Delivered();
    const size_t stampedBefore = nodes.Stamped();
    const double cpuBefore = CpuSeconds(nodes.harbour()) + CpuSeconds(nodes.sunrise());
    const auto started = Clock::now();
    nodes.Drop(burst);
    const bool drained =
        WaitFor([&] { return nodes.Delivered() >= deliveredBefore + kDocuments; }, 900s, 20ms);
    const double toDelivered = std::chrono::duration<double>(Clock::now() - started).count();
    // Stamping is waited for only once the burst has drained, and toStamped counts from the same
    // drop as toDelivered.
    const bool stamped = drained && WaitFor([&] { return nodes.Stamped() >= stampedBefore + kDocuments; }, 300s, 100ms);
    const double toStamped = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = CpuSeconds(nodes.harbour()) + CpuSeconds(nodes.sunrise()) - cpuBefore;
    // The manual iteration time is the drain time alone: documents per minute, not the stamping or
    // the floor.
    state.SetIterationTime(toDelivered);
    if (!drained || !stamped) {
      state.SkipWithError(drained ? "not every sent copy was stamped" : "the burst did not drain within 900 s");
      return;
    }
    // The floor is measured only after the burst, on the same content as the burst's first
    // document.
    const double floor = FloorSeconds(Result(0, kDocumentBytes));
    state.counters["documents_per_minute"] = kDocuments * 60.0 / toDelivered;
    state.counters["documents_per_minute_to_stamped"] = kDocuments * 60.0 / toStamped;
    state.counters["latency_p50_s"] = Percentile(delivered, 0.5);
    state.counters["latency_p99_s"] = Percentile(delivered, 0.99);
    state.counters["transport_response_p50_s"] = Percentile(answered, 0.5);
    state.counters["cpu_ms_per_document"] = cpu * 1000.0 / kDocuments;
    state.counters["floor_ms_per_document"] = floor * 1000.0;
    // For example, 100 s of CPU over 500 documents is 200 ms each; against a 20 ms floor the ratio
    // is 10.
    state.counters["cpu_vs_floor"] = cpu / kDocuments / floor;
  }
}
BENCHMARK(BM_NodeDrain)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velora
