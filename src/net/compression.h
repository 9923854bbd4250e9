// HTTP content codings of responses: gzip (RFC 1952) and deflate (the zlib
// format, RFC 1950, which HTTP/1.1 calls "deflate"), made with zlib.
// Stateless functions and a per-response encoder; any thread.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace velora {

enum TSBHTTPCompressionAlg { hcaGZip, hcaDeflate };

// Block size of compression and of sending bodies.
inline constexpr std::size_t kHTTPBlockSize = 102400;

// Encodes one body incrementally. Throws std::runtime_error when zlib fails.
class THTTPContentEncoder {
 public:
  THTTPContentEncoder(TSBHTTPCompressionAlg alg, int level);
  ~THTTPContentEncoder();
  THTTPContentEncoder(const THTTPContentEncoder&) = delete;
  THTTPContentEncoder& operator=(const THTTPContentEncoder&) = delete;

  // Encoded bytes for the next piece of the body (may be empty).
  std::string Update(std::string_view data);
  // The remaining encoded bytes; the encoder is finished afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads Input from its current position in blocks of kHTTPBlockSize until a
// read gives nothing, and writes the encoded body to Output.
void CompressStream(std::istream& Input, std::ostream& Output, TSBHTTPCompressionAlg CompAlg,
                    int CompLevel);

// "gzip" or "deflate".
const char* ContentCodingName(TSBHTTPCompressionAlg alg);

}  // namespace velora
