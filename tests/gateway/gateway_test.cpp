// The mailbox gateway client against the mailbox service double on loopback.
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "common/common.h"
#include "identity/profile.h"
#include "mailbox_double.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using test::MailboxDouble;

// The gateway account the double is configured with; the profile below logs in with the same
// values.
constexpr const char* kGatewayUser = "SMD@gateway.test";
constexpr const char* kKey = "gatewaykey";

// Builds the double's JSON configuration. Extra members are added after a comma, so callers pass
// JSON members without braces.
std::string DoubleConfig(const std::string& extra = "") {
  return std::string("{\"gateway_user\": \"") + kGatewayUser + "\", \"gateway_key\": \"" + kKey + "\"" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// A profile of the gateway account on the double, read from its profile file.
std::unique_ptr<tlegacyVeloraProfile> GatewayProfile(const test::TempDir& home, const MailboxDouble& d,
                                                     const std::string& key = kKey) {
  // The host, the double's two ports joined by semicolons, the user, the key and a description
  // fill the profile lines. EncodeProfileLines turns them into the file that the profile
  // constructor reads from home under the name gw.
  const std::vector<std::string> lines = {"127.0.0.1",
                                          std::to_string(d.pop3Port()) + ";" + std::to_string(d.smtpPort()) + ";",
                                          "",
                                          kGatewayUser,
                                          key,
                                          "",
                                          "gateway on the double"};
  test::WriteFile(home.file("gw.yri"), EncodeProfileLines(lines));
  return std::make_unique<tlegacyVeloraProfile>(home.path(), "gw", true);
}

// compare(0, n, prefix) == 0 is a prefix test, so recorded commands can be counted by their
// leading words.
size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Each Start makes a new double and profile, so a test can call it again with another
// configuration; the same client is kept and given the new profile.
class Gateway : public ::testing::Test {
 protected:
  void Start(const std::string& extra = "", const std::string& key = kKey) {
    double_ = std::make_unique<MailboxDouble>(DoubleConfig(extra));
    // Without a working double the test is skipped. GTEST_SKIP inside a helper only returns from
    // Start, so callers check IsSkipped themselves.
    if (!double_->started()) GTEST_SKIP() << double_->problem();
    profile_ = GatewayProfile(home_, *double_, key);
    client_.setProfile(profile_.get());
    // A 5 s limit keeps a stuck exchange from hanging the test; some tests lower it after Start.
    client_.Timeout = 5s;
  }
  MailboxDouble& Double() { return *double_; }

  test::TempDir home_;
  std::unique_ptr<MailboxDouble> double_;
  std::unique_ptr<tlegacyVeloraProfile> profile_;
  vlVeloraClient client_;
};

TEST_F(Gateway, LogsInAsItselfAndAsAnotherMailboxOnlyWithTheRightKey) {
  struct Case {
    const char* key;
    const char* asUser;
    bool accepted;
  } cases[] = {
      {kKey, "", true},
      {kKey, "Box1@gateway.test", true},
      {"wrongkey", "", false},
      {"wrongkey", "box1@gateway.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " as '" + c.asUser + "'");
    // Started again for each case, so each begins with a fresh double holding one message in box1.
    Start("\"mailboxes\": {\"box1@gateway.test\": [\"Subject: one\\r\\n\\r\\nbody\"]}", c.key);
    if (IsSkipped()) return;
    // Both services must agree on acceptance; logging out first makes each login a fresh exchange.
    for (tvlClientServiceType service : {vlsvcClient, vlsvcMessenger}) {
      client_.Logout();
      EXPECT_EQ(client_.login(service, c.asUser), c.accepted) << client_.LastLoginError();
      if (c.accepted) {
        // The logged-in user is asUser as given, with its case, or the gateway user when asUser is
        // empty.
        EXPECT_EQ(client_.LoggedInUser(), *c.asUser ? std::string(c.asUser) : std::string(kGatewayUser));
      } else {
        EXPECT_NE(client_.LastLoginError().find("refused the login"), std::string::npos) << client_.LastLoginError();
        // The refusal text must never echo the key that was tried.
        EXPECT_EQ(client_.LastLoginError().find(c.key), std::string::npos);
      }
    }
    if (c.accepted && *c.asUser) {
      // Acting as the mailbox means seeing that mailbox's messages.
      EXPECT_NE(client_.ListMessages(c.asUser).find("1 uid-0001-"), std::string::npos);
    }
    if (!c.accepted) {
      try {
        // After a refused login, each operation throws naming the service whose login failed:
        // Messenger for CertRequest, Client for ListMessages.
        client_.CertRequest({"8003620000000001"}, c.asUser);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Login Failed on Messenger service");
      }
      try {
        client_.ListMessages(c.asUser);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Login Failed on Client service");
      }
    }
    client_.Logout();
  }
}

TEST_F(Gateway, KeyIsCutToTenCharactersAndFallsBackToTheEmailPassword) {
  // "gatewaykeyXYZ" is cut to its first ten characters, "gatewaykey", which equals kKey, so the
  // login succeeds.
  Start("", "gatewaykeyXYZ");
  if (IsSkipped()) return;
  EXPECT_TRUE(client_.login(vlsvcBoth, ""));
  client_.Logout();
  // With Key empty, the emailpassword value is used instead.
  profile_->Key.clear();
  profile_->ACI->SetValues("emailpassword", kKey);
  EXPECT_TRUE(client_.login(vlsvcMessenger, ""));
  client_.Logout();
  // With neither set, login throws rather than returning false.
  profile_->ACI->SetValues("emailpassword", "");
  EXPECT_THROW(
      {
        try {
          client_.login(vlsvcMessenger, "");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "LOGIN: Profile has no credentials");
          throw;
        }
      },
      std::runtime_error);
  // A client with no profile refuses any operation before it connects.
  vlVeloraClient bare;
  try {
    bare.CertRequest({"x"}, "");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LOGIN: Profile not assigned");
  }
}

TEST_F(Gateway, ReusesConnectionsForTheSameMailboxUser) {
  Start("\"cert\": {\"A\": \"550 (8) box1@gateway.test:ok\"}");
  if (IsSkipped()) return;
  client_.CertRequest({"A"}, "box1@gateway.test");
  client_.CertRequest({"A"}, "box1@gateway.test");
  // Two requests for the same mailbox authenticate once; the second reuses the open connection.
  EXPECT_EQ(Count(Double().Commands("smtp"), "AUTH CRAM-MD5"), 1u);
  // The own user is recorded under its user ID, so an empty AsUser logs in again.
  client_.CertRequest({"A"}, "");
  client_.CertRequest({"A"}, "");
  // The two requests with an empty AsUser each log in again, three authentications in all. The two
  // QUITs show that two of those connections were closed while the last one stays open.
  EXPECT_EQ(Count(Double().Commands("smtp"), "AUTH CRAM-MD5"), 3u);
  EXPECT_EQ(Count(Double().Commands("smtp"), "QUIT"), 2u);
}

TEST_F(Gateway, CertRequestReturnsTheScriptedLinesAndParsesThem) {
  Start(
      "\"cert\": {\"8003620000000001\": \"550 (8) box1@gateway.test:known\","
      " \"8003620000000002\": \"550 (7) old@gateway.test:legacy\"},"
      " \"cert_default\": \"250 (0) :not known\"");
  if (IsSkipped()) return;
  // The empty item is skipped, "X" has no scripted reply and gets cert_default, and the replies
  // are joined with CR LF.
  std::string reply = client_.CertRequest({"8003620000000001", "", "8003620000000002", "X"}, "");
  EXPECT_EQ(reply,
            "550 (8) box1@gateway.test:known\r\n550 (7) old@gateway.test:legacy\r\n250 (0) :not known\r\n");
  EXPECT_EQ(Count(Double().Commands("smtp"), "cert "), 3u);  // the empty item sends nothing

  // Status is the first four characters, or the whole line when it is shorter. The version is the
  // number in parentheses, or -1 when it is missing or not a number. The mailbox is the text after
  // the parentheses up to the colon.
  struct Case {
    const char* line;
    const char* status;
    int version;
    const char* mailbox;
  } cases[] = {
      {"550 (8) box1@gateway.test:known", "550 ", 8, "box1@gateway.test"},
      {"550 (7) old@x:", "550 ", 7, "old@x"},
      {"250 (x) a@b:c", "250 ", -1, "a@b"},
      {"250 no details", "250 ", -1, ""},
      {"55", "55", -1, ""},
  };
  for (const auto& c : cases) {
    TvlCertReply r = ParseCertReply(c.line);
    EXPECT_EQ(r.status, c.status) << c.line;
    EXPECT_EQ(r.clientVersion, c.version) << c.line;
    EXPECT_EQ(r.mailbox, c.mailbox) << c.line;
  }
  EXPECT_TRUE(ParseCertReply("250 (1) a:b").is250());
  EXPECT_TRUE(ParseCertReply("550 (1) a:b").is550());
}

TEST_F(Gateway, SendMessageDeliversDotLinesIntactAndReportsTheReplies) {
  Start();
  if (IsSkipped()) return;
  // The body has lines starting with dots and one with an embedded CR LF, which must be sent as
  // two lines.
  std::vector<std::string> body = {"Subject: test", "", "first", ".", "..two dots", ".lead",
                                   "split\r\nin two", "last"};
  std::string transcript = client_.SendMessage("velora@gateway.test", "box1@gateway.test", body, "");
  // The transcript is each SMTP reply in order, each ending in CR LF.
  EXPECT_EQ(transcript, "250 OK sender\r\n250 OK recipient\r\n354 end data with <CR><LF>.<CR><LF>\r\n"
                        "250 OK message accepted\r\n");
  // The stored text equals the body, split at the embedded break; a line holding a single dot did
  // not end the data early.
  EXPECT_EQ(Double().Stored(1),
            "Subject: test\r\n\r\nfirst\r\n.\r\n..two dots\r\n.lead\r\nsplit\r\nin two\r\nlast\r\n\r\n");
  EXPECT_NE(Double().StoredEnvelope(1).find("box1@gateway.test"), std::string::npos);
  // Nothing of the body was taken as a command.
  std::vector<std::string> smtp = Double().Commands("smtp");
  EXPECT_EQ(Count(smtp, "MAIL FROM: velora@gateway.test"), 1u);
  EXPECT_EQ(Count(smtp, "RCPT TO: box1@gateway.test"), 1u);
  // Body lines never appear among the recorded commands.
  EXPECT_EQ(Count(smtp, "last"), 0u);
  EXPECT_EQ(Count(smtp, "..two"), 0u);
  // The message reached the mailbox it was sent to.
  EXPECT_NE(client_.ListMessages("box1@gateway.test").find("1 uid-"), std::string::npos);
}

TEST_F(Gateway, SendMessageFailuresRaiseWithTheReply) {
  Start(
      "\"data_reply\": {\"dup@gateway.test\": \"551 -ERR The SMD message ID is a duplicate\"},"
      " \"rcpt_refuse\": [\"nobody@gateway.test\"]");
  if (IsSkipped()) return;
  try {
    // A 551 reply to DATA raises with "DATA exchanged failed" and the reply text, which
    // HoldsDuplicateReport recognises.
    client_.SendMessage("velora@gateway.test", "dup@gateway.test", {"a", "b"}, "");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DATA exchanged failed 551 -ERR The SMD message ID is a duplicate\r\n");
    EXPECT_TRUE(HoldsDuplicateReport(e.what()));
  }
  try {
    // A refused recipient raises at RCPT, before any DATA, as the single DATA counted below shows.
    client_.SendMessage("velora@gateway.test", "nobody@gateway.test", {"a"}, "");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TO exchanged failed 550 No such mailbox nobody@gateway.test\r\n");
  }
  EXPECT_EQ(Count(Double().Commands("smtp"), "DATA"), 1u);  // nothing more after the refusal
  // An empty body gives an empty transcript.
  EXPECT_EQ(client_.SendMessage("a@b", "c@d", {}, ""), "");
}

TEST_F(Gateway, FetchDeleteAndListingsFollowTheMailbox) {
  Start(
      "\"mailboxes\": {\"box1@gateway.test\": [\"Subject: one\\r\\n\\r\\n.dot line\\r\\nend\","
      " \"Subject: two\"]},"
      " \"top_smd\": [\"1 SMD-A\", \"2 SMD-B\", \"3 SMD-C\"],"
      " \"aci\": {\"A\": [\"Userid=box1\", \"Theirdomain=gateway.test\"]}");
  if (IsSkipped()) return;
  const std::string box = "box1@gateway.test";

  std::vector<std::string> received;
  // The callback sets del and handled; throwing for message two leaves it neither deleted nor
  // reported.
  client_.OnMessageReceived = [&](const std::string& text, bool& del, bool& handled) {
    received.push_back(text);
    if (text.find("two") != std::string::npos) throw std::runtime_error("cannot handle");
    del = true;
    handled = true;
  };
  // Id 9 does not exist; its -ERR reply is put into the transcript and the fetch goes on to id 2.
  std::string transcript = client_.FetchMessages({"1", "9", "2"}, box);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], "Subject: one\r\n\r\n.dot line\r\nend\r\n");
  EXPECT_EQ(transcript.substr(0, transcript.find("Requesting 9")),
            "Requesting 1\r\n+OK 30 octets\r\nMessage received and Handled.  Deleted from Server.");
  EXPECT_NE(transcript.find("Requesting 9\r\n-ERR no such message\r\n"), std::string::npos);
  EXPECT_EQ(transcript.find("two"), std::string::npos);  // the raising callback reports nothing
  EXPECT_EQ(client_.LoggedInUser(), "");                  // logged out after deleting

  // An item is an id, optionally followed by a space and a date; the double records mailbox, id
  // and the date part, which is empty when none is given.
  EXPECT_EQ(client_.DeleteMessages({"2 1905-07-06"}, box), "+OK message 2 deleted\r\n");
  EXPECT_EQ(Double().Deleted(), box + "\t1\t\n" + box + "\t2\t1905-07-06\n");
  EXPECT_EQ(client_.DeleteMessages({"7"}, box), "-ERR no such message\r\n");

  // -1 asks for all lines as "TOP SMD *", 2 for two; the result is the opening reply followed
  // directly by the listing.
  EXPECT_EQ(client_.SMDTOP(box, -1), "+OK SMD listing follows1 SMD-A\r\n2 SMD-B\r\n3 SMD-C\r\n.\r\n\r\n");
  EXPECT_EQ(client_.SMDTOP(box, 2), "+OK SMD listing follows1 SMD-A\r\n2 SMD-B\r\n.\r\n\r\n");
  std::vector<std::string> pop = Double().Commands("pop3");
  EXPECT_EQ(Count(pop, "TOP SMD *"), 1u);
  EXPECT_EQ(Count(pop, "TOP SMD 2"), 1u);

  // Each ACI item gets a bracketed section ended by a dot line; B has no scripted data, so its
  // section is empty.
  EXPECT_EQ(client_.ACIRequest({"A", "B"}, ""),
            "[A]\r\nUserid=box1\r\nTheirdomain=gateway.test\r\n.\r\n\r\n[B]\r\n.\r\n\r\n");
  EXPECT_EQ(client_.Notify({"x1"}, ""), "250 OK\r\n");
  EXPECT_EQ(client_.ListMessages(box), "");  // both messages are gone

  // Empty lists send nothing.
  size_t before = Double().Commands("smtp").size() + Double().Commands("pop3").size();
  // Logout's own commands are sent before the count is taken again.
  client_.Logout();
  before = Double().Commands("smtp").size() + Double().Commands("pop3").size();
  EXPECT_EQ(client_.Notify({}, ""), "");
  EXPECT_EQ(client_.ACIRequest({}, ""), "");
  EXPECT_EQ(client_.DeleteMessages({}, box), "");
  EXPECT_EQ(client_.FetchMessages({}, box), "");
  // The four empty calls send no command to either service.
  EXPECT_EQ(Double().Commands("smtp").size() + Double().Commands("pop3").size(), before);
}

TEST_F(Gateway, ValuesWithControlCharactersNeverReachTheService) {
  Start();
  if (IsSkipped()) return;
  client_.OnMessageReceived = [](const std::string&, bool&, bool&) {};
  // CR LF followed by a command would become a second command if sent as it is.
  const std::string injected = "8003620000000001\r\nRSET";
  // Each operation checks its values first and throws EvlGatewayRefused, so no connection is made,
  // as the empty command lists below show.
  EXPECT_THROW(client_.CertRequest({injected}, ""), EvlGatewayRefused);
  EXPECT_THROW(client_.Notify({"a\nRSET"}, ""), EvlGatewayRefused);
  EXPECT_THROW(client_.ACIRequest({"a\rRSET"}, ""), EvlGatewayRefused);
  EXPECT_THROW(client_.SendMessage("a@b\r\nRSET", "c@d", {"x"}, ""), EvlGatewayRefused);
  EXPECT_THROW(client_.SendMessage("a@b", "c@d\r\nRSET", {"x"}, ""), EvlGatewayRefused);
  EXPECT_THROW(client_.DeleteMessages({"1\r\nRSET"}, "box1@gateway.test"), EvlGatewayRefused);
  EXPECT_THROW(client_.FetchMessages({"1\x01"}, "box1@gateway.test"), EvlGatewayRefused);
  EXPECT_THROW(client_.ListMessages("box1@gateway.test\r\nRSET"), EvlGatewayRefused);
  try {
    client_.CertRequest({injected}, "");
  } catch (const EvlGatewayRefused& e) {
    // The refusal shows the value with its control characters written as \x escapes.
    EXPECT_NE(std::string(e.what()).find("8003620000000001\\x0D\\x0ARSET"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(Double().Commands("smtp").empty());
  EXPECT_TRUE(Double().Commands("pop3").empty());
}

TEST_F(Gateway, SecretsStayOutOfTheWireLogAndTheTexts) {
  Start("\"cert\": {\"A\": \"550 (8) box1@gateway.test:ok\"}");
  if (IsSkipped()) return;
  // The replies, the recorded commands and the login error are gathered into one text that must
  // not hold either key.
  std::string all = client_.CertRequest({"A"}, "");
  all += client_.CertRequest({"A"}, "box1@gateway.test");
  client_.Logout();
  for (const auto& service : {"smtp", "pop3"}) {
    for (const auto& line : Double().Commands(service)) all += line + "\n";
  }
  profile_->Key = "badkey";
  // login returns false for the wrong key, and its error is added to the text.
  if (!client_.login(vlsvcMessenger, "box1@gateway.test")) all += client_.LastLoginError();
  EXPECT_EQ(all.find(kKey), std::string::npos) << all;
  EXPECT_EQ(all.find("badkey"), std::string::npos) << all;
}

TEST_F(Gateway, StalledOrDroppedServiceEndsWithinTheTimeOut) {
  // Each case stalls one service at one step; the operation must throw EvlGatewayTimeout naming
  // the limit and end well within 3 s.
  struct Case {
    const char* config;
    const char* operation;
  } cases[] = {
      {"\"stall\": {\"service\": \"smtp\", \"on\": \"greeting\"}", "cert"},
      {"\"stall\": {\"service\": \"smtp\", \"on\": \"cert\"}", "cert"},
      {"\"stall\": {\"service\": \"smtp\", \"on\": \"DATA\"}", "send"},
      {"\"stall\": {\"service\": \"pop3\", \"on\": \"RETR\"}", "fetch"},
      {"\"stall\": {\"service\": \"pop3\", \"on\": \"dele\"}", "delete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Start(c.config);
    if (IsSkipped()) return;
    // Lowered after Start, which sets 5 s.
    client_.Timeout = 400ms;
    client_.OnMessageReceived = [](const std::string&, bool&, bool&) {};
    const std::string op = c.operation;
    auto started = std::chrono::steady_clock::now();
    try {
      if (op == "cert") client_.CertRequest({"A"}, "");
      if (op == "send") client_.SendMessage("a@gateway.test", "b@gateway.test", {"x"}, "");
      if (op == "fetch") client_.FetchMessages({"1"}, "box1@gateway.test");
      if (op == "delete") client_.DeleteMessages({"1"}, "box1@gateway.test");
      ADD_FAILURE() << "no time-out";
    } catch (const EvlGatewayTimeout& e) {
      EXPECT_NE(std::string(e.what()).find("did not answer within 400 ms"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    client_.Logout();
  }

  // A connection dropped while a "cert" reply is awaited ends the lookup quietly.
  Start("\"drop\": {\"service\": \"smtp\", \"on\": \"cert\"}");
  // A connection dropped while a cert reply is awaited gives an empty result, with no exception.
  EXPECT_EQ(client_.CertRequest({"A", "B"}, ""), "");
  // A dropped deletion gives an empty result.
  Start("\"drop\": {\"service\": \"pop3\", \"on\": \"dele\"}");
  EXPECT_EQ(client_.DeleteMessages({"1"}, "box1@gateway.test"), "");
}

// A service that sends each line well within the time-out, but too slowly to
// finish, is cut off at the time-out of the whole operation: one listing, or
// all the replies of one request, however many lines they have.
TEST_F(Gateway, TricklingServiceEndsAtTheOperationsDeadline) {
  // Eight messages or lines, each sent 0.5 s apart, need about 4 s, more than the 1.5 s allowed,
  // though each gap is within the limit.
  std::string messages;
  for (int i = 0; i < 8; ++i) messages += std::string(i ? ", " : "") + "\"Subject: " + std::to_string(i) + "\"";
  std::string lines;
  for (int i = 0; i < 8; ++i) lines += std::string(i ? ", " : "") + "\"line " + std::to_string(i) + "\"";
  struct Case {
    std::string config;
    const char* operation;
  } cases[] = {
      {"\"mailboxes\": {\"box1@gateway.test\": [" + messages +
           "]}, \"trickle\": {\"service\": \"pop3\", \"on\": \"UIDL\", \"seconds\": 0.5}",
       "list"},
      {"\"top_smd\": [" + lines + "], \"trickle\": {\"service\": \"pop3\", \"on\": \"TOP SMD\", \"seconds\": 0.5}",
       "top"},
      {"\"aci\": {\"A\": [" + lines + "]}, \"trickle\": {\"service\": \"smtp\", \"on\": \"ACI\", \"seconds\": 0.5}",
       "aci"},
      {"\"trickle\": {\"service\": \"smtp\", \"on\": \"cert\", \"seconds\": 0.5}", "cert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    Start(c.config);
    if (IsSkipped()) return;
    client_.Timeout = 1500ms;  // each line comes within a third of it
    const std::string op = c.operation;
    auto started = std::chrono::steady_clock::now();
    try {
      if (op == "list") client_.ListMessages("box1@gateway.test");
      if (op == "top") client_.SMDTOP("", -1);
      if (op == "aci") client_.ACIRequest({"A"}, "");
      if (op == "cert") client_.CertRequest({"A", "B", "C", "D", "E", "F", "G", "H"}, "");
      ADD_FAILURE() << "no time-out";
    } catch (const EvlGatewayTimeout& e) {
      EXPECT_NE(std::string(e.what()).find("did not answer within 1500 ms, the time allowed for the whole operation"),
                std::string::npos)
          << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // At least 1.4 s shows the limit is not hit early; under 3 s shows the client did not wait for
    // all eight lines.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 3s);
    client_.Logout();
  }
}

TEST_F(Gateway, AbortFromAnotherThreadEndsAWaitAtOnce) {
  Start("\"stall\": {\"service\": \"smtp\", \"on\": \"cert\"}");
  if (IsSkipped()) return;
  // The limit is 30 s, so only Abort can end the stalled wait within the 5 s checked below.
  client_.Timeout = 30s;
  // Abort comes from another thread while CertRequest is waiting for the stalled cert reply.
  std::thread stopper([this] {
    std::this_thread::sleep_for(300ms);
    client_.Abort();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client_.CertRequest({"A"}, ""), std::runtime_error);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // After Abort, a new login fails with the time-out exception instead of connecting again.
  EXPECT_THROW(client_.login(vlsvcMessenger, ""), EvlGatewayTimeout);  // and stays stopped
}

}  // namespace
}  // namespace velora
