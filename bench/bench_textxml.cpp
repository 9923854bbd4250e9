// The text scanner on whole SOAP messages of 1 MB and 20 MB: the hot paths
// every message goes through (cutting the body or a header element out,
// flattening it to lines, finding and replacing the payload placeholder).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "xml/textxml.h"

namespace {

constexpr const char* kSoap = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kSmd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";

// A deliver request of about `megabytes` MB: a header, metadata with many
// route records, and a large base64 cipher value as the bulk of the payload.
const std::string& Message(int megabytes) {
  // Messages are cached by size, so the 20 MB text is built once and shared by every benchmark
  // that uses that size; built text is never empty, so empty means not yet built.
  static std::map<int, std::string> cache;
  std::string& text = cache[megabytes];
  if (!text.empty()) return text;
  // For example, 20 gives a target of 20971520 bytes.
  const size_t target = static_cast<size_t>(megabytes) * 1024 * 1024;
  text = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><soap:Envelope xmlns:soap=\"") +
         kSoap +
         "\" xmlns:wsa=\"http://www.w3.org/2005/08/addressing\"><soap:Header>"
         "<wsa:Action>http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/"
         "TLS/2010/SealedMessageDeliveryInterface/deliverRequest</wsa:Action>"
         "<wsa:MessageID>urn:uuid:0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0</wsa:MessageID>"
         "</soap:Header><soap:Body><smd:deliver xmlns:smd=\"";
  text += kSmd;
  text +=
      "\"><smd:message><metadata><creationTime>2024-05-01T10:00:00.000Z</creationTime>"
      "<invocationId>urn:uuid:11111111-2222-3333-4444-555555555555</invocationId>"
      "<serviceCategory>http://ns.electronichealth.net.au/smd/cat/pathology</serviceCategory>";
  // About a tenth of the message is structure, the rest is payload.
  const std::string route =
      "<routeRecord><sendIntent>true</sendIntent><interaction><target>urn:x</target>"
      "<serviceCategory>cat</serviceCategory><serviceEndpoint>https://host.example:21443/smd"
      "</serviceEndpoint><certRef><useQualifier>S</useQualifier></certRef></interaction>"
      "</routeRecord>";
  while (text.size() < target / 10) text += route;
  text +=
      "</metadata><ep:encryptedPayload xmlns:ep=\"urn:ep\"><ep:keys/>"
      "<ep:encryptedPayloadData><xenc:CipherValue xmlns:xenc=\"urn:xenc\">";
  // The Base64 chunk is repeated until the text is within 200 bytes of the target, leaving room
  // for the closing tags, so the final size is close to, but not exactly, the target.
  const std::string base64 =
      "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk+/w==";
  while (text.size() < target - 200) text += base64;
  text +=
      "</xenc:CipherValue></ep:encryptedPayloadData></ep:encryptedPayload></smd:message>"
      "</smd:deliver></soap:Body></soap:Envelope>";
  return text;
}

// Each benchmark runs with the 1 MB and 20 MB messages and reports in milliseconds.
void SizeArgs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);
}

void BM_ParseNodeBody(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  // Cuts the SOAP Body element out of the whole message, the body being nearly all of the text.
  for (auto _ : state) benchmark::DoNotOptimize(velora::TextParseNode("Body", kSoap, text));
  // Counting the bytes of the whole message per iteration lets the result be read as bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNodeBody)->Apply(SizeArgs);

void BM_ParseNodeAbsent(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  // Looks for an element that the message does not contain, so the scan covers the whole text
  // before it gives up.
  for (auto _ : state) benchmark::DoNotOptimize(velora::TextParseNode("status", kSmd, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNodeAbsent)->Apply(SizeArgs);

void BM_ParseValuesAllOptions(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  // The same flattening to values, once with every option of kTvoAll and once with none, to show
  // what the options cost.
  for (auto _ : state) benchmark::DoNotOptimize(velora::TextParseValues(text, velora::kTvoAll));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValuesAllOptions)->Apply(SizeArgs);

void BM_ParseValuesNoOptions(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(velora::TextParseValues(text, 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValuesNoOptions)->Apply(SizeArgs);

void BM_ReplacePayload(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Replaces the bulky ep:encryptedPayload element with an empty one, the payload placeholder
    // step.
    benchmark::DoNotOptimize(
        velora::Replacenode(text, "ep:encryptedPayload", "<ep:encryptedPayload/>"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplacePayload)->Apply(SizeArgs);

void BM_IsTextXmlAndPrefix(benchmark::State& state) {
  const std::string& text = Message(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(velora::isEscapedXML(text));
    benchmark::DoNotOptimize(velora::findNamespacePrefix(text, "urn:absent"));
  }
  // Two whole-text scans run per iteration, so twice the message size is counted.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}
BENCHMARK(BM_IsTextXmlAndPrefix)->Apply(SizeArgs);

}  // namespace
