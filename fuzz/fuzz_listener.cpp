// The listener's request handling on arbitrary connection bytes, without a
// socket: bytes in, parsed requests, responses or refusals out. Crashes,
// hangs and unbounded memory are faults; every answer must begin with a
// status line. The first byte chooses whether the client certificate counts
// as accepted and how the bytes are cut into reads.
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "net/httpsserver.h"
#include "net/internal/tlsstream.h"

namespace {

// The bytes of one connection, read in pieces; what the server writes is kept.
class MemoryChannel : public velora::TvlByteChannel {
 public:
  MemoryChannel(std::string_view in, std::size_t piece) : in_(in), piece_(piece) {}
  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    if (in_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = std::min({size, piece_, in_.size()});
    std::memcpy(data, in_.data(), n);
    in_.remove_prefix(n);
    return n;
  }
  std::size_t WriteSome(const void* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    if (out_.size() < (1u << 20)) out_.append(static_cast<const char*>(data), size);
    return size;
  }
  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::size_t piece_;
  std::string out_;
};

velora::THTTPSServerListeningThread& Listener() {
  static velora::THTTPSServerListeningThread* listener = [] {
    std::string base = std::filesystem::temp_directory_path().string() + "/velora-fuzz-listener-" +
                       std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(base + "web/sub");
    FILE* f = std::fopen((base + "web/index.html").c_str(), "w");
    if (f != nullptr) {
      std::fputs("<html>velora</html>", f);
      std::fclose(f);
    }
    auto* l = new velora::THTTPSServerListeningThread(0);
    l->setBasePath(base + "web/");
    l->setLoggingFolder(base + "logs");
    l->Limits().MaxRequestBody = 1 << 16;
    l->Limits().MaxRequestHeader = 8 << 10;
    l->setOnPostRequest([](const velora::THTTPRequestParams& request, std::istream& body,
                           velora::THTTPResponseParams& response, velora::THTTPSServerThread& thread) {
      std::string bytes((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
      response.ContentType = "application/soap+xml";
      thread.CurrentResponseBody() << "<ok path=\"" << request.Path.size() << "\">" << bytes.size() << "</ok>";
    });
    return l;
  }();
  return *listener;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto& listener = Listener();
  listener.setUseCompression((control & 0x02) != 0);
  listener.setUseChunkedTransfer((control & 0x04) != 0);
  MemoryChannel channel(bytes, (control >> 3) + 1);
  listener.ServeChannel(channel, (control & 0x01) != 0);
  const std::string& out = channel.out();
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  // Keep the log folder from growing run after run.
  static int runs = 0;
  if (++runs % 256 == 0) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(listener.LoggingFolder()), ec);
  }
  return 0;
}
