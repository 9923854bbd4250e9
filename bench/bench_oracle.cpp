// Opening a 10 MB sealed payload whose wrapped key was replaced by an RSA
// block that is not PKCS#1 v1.5 conforming, that is conforming and holds 16
// bytes, or that is conforming and holds 32 bytes (a key, but not the one the
// data was encrypted with). All three must take the same time within noise:
// otherwise the time of a reply tells a sender whether a block it made was
// conforming. The last benchmark runs the three interleaved and reports each
// one's mean time and the ratio of the slowest to the fastest.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "common/common.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "soap/payload.h"

namespace velora {
namespace {

enum Block { kNonConforming, kConforming16, kConforming32, kBlockCount };
constexpr std::array<const char*, kBlockCount> kBlockNames = {"non-conforming", "conforming, 16 bytes",
                                                              "conforming, 32 bytes"};

struct Fixture {
  TvlCertificate sign, enc;
  X509StorePtr trust;
  std::string dir;
  std::array<std::string, kBlockCount> messages;

  Fixture() {
    char pattern[] = "/tmp/velora-bench-XXXXXX";
    dir = std::string(::mkdtemp(pattern)) + "/";
    MakeTestPKI(dir, DefaultTestOrganisations());
    LoadCertFromPFX(sign, dir + "sunrise.sign.p12", "test");
    LoadCertFromPFX(enc, dir + "harbour.enc.p12", "test");
    trust.reset(X509_STORE_new());
    for (auto& cert : CertificatesFromPEM(ReadFileBytes(dir + "ca.pem"))) X509_STORE_add_cert(trust.get(), cert.get());

    std::string payload(10 * 1024 * 1024, '\0');
    std::mt19937 random(42);
    for (auto& b : payload) b = static_cast<char>(random() & 0xFF);
    std::istringstream in(payload);
    const std::string sealed = "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>" +
                               getEncryptedPayloadMessage(in, sign.cert.get(), sign.key.get(), enc.cert.get()) +
                               "</env:Body></env:Envelope>";
    for (int block = 0; block < kBlockCount; ++block) messages[block] = WithWrappedKey(sealed, Wrapped(block));
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // An RSA block of the given kind for harbour's public key.
  std::string Wrapped(int block) const {
    EVP_PKEY* publicKey = X509_get0_pubkey(enc.cert.get());
    EVPPKeyCtxPtr ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    std::string input;
    if (block == kNonConforming) {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
      input.assign(static_cast<size_t>(EVP_PKEY_get_size(publicKey)), '\x5a');
      input[0] = 0;
      input[1] = 1;
    } else {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
      input.assign(block == kConforming16 ? 16 : 32, '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(input.data()), static_cast<int>(input.size()));
    }
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(publicKey));
    std::string out(size, '\0');
    EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size());
    out.resize(size);
    return out;
  }

  static std::string WithWrappedKey(std::string message, const std::string& wrapped) {
    const std::string open = "<xenc:CipherValue>";
    const size_t at = message.find(open, message.find("<xenc:EncryptedKey")) + open.size();
    const size_t end = message.find("</xenc:CipherValue>", at);
    message.replace(at, end - at, Base64Encode(wrapped));
    return message;
  }

  std::string Open(int block) const {
    std::ostringstream out;
    return getDecryptedPayload(messages[block], enc.cert.get(), enc.key.get(), trust.get(), out);
  }
};

Fixture& Keys() {
  static Fixture fixture;
  return fixture;
}

void BM_OpenWithRsaBlock(benchmark::State& state) {
  const int block = static_cast<int>(state.range(0));
  state.SetLabel(kBlockNames[block]);
  const std::string reply = Keys().Open(block);
  if (reply.find("DECRYPTERROR=Decryption failed. Bad key or data is corrupted.") == std::string::npos) {
    state.SkipWithError("the opener did not refuse the payload");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(Keys().Open(block));
}
BENCHMARK(BM_OpenWithRsaBlock)->Arg(kNonConforming)->Arg(kConforming16)->Arg(kConforming32)
    ->Unit(benchmark::kMillisecond);

// The three interleaved, so drifts of the machine hit all of them alike;
// wall-clock means per block and the ratio of the slowest to the fastest.
void BM_OracleRatio(benchmark::State& state) {
  std::array<double, kBlockCount> total{};
  std::array<std::string, kBlockCount> replies;
  int rounds = 0;
  Keys();  // made before any timing
  for (auto _ : state) {
    // Each round starts with another block, so no block is always first.
    for (int step = 0; step < kBlockCount; ++step) {
      const int block = (step + rounds) % kBlockCount;
      const auto start = std::chrono::steady_clock::now();
      replies[block] = Keys().Open(block);
      total[block] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    ++rounds;
  }
  if (replies[0] != replies[1] || replies[1] != replies[2]) state.SkipWithError("the replies differ");
  const double fastest = *std::min_element(total.begin(), total.end());
  const double slowest = *std::max_element(total.begin(), total.end());
  for (int block = 0; block < kBlockCount; ++block) {
    state.counters[std::string(kBlockNames[block]) + " ms"] = total[block] / rounds;
    std::printf("%-22s %8.1f ms\n", kBlockNames[block], total[block] / rounds);
  }
  state.counters["slowest/fastest"] = slowest / fastest;
  std::printf("slowest/fastest        %8.3f\n", slowest / fastest);
}
BENCHMARK(BM_OracleRatio)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
