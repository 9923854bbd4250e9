// A peer's certificate names reach the log as one line each: a client over
// real TLS on 127.0.0.1 presents a certificate whose common name carries line
// breaks and terminal escapes, and the listener's log, written by the log
// writer to a file, shows one escaped line for it and no line of the peer's.
#include <gtest/gtest.h>

#include <regex>

#include "common/common.h"
#include "common/logger.h"
#include "net_fixture.h"

namespace velora {
namespace {

using namespace nettest;

// A TLS client certificate with the common name, self-signed or issued by
// the test CA that the listener trusts.
TvlCertificate ClientCertificate(const std::string& commonName, bool trusted) {
  CertParams want;
  want.commonName = commonName;
  want.organisation = "Log Tests";
  want.keyUsage = {"digitalSignature", "keyEncipherment"};
  want.extKeyUsage = {"clientAuth"};
  want.key = TestCerts().client.key.get();
  KeyAndCert kc = MakeCertificate(want, trusted ? &TestCerts().ca : nullptr);
  TvlCertificate c;
  c.cert = std::move(kc.cert);
  c.key = std::move(kc.key);
  if (trusted) c.chain.push_back(ShareCertificate(TestCerts().ca.cert.get()));
  return c;
}

TEST(LogEscape, ACertificateNameCannotForgeALogLine) {
  const struct {
    const char* what;
    std::string commonName;
    bool trusted;
    std::string logged;  // how the name stands in its log line
  } rows[] = {
      {"self-signed, refused", "x\n<fake line>\x1b[2J", false, "x\\n<fake line>\\x1B[2J"},
      {"issued by a trusted CA", "Harbour\r\n2030-01-01 00:00:00CERTINFO: ok\xE2\x80\xAE", true,
       "Harbour\\r\\n2030-01-01 00:00:00CERTINFO: ok\\u202E"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ListenerHarness h;
    test::TempDir logs;
    const std::string file = logs.file("listener.log");
    tvlLoggingThread writer;
    writer.WriteSeconds = 0;
    writer.LogFileHeader = "Listener log";
    writer.onLogFilename = [&file](std::string& name) { name = file; };
    h.listener->setOnLog([&h, &writer](const std::string& line) {
      writer.LogEvent(line);
      h.log.Add(line);
    });
    h.Start();

    const TvlCertificate cert = ClientCertificate(row.commonName, row.trusted);
    {
      RawClient client(h.Port(), &cert, h.trust.get());
      if (row.trusted) {
        ASSERT_EQ(client.handshakeError(), "");
        EXPECT_EQ(client.Request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
      }
      ASSERT_TRUE(h.log.WaitFor(row.trusted ? "CERTINFO: Certificate" : "CERTFAIL")) << h.log.Lines().size();
    }
    h.listener->Stop();
    writer.Stop();  // writes what is still buffered

    const std::string bytes = ReadFileBytes(file);
    EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
    const std::vector<std::string> lines = SplitLines(bytes);
    ASSERT_GE(lines.size(), 2u) << bytes;
    EXPECT_EQ(lines[0], "Listener log");
    // Every line is the writer's: its own time stamp in front.
    const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d.*)");
    int named = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], stamped)) << lines[i];
      if (lines[i].find("CERTINFO: Certificate ") != std::string::npos) {
        ++named;
        EXPECT_EQ(lines[i].substr(lines[i].find("CERTINFO: Certificate ") + 22), row.logged);
      }
    }
    EXPECT_EQ(named, 1) << bytes;
  }
}

}  // namespace
}  // namespace velora
