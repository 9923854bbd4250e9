/*
 * Compresses HTTP bodies with zlib's deflate in gzip or zlib framing. THTTPContentEncoder keeps
 * its z_stream in a hidden State; Update passes body pieces through Run without flushing, and
 * Finish drains the stream once with Z_FINISH. The call order is Update any number of times, then
 * Finish: Update after Finish throws, and a second Finish returns nothing. CompressStream drives
 * one encoder over an input stream block by block.
 */
#include "net/compression.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

namespace velora {

// finished is set by the first Finish and blocks further input.
struct THTTPContentEncoder::State {
  z_stream z{};
  bool finished = false;
};

THTTPContentEncoder::THTTPContentEncoder(TSBHTTPCompressionAlg alg, int level)
    : state_(std::make_unique<State>()) {
  // windowBits 15 gives the zlib format, 15 + 16 the gzip format.
  int windowBits = alg == hcaGZip ? 15 + 16 : 15;
  if (deflateInit2(&state_->z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("Compression could not be started");
  }
}

// deflateEnd frees zlib's internal state whether or not Finish ran.
THTTPContentEncoder::~THTTPContentEncoder() { deflateEnd(&state_->z); }

namespace {

// Feeds all of data to deflate and collects its output in slices of at most 16384 bytes.
std::string Run(z_stream& z, std::string_view data, int flush) {
  std::string out;
  unsigned char buffer[16384];
  // The const_cast only satisfies zlib's non-const next_in; deflate reads the input and does not
  // write it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("Compression failed");
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    // Without finishing, a full output buffer may mean zlib still holds output, so the loop stops
    // only when all input is taken and the buffer was not filled.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  return out;
}

}  // namespace

std::string THTTPContentEncoder::Update(std::string_view data) {
  if (state_->finished) throw std::runtime_error("Compression already finished");
  std::string out;
  while (!data.empty()) {  // avail_in is 32 bits wide
    // Pieces of 1 GiB keep each count within avail_in, so a 3 GiB piece runs as three pieces.
    std::string_view piece = data.substr(0, 1u << 30);
    out += Run(state_->z, piece, Z_NO_FLUSH);
    data.remove_prefix(piece.size());
  }
  return out;
}

std::string THTTPContentEncoder::Finish() {
  if (state_->finished) return {};
  state_->finished = true;
  return Run(state_->z, {}, Z_FINISH);
}

void CompressStream(std::istream& Input, std::ostream& Output, TSBHTTPCompressionAlg CompAlg,
                    int CompLevel) {
  THTTPContentEncoder encoder(CompAlg, CompLevel);
  std::vector<char> block(kHTTPBlockSize);
  for (;;) {
    Input.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::streamsize got = Input.gcount();
    // A short last read still has gcount above zero and is encoded; only a read that gives nothing
    // ends the loop.
    if (got <= 0) break;
    std::string encoded = encoder.Update(std::string_view(block.data(), static_cast<size_t>(got)));
    Output.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
  }
  std::string tail = encoder.Finish();
  Output.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  // The output stream's state is checked once here, so a write that failed earlier is reported
  // after the whole input has been read.
  if (!Output) throw std::runtime_error("Compressed body could not be written");
}

const char* ContentCodingName(TSBHTTPCompressionAlg alg) {
  return alg == hcaGZip ? "gzip" : "deflate";
}

}  // namespace velora
