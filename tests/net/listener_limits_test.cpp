// The listener against peers that hold connections without using them: idle
// and trickling TCP and TLS connections, whole-phase deadlines, shedding of
// unauthenticated connections, and the request logs' mode and pruning.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "net_fixture.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace nettest;

// A plain TCP connection to 127.0.0.1:port; -1 on failure.
int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A legitimate client's GET, answered within a bounded time; its status or -1.
int ServedWithin(int port, X509_STORE* trust, std::chrono::seconds bound) {
  const auto& pki = TestCerts();
  auto served = std::async(std::launch::async, [&] {
    RawClient c(port, &pki.client, trust);
    return c.handshakeError().empty() ? c.Request("GET / HTTP/1.1\r\nHost: x\r\n\r\n").status : -2;
  });
  if (served.wait_for(bound) != std::future_status::ready) {
    served.wait();
    return -1;
  }
  return served.get();
}

TEST(ListenerLimits, IdleConnectionsCannotLockOutAnAuthenticatedClient) {
  struct Case {
    const char* what;
    std::size_t maxConnections, perAddress;
    int idle;
  } cases[] = {
      {"defaults, 300 idle TCP connections", THTTPSServerLimits{}.MaxConnections,
       THTTPSServerLimits{}.MaxConnectionsPerAddress, 300},
      {"every slot taken", 16, 1000, 40},
      {"per-address limit reached", 256, 4, 40},
  };
  for (const auto& c : cases) {
    ListenerHarness h;
    h.listener->Limits().MaxConnections = c.maxConnections;
    h.listener->Limits().MaxConnectionsPerAddress = c.perAddress;
    h.Start();
    std::vector<int> idle;
    for (int i = 0; i < c.idle; ++i) {
      int fd = ConnectTcp(h.Port());
      if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), static_cast<size_t>(c.idle)) << c.what;
    EXPECT_EQ(ServedWithin(h.Port(), h.trust.get(), std::chrono::seconds(10)), 200) << c.what;
    EXPECT_TRUE(h.log.Has("CONNECT: Connection not yet authenticated shed: 127.0.0.1")) << c.what;
    // The shed connections end within moments; the rest stay within the limits.
    const std::size_t bound = std::min(c.maxConnections, c.perAddress) + 1;
    EXPECT_TRUE(WaitUntil([&] { return h.listener->ConnectionCount() <= bound; }, 5s)) << c.what;
    for (int fd : idle) ::close(fd);
  }
}

// Deadlines cover a whole phase: bytes trickling in do not extend them.
TEST(ListenerLimits, SlowPeersMeetWholePhaseDeadlines) {
  const auto& pki = TestCerts();
  struct Case {
    const char* what;
    bool handshake;     // trickle before the TLS handshake, else after it
    std::string start;  // sent first
    std::string drip;   // then one of these every 100 ms
  } cases[] = {
      {"silent TCP connection", true, "", ""},
      {"TLS record trickling in", true, std::string("\x16\x03\x01\x02\x00", 5), std::string(1, '\x01')},
      {"request headers trickling in", false, "GET / HTTP/1.1\r\n", "X-A: b\r\n"},
      {"request body trickling in", false,
       "POST /smd HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", "x"},
  };
  for (const auto& c : cases) {
    ListenerHarness h;
    h.listener->Limits().HandshakeTimeout = 400ms;
    h.listener->Limits().RequestHeaderTimeout = 400ms;
    h.listener->Limits().RequestBodyTimeout = 400ms;
    h.listener->Limits().IdleTimeout = 60s;
    h.Start();
    const auto begin = std::chrono::steady_clock::now();
    auto closed = [&] { return h.log.Has("DISCONNECT: Connection closed: 3"); };
    if (c.handshake) {
      int fd = ConnectTcp(h.Port());
      ASSERT_GE(fd, 0);
      if (!c.start.empty()) (void)!::send(fd, c.start.data(), c.start.size(), MSG_NOSIGNAL);
      while (!closed() && std::chrono::steady_clock::now() - begin < 5s) {
        if (!c.drip.empty()) (void)!::send(fd, c.drip.data(), c.drip.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(100ms);
      }
      ::close(fd);
    } else {
      RawClient client(h.Port(), &pki.client, h.trust.get());
      ASSERT_EQ(client.handshakeError(), "") << c.what;
      client.Send(c.start);
      while (!closed() && std::chrono::steady_clock::now() - begin < 5s) {
        client.Send(c.drip);
        std::this_thread::sleep_for(100ms);
      }
    }
    EXPECT_TRUE(closed()) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s) << c.what;
  }
}

TEST(ListenerLimits, RequestLogsAreForTheOwnerAndPruned) {
  const auto& pki = TestCerts();
  ListenerHarness h;
  const std::string folder = h.dir.file("logs/VELORA_SMD_RECEIVER/requests/");
  // Left by earlier runs: one too old, and more than the size limit.
  test::WriteFile(folder + "old-REQ.xml", "old");
  fs::last_write_time(folder + "old-REQ.xml", fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
  test::WriteFile(folder + "a-REQ.xml", std::string(600, 'a'));
  fs::last_write_time(folder + "a-REQ.xml", fs::file_time_type::clock::now() - std::chrono::hours(2));
  test::WriteFile(folder + "b-REQ.xml", std::string(600, 'b'));
  test::WriteFile(folder + "unrelated.txt", std::string(5000, 'u'));
  h.listener->Limits().RequestLogMaxBytes = 1000;
  h.listener->setOnPostRequest([](const THTTPRequestParams&, std::istream&, THTTPResponseParams&,
                                  THTTPSServerThread& t) { t.CurrentResponseBody() << "<ok/>"; });
  h.Start();
  EXPECT_FALSE(fs::exists(folder + "old-REQ.xml"));  // too old
  EXPECT_FALSE(fs::exists(folder + "a-REQ.xml"));    // oldest beyond the size
  EXPECT_TRUE(fs::exists(folder + "b-REQ.xml"));
  EXPECT_TRUE(fs::exists(folder + "unrelated.txt"));  // not a request log

  const mode_t oldMask = ::umask(022);
  RawClient c(h.Port(), &pki.client, h.trust.get());
  auto res = c.Request("POST /smd HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  ::umask(oldMask);
  EXPECT_EQ(res.status, 200);
  int checked = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() < 40) continue;  // the files of this connection: <36-character id>-REQ.xml
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace velora
