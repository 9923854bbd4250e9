// The message history of a start folder: the state of each sent copy from
// the outbox, its stamped transport response and its expiry; received
// requests with their sender and delivered document; undeliverable and
// rejected files with their reasons, retried and removed as `velora queue`
// does; and the search over all three.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "app/installdata.h"
#include "app/messages.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setaside.h"
#include "client/setup.h"
#include "common/common.h"
#include "identity/profile.h"
#include "support.h"
#include "testprofiles.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Prefix placed before the sender's number inside senderOrganisation. The history must strip it to
// report senderHpio.
const char* const kHpioUri = "http://ns.electronichealth.net.au/id/hi/hpio/1.0/";

// SetUp installs the default data and creates profiles harbour and sunrise. It also adds sunrise
// as harbour's recipient, so sent copies can take their recipient number from that record.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDefaultData(home());
    for (const char* name : {"harbour", "sunrise"}) {
      TProfileSetup setup = test::TestProfileSetup(home(), name, "https://127.0.0.1:9/smd");
      CreateProfile(setup);
    }
    AddRecipient(test::TestRecipientSetup(home(), "harbour", "sunrise", "https://127.0.0.1:9/smd"));
  }
  const std::string& home() const { return home_.path(); }
  // Builds a fresh profile object from the files on each call; the caller owns it.
  std::unique_ptr<tlegacyVeloraProfile> Profile(const std::string& name) {
    return std::make_unique<tlegacyVeloraProfile>(home(), name, true);
  }
  // A sent copy of harbour's for sunrise's lab, expiring hours from now,
  // with lines stamped on top.
  std::string Copy(const std::string& file, double expiryHours, const std::vector<std::string>& stamped = {}) {
    // A new id per copy. The value returned passes through StripUrnUuid, the form the history's
    // messageId is compared against.
    const std::string id = getUniqueIdentifier();
    auto harbour = Profile("harbour");
    // Now() + expiryHours / 24 treats Now() as counting days. So 200 hours lands about 8.33 days
    // ahead, and -1 lands one hour in the past.
    std::string text = SentMessageText("MSH|^~\\&|\r", file, id, UTCTimestamp(Now() + expiryHours / 24),
                                       "To: <lab@sunrise.example>\"Sunrise Pathology\"", "From: <desk@harbour.example> \"Harbour\"");
    // Each stamped line is put in front of the text, so the last line in the list ends up first in
    // the file.
    for (const std::string& line : stamped) text = line + "\r\n" + text;
    const std::string path = SentMessageFile(*harbour, id);
    // The sent-store folder may not exist yet in a fresh home.
    ForceDirectories(fs::path(path).parent_path().string());
    test::WriteFile(path, text);
    return StripUrnUuid(id);
  }
  // Record laid out as id, endpoint URL, attempt count, 0, an empty line and the envelope. The
  // attempt count separates "not posted yet" (0) from "posted 3 times" (3).
  void QueueRecord(const std::string& id, int attempts) {
    auto harbour = Profile("harbour");
    test::WriteFile(OutboxQueueFolder(*harbour) + id + ".xml",
                    id + "\r\nhttps://127.0.0.1:9/smd\r\n" + std::to_string(attempts) + "\r\n0\r\n\r\n<Envelope/>");
  }
  TvlMessageHistory Load() { return LoadMessageHistory(home()); }

  test::ScopedHome home_;
};

// queued and posted differ only in their attempt count. transmitted has neither an outbox record
// nor a stamp. delivered and refused carry x-delivered stamps. expired has its expiry an hour in
// the past.
TEST_F(MessagesTest, SentStateFollowsTheOutboxTheStampedResponseAndTheExpiry) {
  const std::string queued = Copy("queued.hl7", 200);
  QueueRecord(queued, 0);
  const std::string posted = Copy("posted.hl7", 200);
  QueueRecord(posted, 3);
  const std::string transmitted = Copy("transmitted.hl7", 200);
  const std::string delivered = Copy("delivered.hl7", 200, {"x-delivered-text: Message received and decrypted",
                                                            "x-delivered-class: Success",
                                                            "x-delivered-time: 2026-12-14T09:00:00.000Z"});
  const std::string refused = Copy("refused.hl7", 200, {"x-delivered-class: Error", "x-delivered-time: "});
  const std::string expired = Copy("expired.hl7", -1);

  const TvlMessageHistory history = Load();
  // errors.front() is only evaluated when the check fails, that is when errors is non-empty.
  EXPECT_TRUE(history.errors.empty()) << history.errors.front();
  ASSERT_EQ(history.sent.size(), 6u);
  struct Expected {
    std::string id;
    TvlSentState state;
    std::string responseClass;
    std::string textHas;
  };
  // Keyed by file name, so the test does not depend on the order the history lists copies in.
  const std::map<std::string, Expected> expected = {
      {"queued.hl7", {queued, TvlSentState::Queued, "", "not posted yet"}},
      {"posted.hl7", {posted, TvlSentState::Queued, "", "posted 3 times"}},
      {"transmitted.hl7", {transmitted, TvlSentState::Transmitted, "", "no transport response yet"}},
      {"delivered.hl7", {delivered, TvlSentState::Delivered, "Success", "Message received and decrypted"}},
      {"refused.hl7", {refused, TvlSentState::Error, "Error", ""}},
      {"expired.hl7", {expired, TvlSentState::Expired, "", ""}},
  };
  const std::string sunriseHpio = test::TestOrganisationNamed("sunrise").hpio;
  for (const TvlSentMessage& m : history.sent) {
    SCOPED_TRACE(m.file);
    ASSERT_EQ(expected.count(m.file), 1u);
    const Expected& e = expected.at(m.file);
    EXPECT_EQ(m.messageId, e.id);
    EXPECT_STREQ(SentStateName(m.state), SentStateName(e.state));
    EXPECT_EQ(m.responseClass, e.responseClass);
    EXPECT_NE(m.responseText.find(e.textHas), std::string::npos) << m.responseText;
    EXPECT_EQ(m.profile, "harbour");
    EXPECT_EQ(m.recipientMailbox, "lab@sunrise.example");
    EXPECT_EQ(m.recipientHpio, sunriseHpio);  // from harbour's record of the lab
    EXPECT_EQ(m.recipientName, "Sunrise Pathology");
    // Queued when its expiry was set: 200 hours before it.
    const std::int64_t queuedAt = std::time(nullptr) - (m.file == "expired.hl7" ? 201 * 3600 : 0);
    EXPECT_LE(std::abs(m.time - queuedAt), 60);
  }
}

// Two requests from harbour: one already opened and filed in the mailbox inbox by month, one still
// waiting in the inbox queue.
TEST_F(MessagesTest, ReceivedNamesTheSenderAndTheDeliveredDocument) {
  auto sunrise = Profile("sunrise");
  const std::string harbourHpio = test::TestOrganisationNamed("harbour").hpio;
  // Writes a minimal envelope holding only the sender organisation, which is enough for the
  // history to name the sender.
  auto request = [&](const std::string& folder, const std::string& name) {
    ForceDirectories(folder);
    test::WriteFile(folder + name, "<Envelope><Body><deliver><metadata><smsg:senderOrganisation>" +
                                              std::string(kHpioUri) + harbourHpio +
                                              "</smsg:senderOrganisation></metadata></deliver></Body></Envelope>");
  };
  const std::string opened = "0A1B2C3D-0000-4000-8000-000000000001";
  const std::string waiting = "0A1B2C3D-0000-4000-8000-000000000002";
  // Filed, once opened, under the delivered document's name.
  request(MailboxFolder(*sunrise) + "inbox/2026-12/", opened + ".hl7");
  request(InboxQueueFolder(*sunrise), waiting + ".xml");
  // A delivered document with the opened request's id in the health message folder becomes that
  // request's file.
  const std::string delivery = IncludeTrailingPathDelimiter(sunrise->HealthMessageFolder());
  ForceDirectories(delivery);
  test::WriteFile(delivery + opened + ".hl7", "MSH|");
  // Something that is no received request is not listed.
  test::WriteFile(MailboxFolder(*sunrise) + "inbox/notes/" + opened + ".xml", "x");

  const TvlMessageHistory history = Load();
  // Two entries, not three: the .xml under inbox/notes must not be counted.
  ASSERT_EQ(history.received.size(), 2u);
  std::map<std::string, TvlReceivedMessage> byId;
  // Indexed by id because the order is not fixed. A missing id would default-construct an empty
  // record and fail the checks below.
  for (const TvlReceivedMessage& m : history.received) byId[m.messageId] = m;
  EXPECT_EQ(byId[opened].file, delivery + opened + ".hl7");
  EXPECT_EQ(byId[opened].senderHpio, harbourHpio);
  EXPECT_EQ(byId[opened].profile, "sunrise");
  EXPECT_FALSE(byId[opened].waiting);
  EXPECT_EQ(byId[waiting].file, "");  // not opened yet
  EXPECT_TRUE(byId[waiting].waiting);
  EXPECT_EQ(byId[waiting].senderHpio, harbourHpio);
}

TEST_F(MessagesTest, ProblemsCarryTheirReasonAndRetryAndRemoveWorkTheQueues) {
  auto harbour = Profile("harbour");
  auto sunrise = Profile("sunrise");
  // The file name is the recipient mailbox, an underscore, then a suffix. The history takes the
  // recipient from the part before the underscore.
  const std::string undeliverable = OutboundFolder(*harbour) + "undeliverable/lab@nowhere.example_a.hl7";
  test::WriteFile(undeliverable, "MSH|A");
  NoteSetAside(undeliverable, "Recipient for message cannot be located");
  const std::string rejected = MailboxFolder(*sunrise) + "inbox/rejected/broken.xml";
  test::WriteFile(rejected, "<not-soap");
  NoteSetAside(rejected, "not a deliver request");

  TvlMessageHistory history = Load();
  ASSERT_EQ(history.problems.size(), 2u);
  const TvlProblemMessage* document = nullptr;
  const TvlProblemMessage* received = nullptr;
  // Only two problems exist, so whichever is not Undeliverable is taken as the rejected one. The
  // ASSERT below catches two of one kind leaving a pointer null.
  for (const TvlProblemMessage& p : history.problems) {
    (p.queue == TvlQueueKind::Undeliverable ? document : received) = &p;
  }
  ASSERT_TRUE(document && received);
  EXPECT_EQ(document->reason, "Recipient for message cannot be located");
  EXPECT_EQ(document->recipient, "lab@nowhere.example");
  EXPECT_EQ(document->profile, "harbour");
  EXPECT_EQ(received->reason, "not a deliver request");
  EXPECT_EQ(received->profile, "sunrise");

  EXPECT_FALSE(RetryProblem(home(), *received).done);  // a received file is not sent
  EXPECT_TRUE(FileExists(rejected));
  // Retry puts the document back in the outbound folder under its own name, outside
  // undeliverable/.
  const TvlQueueOutcome retried = RetryProblem(home(), *document);
  EXPECT_TRUE(retried.done) << retried.text;
  EXPECT_TRUE(FileExists(OutboundFolder(*harbour) + "lab@nowhere.example_a.hl7"));
  EXPECT_FALSE(RetryProblem(home(), *document).done);  // gone from the queue: nothing twice

  const TvlQueueOutcome removed = RemoveProblem(home(), *received);
  EXPECT_TRUE(removed.done) << removed.text;
  EXPECT_FALSE(FileExists(rejected));
  // After one retry and one remove, no problem is left to list.
  EXPECT_TRUE(Load().problems.empty());
}

// Every word of the search must occur somewhere in the message's names, numbers, file or id,
// ignoring case; an empty search matches everything. "citizen smith" fails because smith is found
// nowhere.
TEST_F(MessagesTest, SearchMatchesEveryWordInNamesNumbersFilesAndIds) {
  const std::string id = Copy("citizen_result.hl7", 200);
  // Only one sent copy exists, so element 0 is the one just written.
  TvlSentMessage m = Load().sent.at(0);
  struct Case {
    std::string search;
    bool matches;
  };
  const std::string hpio = test::TestOrganisationNamed("sunrise").hpio;
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"CITIZEN", true},
                                         {"sunrise pathology", true},
                                         {hpio, true},
                                         {LowerCase(id.substr(0, 8)), true},
                                         {"citizen  harbour", true},  // the profile's name counts too
                                         {"citizen smith", false},
                                         {"8003620000000000", false}}) {
    EXPECT_EQ(MatchesSearch(m, c.search), c.matches) << c.search;
  }
  // The lower-case term abc.hl7 must find the upper-case file name, while lab appears in none of
  // the given fields.
  TvlReceivedMessage r{"sunrise", 0, "Harbour", "8003629900000015", "/x/ABC.hl7", "ABC", "", false};
  EXPECT_TRUE(MatchesSearch(r, "abc.hl7"));
  EXPECT_FALSE(MatchesSearch(r, "lab"));
  // A problem with only its file set is still searchable by that file name, in any case.
  TvlProblemMessage p;
  p.file = "lab@nowhere.example_a.hl7";
  EXPECT_TRUE(MatchesSearch(p, "NOWHERE"));
}

// A start folder with no messages yields empty lists and no errors. Asking for an unknown profile
// yields exactly one error that names it.
TEST_F(MessagesTest, AStartFolderWithoutMessagesAndAMissingProfile) {
  const TvlMessageHistory empty = Load();
  EXPECT_TRUE(empty.sent.empty() && empty.received.empty() && empty.problems.empty());
  EXPECT_TRUE(empty.errors.empty());
  const TvlMessageHistory missing = LoadMessageHistory(home(), "nobody");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("nobody"), std::string::npos);
}

}  // namespace
}  // namespace velora
