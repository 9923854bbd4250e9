// Cost of judging one request at the endpoint: validation of unsigned and
// signed deliver requests of growing size (one parse, one signature
// verification), and the building of one standard-error fault.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/common.h"
#include "pki/certinfo.h"
#include "pki/testpki.h"
#include "security/security.h"
#include "soap/faults.h"
#include "soap/templates.h"
#include "soap/validation.h"

namespace velora {
namespace {

// kDeliver is both the section name in the interfaces file and the wsa:Action of every request
// built below.
const std::string kSmd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
const std::string kDeliver = kSmd + "/SealedMessageDelivery/deliverRequest";
const std::string kWsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

// A signer, its trust store and an interfaces file in a temporary folder; made
// once, removed at exit.
struct Setup {
  std::string dir;
  TvlCertificate signer;
  X509StorePtr trust;
  std::unique_ptr<TSOAPMessageInterface> interfaces;

  Setup() {
    // mkdtemp fills in the XXXXXX in place through data(), so dir is taken from pattern only after
    // the call.
    std::string pattern = DefaultTempFolder() + "velora-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern + "/";
    MakeTestPKI(dir, DefaultTestOrganisations());
    LoadCertFromPFX(signer, dir + "sunrise.sign.p12", "test");
    trust.reset(X509_STORE_new());
    for (X509Ptr& ca : CertificatesFromPEM(ReadFileBytes(dir + "ca.pem"))) X509_STORE_add_cert(trust.get(), ca.get());
    // The interfaces file marks the deliver action as supported with message number 0101, which
    // each validation benchmark expects to get back in message.
    WriteFileAtomic(dir + "smd.interfaces.conf", "[" + kDeliver + "]\r\nsupported=1\r\nmessagenumber=0101\r\n");
    interfaces = std::make_unique<TSOAPMessageInterface>(dir + "smd.interfaces.conf");
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A deliver request whose body carries payloadBytes of Base64-like text.
  std::string Request(size_t payloadBytes, bool sign) const {
    // Each request gets a new MessageID from getUniqueIdentifier and an empty wsse:Security header
    // for the signature to go into.
    const std::string envelope =
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"><env:Header><wsa:Action>" + kDeliver +
        "</wsa:Action><wsa:MessageID>urn:uuid:" + getUniqueIdentifier() +
        "</wsa:MessageID><wsa:To>https://harbour.example/smd</wsa:To><wsse:Security xmlns:wsse=\"" + kWsse +
        "\"/></env:Header><env:Body><smd:deliver xmlns:smd=\"" + kSmd + "\"><smd:message>" +
        std::string(payloadBytes, 'Q') + "</smd:message></smd:deliver></env:Body></env:Envelope>";
    if (!sign) return envelope;
    // Signs two elements, each named as "local-name namespace": the Security header and the SOAP
    // body.
    return SignXML(envelope, signer.cert.get(), signer.key.get(),
                   {"Security " + kWsse, "Body http://www.w3.org/2003/05/soap-envelope"});
  }
};

// One Setup is shared by every benchmark, built on first use and destroyed at exit.
const Setup& Shared() {
  static const Setup setup;
  return setup;
}

void BM_ValidateUnsigned(benchmark::State& state) {
  const std::string request = Shared().Request(static_cast<size_t>(state.range(0)), false);
  std::string message;
  // Only the validation is timed; the request is built once, before the loop.
  for (auto _ : state) {
    std::string result = ValidateSoapRequest(request, "/smd", message, false, true,
                                             Shared().interfaces.get(), nullptr);
    benchmark::DoNotOptimize(result);
  }
  // message holds what the last validation left in it; anything other than 0101 marks the run as
  // failed instead of reporting a time.
  if (message != "0101") state.SkipWithError("request not accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}
// Each case runs with 1 KiB and 1 MiB of body text.
BENCHMARK(BM_ValidateUnsigned)->Arg(1 << 10)->Arg(1 << 20);

void BM_ValidateSigned(benchmark::State& state) {
  const std::string request = Shared().Request(static_cast<size_t>(state.range(0)), true);
  std::string message;
  for (auto _ : state) {
    // Here validation also checks the signature against the shared trust store, on the "/WSS"
    // path.
    std::string result = ValidateSoapRequest(request, "/WSS", message, true, true,
                                             Shared().interfaces.get(), Shared().trust.get());
    benchmark::DoNotOptimize(result);
  }
  if (message != "0101") state.SkipWithError("signed request not accepted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_ValidateSigned)->Arg(1 << 10)->Arg(1 << 20);

// The cost of building one fault text, with no request parsing.
void BM_StandardErrorFault(benchmark::State& state) {
  for (auto _ : state) {
    std::string fault = ReturnTextFault(sfcSender, badlyFormedMsg, "routeRecord missing Response Endpoint",
                                        "serviceEndpoint");
    benchmark::DoNotOptimize(fault);
  }
}
BENCHMARK(BM_StandardErrorFault);

}  // namespace
}  // namespace velora
