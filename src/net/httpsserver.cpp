#include "net/httpsserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "common/logger.h"
#include "net/compression.h"
#include "net/internal/tlsstream.h"

namespace velora {
namespace {

namespace http = boost::beast::http;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

// Sessions a listener keeps for resumption (each holds the client's
// certificates, some kilobytes); the least recently used make way.
constexpr long kSessionCacheSize = 1024;

// Codes of "DISCONNECT: Connection closed: %d".
enum CloseReason {
  kClosedByPeer = 0,    // the client closed the connection
  kClosedByServer = 1,  // closed after a response (no keep-alive, or a refused request)
  kStopped = 2,         // the listener is stopping
  kTimedOut = 3,        // nothing arrived within the idle timeout
  kFailed = 4           // TLS or socket failure
};

int ReasonFor(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return kClosedByPeer;
  if (ec == asio::error::operation_aborted) return kStopped;
  if (ec == asio::error::timed_out) return kTimedOut;
  return kFailed;
}

std::string Format(const char* format, int a, const std::string& b, const std::string& c) {
  char line[256];
  std::snprintf(line, sizeof line, format, a, b.c_str(), c.c_str());
  return line;
}

// A request or response log file, kept open for the connection and read and
// written through one buffer with one position, as a file stream is.
// Rewrite starts new content at the file's start; Finish writes out what is
// buffered and cuts the file to the end of the new content, so that the file
// then holds exactly that content. Rewriting in place spares a connection the
// cost of opening, truncating and closing its files for every request.
// Request bodies come from peers and may hold patients' data: the file is
// created for the node's owner only (0600) before anything is written.
class LogFileBuf : public std::streambuf {
 public:
  explicit LogFileBuf(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd_ >= 0 && (::fchmod(fd_, 0600) != 0 || ::fstat(fd_, &st) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) fileSize_ = static_cast<uint64_t>(st.st_size);
  }
  ~LogFileBuf() override {
    if (fd_ < 0) return;
    Finish();
    ::close(fd_);
  }
  LogFileBuf(const LogFileBuf&) = delete;
  LogFileBuf& operator=(const LogFileBuf&) = delete;

  bool IsOpen() const { return fd_ >= 0; }

  void Rewrite() {
    FlushPut();
    setg(nullptr, nullptr, nullptr);
    base_ = 0;
    end_ = 0;
    cachedLength_ = 0;
  }

  bool Finish() {
    if (!FlushPut()) return false;
    if (fileSize_ > end_) {
      if (::ftruncate(fd_, static_cast<off_t>(end_)) != 0) return false;
      fileSize_ = end_;
    }
    return true;
  }

 protected:
  int_type overflow(int_type c) override {
    if (pbase() != nullptr && !FlushPut()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    // A put area at the current position; the buffer no longer mirrors the file.
    if (eback() != nullptr) base_ += static_cast<uint64_t>(gptr() - eback());
    setg(nullptr, nullptr, nullptr);
    Allocate();
    cachedLength_ = 0;
    setp(buffer_.get(), buffer_.get() + kSize);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pbase() != nullptr) {
      if (!FlushPut()) return traits_type::eof();
    } else if (eback() != nullptr) {
      base_ += static_cast<uint64_t>(egptr() - eback());
    }
    setg(nullptr, nullptr, nullptr);
    // Only the new content is read, not what is left of earlier content.
    if (base_ >= end_) return traits_type::eof();
    // What was just written (or read) is still in the buffer: no need to read it back.
    const uint64_t cachedEnd = std::min(cachedFrom_ + cachedLength_, end_);
    if (base_ >= cachedFrom_ && base_ < cachedEnd) {
      const uint64_t position = base_;
      base_ = cachedFrom_;
      setg(buffer_.get(), buffer_.get() + (position - cachedFrom_),
           buffer_.get() + (cachedEnd - cachedFrom_));
      return traits_type::to_int_type(*gptr());
    }
    Allocate();
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(end_ - base_, kSize));
    ssize_t n;
    do {
      n = ::pread(fd_, buffer_.get(), want, static_cast<off_t>(base_));
    } while (n < 0 && errno == EINTR);
    cachedLength_ = 0;
    if (n <= 0) return traits_type::eof();
    cachedFrom_ = base_;
    cachedLength_ = static_cast<std::size_t>(n);
    setg(buffer_.get(), buffer_.get(), buffer_.get() + n);
    return traits_type::to_int_type(*gptr());
  }

  int sync() override { return FlushPut() ? 0 : -1; }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const uint64_t here = Position();
    if (off == 0 && dir == std::ios_base::cur) return pos_type(static_cast<off_type>(here));
    const off_type from = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? static_cast<off_type>(here)
                                                      : static_cast<off_type>(std::max(end_, here));
    const off_type target = from + off;
    if (target < 0 || !FlushPut()) return pos_type(off_type(-1));
    setg(nullptr, nullptr, nullptr);
    base_ = static_cast<uint64_t>(target);
    return pos_type(target);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  static constexpr std::size_t kSize = 16384;

  void Allocate() {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kSize);
  }

  uint64_t Position() const {
    if (pbase() != nullptr) return base_ + static_cast<uint64_t>(pptr() - pbase());
    if (eback() != nullptr) return base_ + static_cast<uint64_t>(gptr() - eback());
    return base_;
  }

  // Writes the put area out and closes it; its bytes stay in the buffer as a
  // copy of that part of the file.
  bool FlushPut() {
    if (pbase() == nullptr) return true;
    const std::size_t length = static_cast<std::size_t>(pptr() - pbase());
    const uint64_t from = base_;
    setp(nullptr, nullptr);
    std::size_t done = 0;
    while (done < length) {
      ssize_t n = ::pwrite(fd_, buffer_.get() + done, length - done, static_cast<off_t>(from + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    base_ = from + done;
    end_ = std::max(end_, base_);
    fileSize_ = std::max(fileSize_, base_);
    cachedFrom_ = from;
    cachedLength_ = done;
    return done == length;
  }

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  uint64_t base_ = 0;      // file offset of the buffer's first byte, or the position
  uint64_t end_ = 0;       // end of the content written since Rewrite
  uint64_t fileSize_ = 0;  // the file's size
  uint64_t cachedFrom_ = 0;  // the buffer holds the file's bytes from here
  std::size_t cachedLength_ = 0;
};

uint64_t StreamSize(std::istream& s) {
  s.clear();
  s.seekg(0, std::ios::end);
  auto end = s.tellg();
  s.seekg(0, std::ios::beg);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// Reads a text in memory, which it does not own, as a stream (seekable).
class TextReadBuf : public std::streambuf {
 public:
  explicit TextReadBuf(const std::string& text) {
    char* begin = const_cast<char*>(text.data());  // never written: no put area
    setg(begin, begin, begin + text.size());
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if ((which & std::ios_base::out) != 0) return pos_type(off_type(-1));
    const off_type from = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    const off_type target = from + off;
    if (target < 0 || target > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// Request bodies from this size on leave their memory to the system once
// handled: the connection threads allocate from arenas of their own, which
// otherwise keep what a large request's parse took.
constexpr std::size_t kReleaseAfterBytes = std::size_t{1} << 20;

void ReleaseFreeMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Buffers from 1 MiB on (request bodies and their texts) are mapped on their
// own and unmapped when freed, and free memory at the top of a heap goes back
// to the system. glibc would otherwise raise both thresholds after the first
// large buffer is freed, and a connection thread's heap would keep what
// later requests free. Once per process.
void KeepLargeBuffersApart() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); });
#endif
}

// q-value of a content coding in an Accept-Encoding value: -1 when not listed.
double CodingQuality(const std::string& acceptEncoding, std::string_view coding) {
  double star = -1;
  for (const std::string& item : SplitString(acceptEncoding, ',')) {
    std::vector<std::string> parts = SplitString(item, ';');
    std::string name = Trim(parts[0]);
    double q = 1;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string p = Trim(parts[i]);
      if (StartsText(p, "q=")) q = std::atof(p.c_str() + 2);
    }
    if (SameText(name, coding)) return q;
    if (name == "*") star = q;
  }
  return star;
}

// The coding to answer with: gzip when the client accepts it at least as much
// as deflate, otherwise deflate when it accepts that; none otherwise.
std::optional<TSBHTTPCompressionAlg> ChooseCoding(const std::string& acceptEncoding) {
  double gzip = CodingQuality(acceptEncoding, "gzip");
  double deflate = CodingQuality(acceptEncoding, "deflate");
  if (gzip > 0 && gzip >= deflate) return hcaGZip;
  if (deflate > 0) return hcaDeflate;
  return std::nullopt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The file a GET path names inside the base folder; nullopt when the path is
// malformed or would leave the folder.
std::optional<std::string> ResolveGetPath(const std::string& basePath, const std::string& path) {
  std::string raw = path.substr(0, path.find_first_of("?#"));
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      decoded += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    decoded += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> kept;
  for (const std::string& segment : SplitString(decoded, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string file = URLRemoveSlash(basePath);
  for (const std::string& segment : kept) file += "/" + segment;
  // Symbolic links may not lead out of the folder: the file's real path must
  // lie inside the folder's real path.
  std::error_code ec;
  const fs::path root = fs::canonical(URLRemoveSlash(basePath), ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(file, ec);
  if (ec) return std::nullopt;
  auto r = root.begin(), f = real.begin();
  for (; r != root.end(); ++r, ++f) {
    if (f == real.end() || *r != *f) return std::nullopt;
  }
  return real.string();
}

// A whole number from a settings line, or fallback.
uint64_t SettingNumber(const std::vector<std::string>& lines, std::string_view name, uint64_t fallback) {
  std::string text = Trim(ValueFor(lines, name));
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    return fallback;
  }
  return std::stoull(text);
}

// The bytes of a response on their way to the connection: small pieces (the
// header, chunk framing, a short body) are gathered so that they leave in one
// TLS record and one send; large blocks go as they are. A Beast
// SyncWriteStream, so that the header is serialised straight into it.
class ResponseWriter {
 public:
  explicit ResponseWriter(TvlByteChannel& io) : io_(io) {}

  bool ok() const { return !ec_; }

  void Write(std::string_view bytes) {
    if (ec_ || bytes.empty()) return;
    if (pending_.size() + bytes.size() <= kGather) {
      pending_.append(bytes);
      return;
    }
    Flush();
    if (bytes.size() < kGather) {
      pending_.append(bytes);
    } else {
      Send(bytes);
    }
  }

  template <class ConstBufferSequence>
  void WriteBuffers(const ConstBufferSequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      Write(std::string_view(static_cast<const char*>(b.data()), b.size()));
    }
  }

  void Flush() {
    if (pending_.empty()) return;
    Send(pending_);
    pending_.clear();
  }

  // Beast's SyncWriteStream.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    WriteBuffers(buffers);
    ec = ec_;
    return ec ? 0 : asio::buffer_size(buffers);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static constexpr std::size_t kGather = 16384;  // a full TLS record

  void Send(std::string_view bytes) {
    if (!ec_) asio::write(io_, asio::buffer(bytes.data(), bytes.size()), ec_);
  }

  TvlByteChannel& io_;
  std::string pending_;
  error_code ec_;
};

std::string ContentTypeFor(const std::string& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},   {".htm", "text/html"},       {".xml", "text/xml"},
      {".txt", "text/plain"},   {".css", "text/css"},        {".js", "application/javascript"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},      {".gif", "image/gif"},
      {".ico", "image/x-icon"}, {".pdf", "application/pdf"}, {".json", "application/json"},
  };
  std::string ext = LowerCase(fs::path(file).extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace

// ---------------------------------------------------------------------------
// Free functions

std::string URLExtractPath(const std::string& url) {
  if (!url.empty() && url[0] == '/') return url;
  size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return {};
  size_t start = url.find_first_of("/?#", scheme + 3);
  if (start == std::string::npos || url[start] != '/') return "/";
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string URLRemoveSlash(const std::string& url) {
  if (url.empty() || url == "/") return url;
  if (url.back() == '/' || url.back() == '\\') return url.substr(0, url.size() - 1);
  return url;
}

std::string BoolToStr(bool value) { return value ? "true" : "false"; }

std::string THTTPRequestParams::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (SameText(h.Name, name)) return h.Value;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Listening thread

struct THTTPSServerListeningThread::TlsContext {
  SSLCtxPtr ctx;
};

THTTPSServerListeningThread::THTTPSServerListeningThread(int ListenPort)
    : fRequestedPort(ListenPort), fLoggingFolder(defaultLogFolder()) {
  const std::string settings = StartDir() + "velora.settings";
  if (FileExists(settings)) {
    try {
      std::vector<std::string> lines = ReadAnsiLines(settings);
      fLimits.RequestLogMaxAge = std::chrono::hours(
          24 * SettingNumber(lines, "RequestLogDays", fLimits.RequestLogMaxAge.count() / 24));
      fLimits.RequestLogMaxBytes =
          SettingNumber(lines, "RequestLogMaxMB", fLimits.RequestLogMaxBytes >> 20) << 20;
    } catch (const std::exception&) {
      // An unreadable settings file leaves the defaults in force.
    }
  }
}

THTTPSServerListeningThread::~THTTPSServerListeningThread() { Stop(); }

void THTTPSServerListeningThread::setTrustedCerts(X509_STORE* store) {
  if (store != nullptr) X509_STORE_up_ref(store);
  FTrustedCerts.reset(store);
}

void THTTPSServerListeningThread::setBindAddress(const std::string& address) {
  fBindAddress = address;
}

bool THTTPSServerListeningThread::Start() {
  if (fThread.joinable()) return fRunning.load();
  KeepLargeBuffersApart();
  if (FSSLMode) {
    fTls = std::make_unique<TlsContext>();
    fTls->ctx = NewTlsContext(true, &fTLSCertificate);
    SSL_CTX* ctx = fTls->ctx.get();
    // One session cache per listener, shared by all its connections, and
    // sessions are resumed through it rather than through tickets: the cache
    // keeps each session as it was accepted, client certificate included, so
    // resuming one decodes and decrypts nothing. Under TLS 1.3 a client gets
    // one ticket (naming a cached session) per handshake, and uses it once.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
    static const unsigned char kSessionContext[] = "velora-https";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // A record arrives with one read, not one for its header and one for the rest.
    SSL_CTX_set_read_ahead(ctx, 1);
    int mode = SSL_VERIFY_NONE;
    if (fclientAuthentication) {
      mode = SSL_VERIFY_PEER;
      if (fClientAuthenticationLevel == valRequireCertificate)
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    UsePeerVerifiers(ctx);
    // Without trusted certificates no client certificate can be accepted.
    X509StorePtr store = FTrustedCerts ? nullptr : X509StorePtr(X509_STORE_new());
    SSL_CTX_set1_cert_store(ctx, FTrustedCerts ? FTrustedCerts.get() : store.get());
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(fRequestedPort));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok =
      fBindAddress.empty() || ::inet_pton(AF_INET, fBindAddress.c_str(), &address.sin_addr) == 1;
  int fd = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(fd, SOMAXCONN) == 0;
  } else {
    ok = false;
  }
  if (!ok) {
    if (fd >= 0) ::close(fd);
    Log("Execute: Failed to bind socket to the port");
    return false;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  fPort = ntohs(address.sin_port);
  FServerSocket = fd;
  PruneRequestLogs();
  fTerminated.store(false);
  fRunning.store(true);
  fThread = std::thread([this] { Execute(); });
  return true;
}

void THTTPSServerListeningThread::Execute() {
  while (!fTerminated.load()) {
    ReapFinished();
    if (std::chrono::steady_clock::now() - fLastPrune > std::chrono::minutes(10)) PruneRequestLogs();
    if (fPaused.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd p{FServerSocket, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    // A client is waiting. With every slot taken by authenticated
    // connections it stays in the backlog until one ends.
    bool refuseNow = false;
    if (!AdmitConnection({}, refuseNow)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int fd = ::accept4(FServerSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto socket = std::make_unique<TvlSocketStream>(fd);
    const std::string address = socket->RemoteAddress();
    if (!AdmitConnection(address, refuseNow)) {
      Log("CONNECT: Client refused, too many connections from " + address);
      continue;  // the socket closes
    }
    fAccepted.fetch_add(1);
    Log("CONNECT: Client accepted: " + address);
    THTTPSServerThread* connection;
    {
      std::unique_lock lock(FSharedResource);
      FSessions.push_back(std::make_unique<THTTPSServerThread>(*this, std::move(socket)));
      connection = FSessions.back().get();
    }
    connection->Start();
  }
}

bool THTTPSServerListeningThread::AdmitConnection(const std::string& address, bool& refuseNow) {
  refuseNow = false;
  std::unique_lock lock(FSharedResource);
  // Connections told to stop no longer count: they end within moments.
  auto live = [](const std::unique_ptr<THTTPSServerThread>& s) {
    return !s->Finished() && !s->Terminated();
  };
  // The oldest unauthenticated live connection among those matching.
  auto shed = [&](bool sameAddress) {
    THTTPSServerThread* oldest = nullptr;
    for (const auto& s : FSessions) {
      if (!live(s) || s->Authenticated()) continue;
      if (sameAddress && s->fRemoteAddress != address) continue;
      if (oldest == nullptr || s->fStarted < oldest->fStarted) oldest = s.get();
    }
    if (oldest == nullptr) return false;
    oldest->Terminate();
    Log("CONNECT: Connection not yet authenticated shed: " + oldest->fRemoteAddress);
    return true;
  };
  std::size_t total = 0, fromAddress = 0;
  for (const auto& s : FSessions) {
    if (!live(s)) continue;
    ++total;
    if (!address.empty() && s->fRemoteAddress == address) ++fromAddress;
  }
  if (!address.empty() && fromAddress >= fLimits.MaxConnectionsPerAddress) {
    if (shed(true)) return true;
    refuseNow = true;
    return false;
  }
  if (total >= fLimits.MaxConnections) {
    // Before the accept (no address yet) only look; shed once it is known.
    if (address.empty()) {
      for (const auto& s : FSessions) {
        if (live(s) && !s->Authenticated()) return true;
      }
      return false;
    }
    if (shed(false)) return true;
    refuseNow = true;
    return false;
  }
  return true;
}

std::string THTTPSServerListeningThread::RequestLogFolder() const {
  return IncludeTrailingPathDelimiter(fLoggingFolder.empty() ? defaultLogFolder() : fLoggingFolder) +
         "VELORA_SMD_RECEIVER/requests/";
}

void THTTPSServerListeningThread::PruneRequestLogs() {
  fLastPrune = std::chrono::steady_clock::now();
  struct Entry {
    fs::path path;
    fs::file_time_type time;
    uint64_t size;
  };
  std::vector<Entry> files;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : fs::directory_iterator(RequestLogFolder(), ec)) {
    std::error_code fe;
    if (!e.is_regular_file(fe)) continue;
    const std::string name = e.path().filename().string();
    if (!name.ends_with("-REQ.xml") && !name.ends_with("-RESP.xml")) continue;
    Entry entry{e.path(), e.last_write_time(fe), 0};
    if (fe) continue;
    entry.size = static_cast<uint64_t>(e.file_size(fe));
    if (now - entry.time > fLimits.RequestLogMaxAge) {
      fs::remove(entry.path, fe);
      continue;
    }
    files.push_back(std::move(entry));
  }
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= fLimits.RequestLogMaxBytes) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  for (const auto& f : files) {
    if (total <= fLimits.RequestLogMaxBytes) break;
    std::error_code fe;
    if (fs::remove(f.path, fe)) total -= f.size;
  }
}

int THTTPSServerListeningThread::ServeChannel(TvlByteChannel& channel, bool certificateAccepted) {
  THTTPSServerThread connection(*this, nullptr);
  connection.fRemoteAddress = channel.RemoteAddress();
  connection.fCertificateAccepted = certificateAccepted;
  return connection.ServeRequests(channel);
}

void THTTPSServerListeningThread::ReapFinished() {
  std::vector<std::unique_ptr<THTTPSServerThread>> finished;
  {
    std::unique_lock lock(FSharedResource);
    for (auto it = FSessions.begin(); it != FSessions.end();) {
      if ((*it)->Finished()) {
        finished.push_back(std::move(*it));
        it = FSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined here, outside the lock.
}

std::size_t THTTPSServerListeningThread::ConnectionCount() const {
  std::shared_lock lock(FSharedResource);
  std::size_t live = 0;
  for (const auto& s : FSessions) live += s->Finished() ? 0 : 1;
  return live;
}

void THTTPSServerListeningThread::Stop() {
  fTerminated.store(true);
  if (fThread.joinable()) fThread.join();
  if (FServerSocket >= 0) {
    ::close(FServerSocket);
    FServerSocket = -1;
  }
  std::vector<std::unique_ptr<THTTPSServerThread>> sessions;
  {
    std::unique_lock lock(FSharedResource);
    for (auto& s : FSessions) s->Terminate();
    sessions.swap(FSessions);
  }
  sessions.clear();  // each joins its thread
  fRunning.store(false);
}

void THTTPSServerListeningThread::Log(const std::string& Msg) {
  if (Msg.empty() || !FOnLog) return;
  if (fMainThread != nullptr) {
    fMainThread->Post([onLog = FOnLog, Msg] {
      try {
        onLog(Msg);
      } catch (...) {
      }
    });
    return;
  }
  try {
    FOnLog(Msg);
  } catch (...) {
  }
}

void THTTPSServerListeningThread::RequestLog(const THTTPRequestParams& request) {
  if (!FOnRequest) return;
  if (fMainThread != nullptr) {
    fMainThread->Post([onRequest = FOnRequest, request] {
      try {
        onRequest(request);
      } catch (...) {
      }
    });
    return;
  }
  try {
    FOnRequest(request);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Connection thread

class THTTPSServerThread::Verifier : public TvlPeerVerifier {
 public:
  explicit Verifier(THTTPSServerThread& owner) : owner_(owner) {}
  bool VerifyPeer(X509_STORE_CTX* ctx) override { return owner_.OnCertificate(ctx); }

 private:
  THTTPSServerThread& owner_;
};

// One of a connection's log files ("<stem>-REQ.xml" or "<stem>-RESP.xml"):
// created at its first use and kept open; while it cannot be created,
// creating it is tried again at the next request and each content meanwhile
// is kept in a memory stream (keepInMemory: the response, which is sent from
// it) or dropped (the request, which is handled from the body received).
class THTTPSServerThread::LogFile {
 public:
  LogFile(std::string path, bool keepInMemory) : path_(std::move(path)), keepInMemory_(keepInMemory) {}

  const std::string& Path() const { return path_; }

  // The stream of a new, empty content. After RequestLogReopen (SIGHUP) the
  // file is opened again by its name: a file moved aside is left alone.
  std::iostream& Rewrite() {
    if (file_ && generation_ != LogReopenGeneration()) {
      stream_.reset();
      file_.reset();
    }
    if (!file_) {
      generation_ = LogReopenGeneration();
      auto file = std::make_unique<LogFileBuf>(path_);
      if (file->IsOpen()) {
        file_ = std::move(file);
        stream_ = std::make_unique<std::iostream>(file_.get());
      }
    }
    if (!file_) {
      if (keepInMemory_) {
        stream_ = std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
      } else {
        stream_ = std::make_unique<std::iostream>(nullptr);  // bad: takes nothing
      }
      return *stream_;
    }
    file_->Rewrite();
    stream_->clear();
    return *stream_;
  }

  // Writes the content out and cuts the file to it. False when the file does
  // not hold the whole content (it could not be created or written).
  bool Finish() {
    if (file_ && !file_->Finish()) stream_->setstate(std::ios::badbit);
    return file_ && stream_ && !stream_->bad();
  }

 private:
  std::string path_;
  bool keepInMemory_;
  std::unique_ptr<LogFileBuf> file_;
  std::unique_ptr<std::iostream> stream_;
  unsigned generation_ = 0;  // LogReopenGeneration when file_ was opened
};

char* THTTPSServerThread::Block() {
  if (!fBlock) fBlock = std::make_unique_for_overwrite<char[]>(kHTTPBlockSize);
  return fBlock.get();
}

THTTPSServerThread::THTTPSServerThread(THTTPSServerListeningThread& Parent,
                                       std::unique_ptr<TvlSocketStream> Socket)
    : FParent(Parent), FSocket(std::move(Socket)) {
  if (FSocket) {
    FSocket->SetTimeout(Parent.fLimits.IdleTimeout);
    FSocket->SetStopFlag(&fTerminated);
    fRemoteAddress = FSocket->RemoteAddress();
  }
  FUseChunkedTransfer = Parent.FUseChunkedTransfer;
  FUseCompression = Parent.FUseCompression;
  std::string folder = Parent.RequestLogFolder();
  if (!DirectoryExists(folder)) ForceDirectories(folder);
  fLogFile = folder + getUniqueIdentifier();
}

THTTPSServerThread::~THTTPSServerThread() {
  fTerminated.store(true);
  if (fThread.joinable()) fThread.join();
}

void THTTPSServerThread::Start() {
  fThread = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      // Nothing may leave the thread; the connection is closed below.
    }
    FSocket->Close();
    fFinished.store(true);
  });
}

bool THTTPSServerThread::OnCertificate(X509_STORE_CTX* ctx) {
  TvlCertValidation v = ValidatePeerChain(ctx, FParent.fRevocation);
  TvlCertDecision d = DecideClientCertificate(v, FParent.fTestMode);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  fCertificateAccepted = d.accept;
  if (d.accept && !fClientCertificate) fClientCertificate = ShareCertificate(leaf);
  Log("CERTINFO: Certificate " + CertCommonName(leaf));
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  int count = sent != nullptr ? sk_X509_num(sent) : 1;
  Log("CERTINFO: " + std::to_string(count > 0 ? count - 1 : 0) +
      " additional certificates in the chain.");
  for (int i = 1; i < count; ++i) Log(CertCommonName(sk_X509_value(sent, i)));
  if (!d.accept) {
    Log("CERTFAIL: Client certificate rejected -" + d.reasonText);
    if (X509_STORE_CTX_get_error(ctx) == X509_V_OK)
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REJECTED);
  } else {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
  }
  return d.accept;
}

void THTTPSServerThread::Execute() {
  Log("Connect: Connection opened");
  int reason = kClosedByServer;
  bool ready = true;
  if (FParent.FSSLMode) {
    SSLPtr ssl(SSL_new(FParent.fTls->ctx.get()));
    if (!ssl) throw std::runtime_error("TLS connection could not be created");
    SSL_set_accept_state(ssl.get());
    fVerifier = std::make_unique<Verifier>(*this);
    SetPeerVerifier(ssl.get(), fVerifier.get());
    FSocket->AttachTLS(std::move(ssl));
    error_code ec;
    FSocket->SetDeadline(std::chrono::steady_clock::now() + FParent.fLimits.HandshakeTimeout);
    FSocket->Handshake(ec);
    FSocket->ClearDeadline();
    if (ec) {
      ready = false;
      reason = ReasonFor(ec);
      fLinger = true;  // the client may be sending already; let it read the alert
      if (ec.category() == TlsCategory()) {
        bool remote = FSocket->AlertReceived() >= 0;
        int code = remote ? FSocket->AlertReceived()
                          : ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
        Log("SSLERROR: " + Format("SSL error: %d, fatal: %s, remote: %s", code, BoolToStr(true),
                                  BoolToStr(remote)));
      }
    } else if (SSL_session_reused(FSocket->ssl())) {
      // A resumed session carries the certificate accepted when it was made.
      X509* peer = SSL_get0_peer_certificate(FSocket->ssl());
      fCertificateAccepted = peer != nullptr && SSL_get_verify_result(FSocket->ssl()) == X509_V_OK;
      if (fCertificateAccepted) fClientCertificate = ShareCertificate(peer);
    }
  }
  if (ready) {
    fAuthenticated.store(fCertificateAccepted);
    reason = ServeRequests(*FSocket);
  }
  if (fLinger) {
    FSocket->CloseLingering(std::chrono::seconds(2));
  } else {
    FSocket->Close();
  }
  Log("DISCONNECT: " + Format("Connection closed: %d", reason, "", ""));
}

int THTTPSServerThread::ServeRequests(TvlByteChannel& io) {
  const THTTPSServerLimits& limits = FParent.fLimits;
  boost::beast::flat_buffer buffer;
  char* const block = Block();
  // However the connection ends, the request log holds what arrived.
  struct FinishLog {
    THTTPSServerThread& self;
    ~FinishLog() {
      if (self.fRequestLog) self.fRequestLog->Finish();
    }
  } finishLog{*this};

  // A response without a body that ends the connection.
  auto refuse = [this, &io](http::status status) {
    fLinger = true;  // the rest of the request may still be on its way
    io.ClearDeadline();
    http::response<http::empty_body> res{status, 11};
    res.content_length(0);
    res.keep_alive(false);
    error_code ignored;
    http::write(io, res, ignored);
    return kClosedByServer;
  };

  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.MaxRequestHeader));
    // Checked below, after the certificate (this Beast's "no limit" is unusable).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    // The whole header must arrive in time, however slowly it trickles in.
    io.SetDeadline(std::chrono::steady_clock::now() + limits.RequestHeaderTimeout);
    http::read_header(io, buffer, parser, ec);
    if (ec == http::error::header_limit)
      return refuse(http::status::request_header_fields_too_large);
    if (ec == http::error::end_of_stream) return kClosedByPeer;
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category()) {
      return refuse(http::status::bad_request);  // not a well-formed HTTP request
    }
    if (ec) return ReasonFor(ec);

    // Headers received.
    auto& req = parser.get();
    FCurrentRequest = THTTPRequestParams{};
    FCurrentRequest.Method = std::string(req.method_string());
    FCurrentRequest.Target = std::string(req.target());
    FCurrentRequest.Version = req.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : req) {
      FCurrentRequest.Headers.push_back(
          {std::string(field.name_string()), std::string(field.value())});
    }
    if (parser.content_length())
      FCurrentRequest.ContentLength = static_cast<int64_t>(*parser.content_length());
    FCurrentRequest.KeepAlive = req.keep_alive();
    FCurrentRequest.RemoteAddress = fRemoteAddress;
    if (!fCertificateAccepted) return refuse(http::status::forbidden);

    if (!fRequestLog) fRequestLog = std::make_unique<LogFile>(fLogFile + "-REQ.xml", false);
    std::iostream& requestLog = fRequestLog->Rewrite();
    fRequestBody.clear();
    FCurrentResponse = THTTPResponseParams{};
    FCurrentRequest.Path = URLExtractPath(FCurrentRequest.Target);
    if (FCurrentRequest.Path == "/") FCurrentRequest.Path = "/index.html";
    FParent.RequestLog(FCurrentRequest);

    if (parser.content_length() && *parser.content_length() > limits.MaxRequestBody) {
      Log("REQUEST: 413 Payload Too Large: announced " + std::to_string(*parser.content_length()) +
          " bytes, the limit is " + std::to_string(limits.MaxRequestBody) + " bytes");
      return refuse(http::status::payload_too_large);
    }
    parser.body_limit(limits.MaxRequestBody);
    // Pages are only taken as the body arrives.
    if (parser.content_length()) fRequestBody.reserve(static_cast<std::size_t>(*parser.content_length()));
    io.SetDeadline(std::chrono::steady_clock::now() + limits.RequestBodyTimeout);
    if (SameText(std::string(req[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> go{http::status::continue_, 11};
      http::write(io, go, ec);
      if (ec) return ReasonFor(ec);
    }
    while (!parser.is_done()) {
      parser.get().body().data = block;
      parser.get().body().size = kHTTPBlockSize;
      http::read(io, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::body_limit) {
        Log("REQUEST: 413 Payload Too Large: the body exceeds the limit of " +
            std::to_string(limits.MaxRequestBody) + " bytes");
        return refuse(http::status::payload_too_large);
      }
      if (ec) return ReasonFor(ec);
      std::size_t got = kHTTPBlockSize - parser.get().body().size;
      fRequestBody.append(block, got);
      requestLog.write(block, static_cast<std::streamsize>(got));
    }
    if (!fRequestLog->Finish()) {
      Log("REQUESTLOG: The request body could not be written whole to " + fRequestLog->Path() +
          "; the request is handled from the body received");
    }
    io.ClearDeadline();

    bool keepAlive = req.keep_alive();
    const bool sent = ProcessRequest(io, keepAlive);
    std::string().swap(fRequestBody);  // a body of another method than POST
    if (!sent) return kFailed;
    if (!keepAlive) return kClosedByServer;
  }
}

bool THTTPSServerThread::ProcessRequest(TvlByteChannel& io, bool& keepAlive) {
  std::iostream* body = nullptr;
  std::unique_ptr<std::ifstream> FFIle;
  std::string contentType;
  fCurrentResponseBody = nullptr;

  if (FCurrentRequest.Method == "POST") {
    if (!fResponseLog) fResponseLog = std::make_unique<LogFile>(fLogFile + "-RESP.xml", true);
    fCurrentResponseBody = &fResponseLog->Rewrite();
    const std::size_t received = fRequestBody.size();
    if (FParent.fPostRequest) {
      TextReadBuf text(fRequestBody);
      std::istream requestBody(&text);
      try {
        FParent.fPostRequest(FCurrentRequest, requestBody, FCurrentResponse, *this);
      } catch (const std::exception& e) {
        Log("POST handler failed: " + std::string(e.what()));
        FCurrentResponse = THTTPResponseParams{};
        FCurrentResponse.StatusCode = 500;
        fCurrentResponseBody = &fResponseLog->Rewrite();
      } catch (...) {
        Log("POST handler failed");
        FCurrentResponse = THTTPResponseParams{};
        FCurrentResponse.StatusCode = 500;
        fCurrentResponseBody = &fResponseLog->Rewrite();
      }
    }
    std::string().swap(fRequestBody);
    if (received >= kReleaseAfterBytes) ReleaseFreeMemory();
    fResponseLog->Finish();
    body = fCurrentResponseBody;
    contentType = FCurrentResponse.ContentType;
  } else if (FCurrentRequest.Method == "GET") {
    std::optional<std::string> file = ResolveGetPath(FParent.FBasePath, FCurrentRequest.Path);
    std::error_code fsError;
    if (file && fs::is_regular_file(*file, fsError)) {
      FFIle = std::make_unique<std::ifstream>(*file, std::ios::binary);
      if (!FFIle->is_open()) FFIle.reset();
    }
    if (FFIle) {
      FCurrentResponse.StatusCode = 200;
      contentType = FCurrentResponse.ContentType.empty() ? ContentTypeFor(*file)
                                                         : FCurrentResponse.ContentType;
    } else {
      FCurrentResponse.StatusCode = 404;
    }
  } else {
    FCurrentResponse.StatusCode = 400;
  }
  std::istream* source = FFIle ? static_cast<std::istream*>(FFIle.get()) : body;

  http::response<http::empty_body> res{static_cast<http::status>(FCurrentResponse.StatusCode), 11};
  if (!contentType.empty()) res.set(http::field::content_type, contentType);
  for (const auto& h : FCurrentResponse.Headers) res.insert(h.Name, h.Value);
  res.keep_alive(keepAlive);

  std::optional<TSBHTTPCompressionAlg> coding;
  if (source != nullptr && FUseCompression)
    coding = ChooseCoding(FCurrentRequest.Header("Accept-Encoding"));
  if (coding) res.set(http::field::content_encoding, ContentCodingName(*coding));

  ResponseWriter out(io);
  auto sendHeader = [&] {
    http::response_serializer<http::empty_body> sr{res};
    error_code ec;
    http::write_header(out, sr, ec);
  };
  char* const block = Block();
  auto readBlock = [&](std::istream& in) {
    in.read(block, static_cast<std::streamsize>(kHTTPBlockSize));
    return std::string_view(block, static_cast<size_t>(in.gcount()));
  };

  if (source == nullptr) {
    res.content_length(0);
    sendHeader();
  } else if (!FUseChunkedTransfer) {
    if (coding) {
      source->clear();
      source->seekg(0);
      std::stringstream compressed(std::ios::in | std::ios::out | std::ios::binary);
      CompressStream(*source, compressed, *coding, 6);
      res.content_length(StreamSize(compressed));
      sendHeader();
      for (std::string_view b = readBlock(compressed); out.ok() && !b.empty(); b = readBlock(compressed))
        out.Write(b);
    } else {
      res.content_length(StreamSize(*source));
      sendHeader();
      for (std::string_view b = readBlock(*source); out.ok() && !b.empty(); b = readBlock(*source))
        out.Write(b);
    }
  } else {
    res.chunked(true);
    sendHeader();
    source->clear();
    source->seekg(0);
    std::optional<THTTPContentEncoder> encoder;
    if (coding) encoder.emplace(*coding, 6);
    auto sendChunk = [&](std::string_view bytes) {
      if (!bytes.empty()) out.WriteBuffers(http::make_chunk(asio::buffer(bytes.data(), bytes.size())));
    };
    for (std::string_view b = readBlock(*source); out.ok() && !b.empty(); b = readBlock(*source)) {
      if (encoder) {
        sendChunk(encoder->Update(b));
      } else {
        sendChunk(b);
      }
    }
    if (encoder) sendChunk(encoder->Finish());
    out.WriteBuffers(http::make_chunk_last());
  }
  out.Flush();
  fCurrentResponseBody = nullptr;
  return out.ok();
}

}  // namespace velora
