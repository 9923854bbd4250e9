// Managed servers: the name tables and look-ups, the manager's naming and
// duplicate check, the web server's actions on a real listener (pause keeps
// the port and answers nothing new, stop is final), its parameters, and the
// server monitor's logic.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/common.h"
#include "server/servers.h"
#include "server/smdendpoint.h"
#include "server_fixture.h"

namespace velora::servertest {
namespace {

// Sunrise's TLS certificate from the shared test PKI. The harbour listener accepts it, as the
// deliver posts below show.
const TvlCertificate& SunriseTls() { return test::TestPkiCertificate("sunrise.tls.p12"); }

// Port=0 lets the system choose a free port, which is read back through Server().Port(). An extra
// line goes last, which is how a test supplies a clashing Name.
std::vector<std::string> HarbourParameters(const ServerHome& home, const std::string& extra = "") {
  std::vector<std::string> p = {"Port=0", "ProfileName=harbour", "ProfileFolder=" + home.path(),
                                "BindAddress=127.0.0.1"};
  if (!extra.empty()) p.push_back(extra);
  return p;
}

// Whether something accepts TCP connections on the port (the backlog of a
// paused listener does).
bool PortBound(int port) {
  // A plain TCP connect without TLS. The socket is closed whatever the outcome.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(ServerTables, NamesLookUpsAndDefaults) {
  EXPECT_EQ(TVLSMDServerManager::TypeByTypeName("web server"), vlHTTPSServer);
  EXPECT_EQ(TVLSMDServerManager::TypeByTypeName("HL7 FILE MOVER"), vlFileMover);
  EXPECT_EQ(TVLSMDServerManager::TypeByTypeName("ftp"), vlUnknown);
  EXPECT_EQ(TVLSMDServerManager::StatusByStatusName("idle"), vlssIdle);
  EXPECT_EQ(TVLSMDServerManager::StatusByStatusName("unitialised"), vlssNil);  // not among the first five
  EXPECT_EQ(TVLSMDServerManager::ActionNames(), "Start\r\nStop\r\nRestart\r\nDisable\r\nEnable\r\nPause\r\nResume\r\n");
  EXPECT_EQ(TVLSMDServerManager::ServerTypeNames(),
            "Web Server\r\nHL7 Server\r\nHL7 Client Server\r\nHL7 File Mover\r\nUnknown Server Type\r\n");
  EXPECT_EQ(VLWebServerDefaultParameters,
            "name=\r\nStartStatus=Active\r\nPort=21443\r\nProfileName=smd\r\nProfileFolder=");

  // The key is given as "NAME" but reported as "Name", so keys match regardless of case.
  tVLSMDCustomServerObject plain({"NAME=Plain"});
  EXPECT_EQ(plain.Name(), "Plain");
  EXPECT_EQ(plain.Descrption(), "Server operates as a Unknown Server Type");
  EXPECT_EQ(plain.Information(), "No information");
  // Information reports LastError once it is set, and otherwise "No information".
  plain.LastError = "port taken";
  EXPECT_EQ(plain.Information(), "port taken");
  EXPECT_EQ(plain.Parameters(), "Name=Plain\r\nStartStatus=Active");
}

// Servers without a Name take "Web Server N" in the order they are added, and AddServer returns
// the index. Only events of type 5 or lower are kept. The refused duplicate throws before
// starting, so it adds neither a server nor a start event.
TEST(WebServers, AreNamedInTurnAndRefuseADuplicateName) {
  ServerHome home;
  std::vector<std::string> events;  // outlives the manager, whose servers log as they end
  TVLSMDServerManager manager;
  manager.OnLogEvent = [&](const std::string& name, int type, const std::string& message) {
    if (type <= 5) events.push_back(name + "|" + std::to_string(type) + "|" + message);
  };
  EXPECT_EQ(manager.AddServer(std::make_unique<TVLWebServer>(HarbourParameters(home))), 0);
  EXPECT_EQ(manager.AddServer(std::make_unique<TVLWebServer>(HarbourParameters(home))), 1);
  EXPECT_EQ(manager.ServerByIndex(0)->Name(), "Web Server 1");
  EXPECT_EQ(manager.ServerByIndex(1)->Name(), "Web Server 2");
  EXPECT_EQ(manager.ServerByIndex(2), nullptr);
  EXPECT_EQ(manager.ServerByIndex(0)->StatusName(), "Active");
  EXPECT_EQ(manager.ServerByIndex(0)->Descrption(), "Server operates as a Web Server");
  try {
    manager.AddServer(std::make_unique<TVLWebServer>(HarbourParameters(home, "Name=Web Server 2")));
    ADD_FAILURE() << "added";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Server Web Server 2 already exists");
  }
  EXPECT_EQ(manager.Count(), 2);
  EXPECT_EQ(events, (std::vector<std::string>{"Web Server 1|2|Server Web Server 1 Started.",
                                              "Web Server 2|2|Server Web Server 2 Started."}));
}

TEST(WebServers, PauseKeepsThePortAndAnswersNothingNewStopIsFinal) {
  ServerHome home;
  TVLSMDServerManager manager;
  auto created = std::make_unique<TVLWebServer>(HarbourParameters(home));
  TVLWebServer& web = *created;
  // The status is Idle before AddServer; adding the server to the manager starts it.
  EXPECT_EQ(web.StatusName(), "Idle");  // created, not yet started
  manager.AddServer(std::move(created));
  // Read after AddServer because Port=0 resolves only once the listener runs.
  const int port = web.Server().Port();
  ASSERT_GT(port, 0);
  EXPECT_TRUE(HandshakeCompletes(port, SunriseTls(), 5s));

  // Paused, the port still accepts TCP through its backlog, but nothing answers. The handshake
  // therefore ends at Connect's 700ms read timeout.
  web.setAction(vlsaPause);
  EXPECT_EQ(web.StatusName(), "Idle");
  EXPECT_TRUE(PortBound(port));
  EXPECT_FALSE(HandshakeCompletes(port, SunriseTls(), 700ms));

  web.setAction(vlsaResume);
  EXPECT_EQ(web.StatusName(), "Active");
  const Reply reply = PostTls(port, "/smd", DeliverRequest(DeliverParams{}), SunriseTls());
  EXPECT_EQ(XPathText(reply.body, "//smd:status"), "ok") << reply.error << reply.body;

  web.setAction(vlsaRestart);  // changes nothing
  EXPECT_EQ(web.StatusName(), "Active");

  // Stop releases the port, which is polled because closing can lag. Afterwards every start-like
  // action throws the same message and leaves the status Idle.
  web.Stop();
  EXPECT_EQ(web.StatusName(), "Idle");
  EXPECT_FALSE(web.Server().Running());
  EXPECT_TRUE(WaitUntil([&] { return !PortBound(port); }, 5s));
  for (tvlServerActions action : {vlsaStart, vlsaEnable, vlsaResume}) {
    try {
      web.setAction(action);
      ADD_FAILURE() << "started again";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Server Web Server 1 was stopped and cannot be started again; add a new server");
    }
  }
  EXPECT_EQ(web.StatusName(), "Idle");
}

TEST(WebServers, ReportTheirParametersAndTakeThePortDefault) {
  ServerHome home;
  // An unreadable Port value falls back to 21443, in both Parameters and ConfiguredPort.
  TVLWebServer web({"Name=Lab", "Port=abc", "ProfileName=harbour", "ProfileFolder=" + home.path()});
  const std::vector<std::string> lines = SplitLines(web.Parameters());
  EXPECT_EQ(ValueFor(lines, "Name"), "Lab");
  EXPECT_EQ(ValueFor(lines, "Port"), "21443");
  EXPECT_EQ(ValueFor(lines, "ProfileName"), "harbour");
  EXPECT_EQ(web.Server().ConfiguredPort(), 21443);
}

TEST(WebServers, BringListenerAndRequestLinesToTheLog) {
  ServerHome home;
  std::mutex mutex;
  std::vector<std::string> lines;
  TVLSMDServerManager manager;
  // Log events arrive from listener threads while the test thread reads lines, hence the mutex in
  // both places.
  manager.OnLogEvent = [&](const std::string&, int type, const std::string& message) {
    std::lock_guard lock(mutex);
    lines.push_back(std::to_string(type) + "|" + message);
  };
  auto created = std::make_unique<TVLWebServer>(HarbourParameters(home));
  TVLWebServer& web = *created;
  manager.AddServer(std::move(created));
  // A client whose certificate no trusted root vouches for is refused, and
  // that refusal reaches the log.
  const TvlCertificate& rogue = test::TestPkiCertificate("sunrise.selfsigned.p12");
  const Reply refused = PostTls(web.Server().Port(), "/smd", DeliverRequest(DeliverParams{}), rogue, 5s);
  EXPECT_NE(refused.status, 200);
  // The reply is ignored, and only the log lines it produces are checked.
  PostTls(web.Server().Port(), "/smd", "not xml", SunriseTls());
  auto has = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil([&] { return has("POST /smd"); }, 5s));
  EXPECT_TRUE(has("14|") && has("SOAP ERROR: "));  // the validator's refusal
  EXPECT_TRUE(has("25|"));                         // a certificate line of the listener
}

TEST(ServerMonitor, CreatesAWebServerFromTheGridAndAppliesActions) {
  ServerHome home;
  TVLSMDServerManager manager;
  TvlServerMonitor monitor(manager);
  EXPECT_EQ(monitor.TypeChoices().size(), 5u);
  EXPECT_EQ(monitor.ActionChoices().size(), 7u);
  monitor.ProfileChoices = {"harbour.yri", "sunrise.yri"};
  monitor.AddServer();
  EXPECT_TRUE(monitor.PanelEnabled());
  monitor.ChooseType("Web Server");
  monitor.ChooseProfile("harbour.yri");
  // Five rows follow the default parameter order, so index 2 is Port and index 4 is ProfileFolder.
  // ProfileName "harbour" is taken from "harbour.yri" without its extension.
  auto rows = monitor.ParameterRows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[3], (std::pair<std::string, std::string>{"ProfileName", "harbour"}));
  rows[2].second = "0";
  rows[4].second = home.path();
  rows.emplace_back("BindAddress", "127.0.0.1");
  monitor.SetParameterRows(rows);
  EXPECT_TRUE(monitor.Create());
  EXPECT_FALSE(monitor.PanelEnabled());
  ASSERT_EQ(monitor.ServerRows().size(), 1u);
  EXPECT_EQ(monitor.ServerRows()[0].name, "Web Server 1");
  EXPECT_EQ(monitor.ServerRows()[0].statusName, "Active");
  EXPECT_EQ(monitor.ServerRows()[0].information, "No information");
  // Actions are applied by row index. After Stop, Start throws just as it does on the server
  // itself.
  monitor.ApplyAction(0, vlsaStop);
  EXPECT_EQ(monitor.ServerRows()[0].statusName, "Idle");
  EXPECT_THROW(monitor.ApplyAction(0, vlsaStart), std::runtime_error);

  // Other types build nothing; a refused profile leaves the panel open.
  monitor.AddServer();
  // A type other than Web Server gives no rows, and Create returns false. An unknown profile makes
  // Create throw, which keeps the panel open and the manager at one server.
  monitor.ChooseType("HL7 Server");
  EXPECT_TRUE(monitor.ParameterRows().empty());
  EXPECT_FALSE(monitor.Create());
  monitor.ChooseType("Web Server");
  monitor.ChooseProfile("default.yri");
  EXPECT_THROW(monitor.Create(), std::runtime_error);
  EXPECT_TRUE(monitor.PanelEnabled());
  EXPECT_EQ(manager.Count(), 1);
}

}  // namespace
}  // namespace velora::servertest
