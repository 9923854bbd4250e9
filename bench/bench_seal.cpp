// Sealing and opening payloads of 10 KB, 1 MB and 20 MB (sign + encrypt,
// decrypt + verify + deliver), and the memory an opening of 20 MB needs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/common.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "soap/payload.h"

namespace velora {
namespace {

struct Fixture {
  TvlCertificate sign, enc;
  X509StorePtr trust;
  std::string dir;

  Fixture() {
    char pattern[] = "/tmp/velora-bench-XXXXXX";
    dir = std::string(::mkdtemp(pattern)) + "/";
    MakeTestPKI(dir, DefaultTestOrganisations());
    LoadCertFromPFX(sign, dir + "sunrise.sign.p12", "test");
    LoadCertFromPFX(enc, dir + "harbour.enc.p12", "test");
    trust.reset(X509_STORE_new());
    for (auto& cert : CertificatesFromPEM(ReadFileBytes(dir + "ca.pem"))) X509_STORE_add_cert(trust.get(), cert.get());
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Keys() {
  static Fixture fixture;
  return fixture;
}

// Binary content (a PDF-like payload): carried as Base64.
std::string Payload(size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 random(42);
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string Seal(const std::string& payload) {
  std::istringstream in(payload);
  return "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" +
         getEncryptedPayloadMessage(in, Keys().sign.cert.get(), Keys().sign.key.get(), Keys().enc.cert.get()) +
         "</env:Body></env:Envelope>";
}

std::string Unseal(const std::string& message) {
  std::ostringstream out;
  getDecryptedPayload(message, Keys().enc.cert.get(), Keys().enc.key.get(), Keys().trust.get(), out);
  return out.str();
}

void BM_Seal(benchmark::State& state) {
  Keys();
  const std::string payload = Payload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(payload);
    benchmark::DoNotOptimize(
        getEncryptedPayloadMessage(in, Keys().sign.cert.get(), Keys().sign.key.get(), Keys().enc.cert.get()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Unseal(benchmark::State& state) {
  const std::string payload = Payload(static_cast<size_t>(state.range(0)));
  const std::string message = Seal(payload);
  if (Unseal(message) != payload) state.SkipWithError("the payload did not come back");
  for (auto _ : state) benchmark::DoNotOptimize(Unseal(message));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

long CurrentRssKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Opens a sealed 20 MB payload in a child process and reports how far the
// child's resident memory rose above what it held before opening.
void BM_UnsealPeakMemory(benchmark::State& state) {
  const std::string message = Seal(Payload(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      const long before = CurrentRssKiB();
      const size_t size = Unseal(message).size();
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      long result[2] = {usage.ru_maxrss - before, static_cast<long>(size)};
      if (::write(pipe[1], result, sizeof result) != static_cast<ssize_t>(sizeof result)) ::_exit(1);
      ::_exit(0);
    }
    ::close(pipe[1]);
    long result[2] = {0, 0};
    const bool read = ::read(pipe[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || result[1] != state.range(0)) {
      state.SkipWithError("the child could not open the payload");
      return;
    }
    state.counters["peak_extra_MiB"] = static_cast<double>(result[0]) / 1024.0;
    state.counters["sealed_MiB"] = static_cast<double>(message.size()) / (1024.0 * 1024.0);
  }
}

BENCHMARK(BM_Seal)->Arg(10 << 10)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unseal)->Arg(10 << 10)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsealPeakMemory)->Arg(20 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
