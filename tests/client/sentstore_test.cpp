/*
 * Checks the store of sent copies. A stored document becomes a nine-line message file under the
 * profile's sent folder, in a subfolder named by the first four characters of the message id. The
 * fixture writes a document into a work folder, stores it with an expiry some hours after a clock
 * the test controls, and returns the copy's path. Later tests move that clock forward and call the
 * check, resend and stamp functions. They assert which copies are renamed with a .done suffix,
 * which are restored into the outbound folder, and what text each call reports.
 */
#include "client/sentstore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "client/mailbox.h"
#include "common/common.h"
#include "identity/profile.h"
#include "pki/certinfo.h"
#include "support.h"

namespace fs = std::filesystem;

namespace velora {
namespace {

// The ids are upper case; tests also pass the lower-case urn:uuid form of kId1, which must resolve
// to the same stored file.
const std::string kId1 = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kId2 = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
const std::string kId3 = "A1B2C3D4-0000-4000-8000-000000000003";

// A start folder with a default profile for "clinic@example.org" whose
// outbound folder is under its mailbox, and a clock the test sets.
class SentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    profile = std::make_unique<tlegacyVeloraProfile>(home.path(), "default", false);
    profile->userID = "Clinic@Example.org";
    now = EncodeDateTime(2026, 3, 1, 12, 0, 0);
    SetClientClock([this] { return now; });
  }
  void TearDown() override { SetClientClock(nullptr); }

  // Stores a document as message id, expiring `hours` after the clock.
  std::string Store(const std::string& id, const std::string& name, const std::string& content,
                    double hours) {
    const std::string doc = home.path() + "work/" + name;
    test::WriteFile(doc, content);
    // TDateTime counts days, so hours are divided by 24: 200 hours adds about 8.33 days to the
    // clock.
    StoreSentMessage(doc, id, UTCTimestamp(now + hours / 24), *profile, nullptr);
    // The returned path is computed from the id alone, not taken from the store call.
    return SentMessageFile(*profile, id);
  }
  std::string Outbound(const std::string& name) { return OutboundFolder(*profile) + name; }

  test::ScopedHome home;
  std::unique_ptr<tlegacyVeloraProfile> profile;
  TDateTime now = 0;
};

TEST_F(SentStore, CopyHoldsTheNineLinesAndTheDocumentByteForByte) {
  std::string doc = "MSH|^~\\&|LAB\r";
  // Three hundred result lines carrying non-ASCII bytes make the document large and binary enough
  // to check that the copy is exact.
  for (int i = 0; i < 300; ++i) doc += "OBX|" + std::to_string(i) + "|\xe9\x00\xff\r";
  const std::string file = Store(kId1, "8003620000000001_report.hl7", doc, 200);
  EXPECT_EQ(file, home.path() + "clinic@example.org/sent/0F8F/" + kId1 + ".eml");

  const std::vector<std::string> lines = SplitLines(test::ReadFile(file));
  // The nine lines are expiry, To, From, stored file name, message-id, two content headers, a
  // blank separator, and one base64 line holding the deflated document.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "x-expiry-time: " + UTCTimestamp(now + 200.0 / 24));
  EXPECT_EQ(lines[1], "To: <Unknown@smd>\"Unknown Recipient\"");
  // Only the start of the From line is fixed; the rest of it is not checked.
  EXPECT_EQ(lines[2].rfind("From: <Clinic@Example.org> \"", 0), 0u);
  EXPECT_EQ(lines[3], "SMD File (\"8003620000000001_report.hl7\")");
  EXPECT_EQ(lines[4], "message-id: " + kId1);
  EXPECT_EQ(lines[5], "Content-Encoding: deflate");
  EXPECT_EQ(lines[6], "Content-Type: text/plain");
  EXPECT_EQ(lines[7], "");
  std::string packed;
  // Reading the body reverses storage: base64 decoding first, then inflating.
  ASSERT_TRUE(Base64Decode(lines[8], packed));
  EXPECT_EQ(ZlibInflate(packed, 1 << 20), doc);
  // The lookup accepts the lower-case urn:uuid form of the id and returns the original bytes.
  EXPECT_EQ(SentMessageDocument(*profile, "urn:uuid:" + LowerCase(kId1)), doc);
}

TEST_F(SentStore, IdentifiersThatAreNotUuidsNameNoFile) {
  // An empty id names the sent folder itself; a urn:uuid id names its four-character subfolder.
  EXPECT_EQ(GetSentFolderName(*profile, ""), home.path() + "clinic@example.org/sent/");
  EXPECT_EQ(GetSentFolderName(*profile, "urn:uuid:" + kId1), home.path() + "clinic@example.org/sent/0F8F/");
  // A path with parent-folder parts, a bare four-character fragment and a urn:uuid prefix followed
  // by a path are each refused by throwing, both when naming the folder and when stamping.
  for (const char* bad : {"../../etc", "0F8F", "urn:uuid:../x"}) {
    EXPECT_THROW(GetSentFolderName(*profile, bad), std::runtime_error) << bad;
    EXPECT_THROW(StampSentMessage(*profile, bad, {"x-delivered-time: now"}, true), std::runtime_error);
  }
}

TEST_F(SentStore, ExpiryComparesTheClockWithTheStoredTimestamp) {
  const std::string expiry = UTCTimestamp(now);
  struct Case {
    double offsetSeconds;
    bool expired;
  } cases[] = {{-3600, false}, {-1, false}, {0, true}, {1, true}, {86400 * 9, true}};
  for (const Case& c : cases) {
    // Offsets in seconds are divided by 86400 to become days. The boundary is inclusive: a clock
    // equal to the stored timestamp counts as expired, one second earlier does not.
    const TDateTime at = now + c.offsetSeconds / 86400;
    SetClientClock([at] { return at; });
    EXPECT_EQ(IsMessageExpired(expiry), c.expired) << c.offsetSeconds;
  }
  // A copy with no expiry timestamp counts as expired.
  EXPECT_TRUE(IsMessageExpired(""));
}

TEST_F(SentStore, ExpirySettingIsReadFromTheStartFolder) {
  // With no settings file the expiry setting is 200.
  EXPECT_EQ(CurrentMessageExpiryTime(), 200);
  test::WriteFile(home.path() + "velora.settings", "Other=1\r\nCurrentMessageExpiryTime=0.5\r\n");
  EXPECT_EQ(CurrentMessageExpiryTime(), 0.5);
  // Text, infinity, NaN, a negative value and 1e300 are each rejected, and the default of 200 is
  // used again.
  for (const char* bad : {"soon", "inf", "nan", "-3", "1e300"}) {
    test::WriteFile(home.path() + "velora.settings", std::string("CurrentMessageExpiryTime=") + bad + "\r\n");
    EXPECT_EQ(CurrentMessageExpiryTime(), 200) << bad;
  }
}

TEST_F(SentStore, StarRequeuesOnlyExpiredUndeliveredCopies) {
  const std::string expired = Store(kId1, "a_old.hl7", "old document", 1);
  const std::string fresh = Store(kId2, "b_new.hl7", "new document", 300);
  const std::string delivered = Store(kId3, "c_done.hl7", "delivered document", 1);
  // The delivered time marks kId3 delivered, so it is finished rather than requeued, even though
  // it expires with kId1.
  ASSERT_TRUE(StampSentMessage(*profile, kId3, {"x-delivered-time: 2026-03-01T01:00:00.000Z"}, false));
  now += 2.0 / 24;  // two hours on: the first and the third are past their expiry

  // An empty list only reports.
  EXPECT_EQ(CheckExpiredMessages(*profile, ""), "a_old.hl7 ( " + kId1 + ")\r\n");
  EXPECT_FALSE(FileExists(Outbound("a_old.hl7")));
  EXPECT_TRUE(FileExists(delivered + ".done"));  // delivered copies are finished

  // Unlike the check, a resend with an empty list restores every expired undelivered copy. Each
  // report line is the document name, then the id in parentheses, ending in CR LF.
  EXPECT_EQ(ResendExpiredMessages(*profile, ""), "a_old.hl7 ( " + kId1 + ")\r\n");
  EXPECT_EQ(test::ReadFile(Outbound("a_old.hl7")), "old document");
  // A requeued copy is renamed with .done, so its original path is gone.
  EXPECT_TRUE(FileExists(expired + ".done"));
  EXPECT_FALSE(FileExists(expired));
  EXPECT_TRUE(FileExists(fresh));  // not expired: never requeued by "*"
  EXPECT_FALSE(FileExists(Outbound("b_new.hl7")));
  EXPECT_FALSE(FileExists(Outbound("c_done.hl7")));
  // A second pass with * finds nothing, since the only expired undelivered copy now carries .done.
  EXPECT_EQ(ResendExpiredMessages(*profile, "*"), "");
}

TEST_F(SentStore, AListRequeuesOnlyTheListedCopies) {
  const std::string one = Store(kId1, "a_one.hl7", "one", 300);
  // Both copies share a document name, and kId2 is expired but left out of the list below.
  const std::string two = Store(kId2, "a_one.hl7", "two", 1);
  now += 2.0 / 24;
  // A file of the same name is already waiting in the outbound folder.
  test::WriteFile(Outbound("a_one.hl7"), "a newer document of the same name");

  // Entries that are not ids are skipped, and the lower-case urn:uuid form matches kId1 even
  // though its copy has not expired.
  EXPECT_EQ(ResendExpiredMessages(*profile, "not-an-id\r\nurn:uuid:" + LowerCase(kId1) + "\r\n"),
            "a_one.hl7 ( " + kId1 + ")\r\n");
  // The restored copy gets a -1 suffix before the extension instead of replacing the waiting file.
  EXPECT_EQ(test::ReadFile(Outbound("a_one-1.hl7")), "one");  // the newer document is kept
  EXPECT_EQ(test::ReadFile(Outbound("a_one.hl7")), "a newer document of the same name");
  EXPECT_TRUE(FileExists(one + ".done"));
  EXPECT_TRUE(FileExists(two));  // expired, but not listed
}

TEST_F(SentStore, DamagedAndEmptyCopiesDoNotStopTheScan) {
  // These copies are written by hand with an expiry in 2000, so all are expired under the fixture
  // clock.
  const std::string empty = SentMessageFile(*profile, kId1);
  // This copy has headers but nothing after the blank line.
  test::WriteFile(empty, "x-expiry-time: 2000-01-01T00:00:00.000Z\r\nSMD File (\"e.hl7\")\r\n\r\n");
  const std::string damaged = SentMessageFile(*profile, kId2);
  test::WriteFile(damaged, "x-expiry-time: 2000-01-01T00:00:00.000Z\r\nSMD File (\"d.hl7\")\r\n\r\n!!!notbase64");
  const std::string hostile = SentMessageFile(*profile, kId3);
  // This copy's file name has parent-folder parts, and its message-id header is x.
  test::WriteFile(hostile, "x-expiry-time: 2000-01-01T00:00:00.000Z\r\nSMD File (\"../../../escape\")\r\n"
                           "message-id: x\r\n\r\n" + Base64Encode(ZlibCompress("payload")));

  // Only the third copy is reported. The report uses the base part of its stored name and its
  // message-id header value.
  EXPECT_EQ(ResendExpiredMessages(*profile, "*"), "escape ( x)\r\n");
  EXPECT_TRUE(FileExists(empty + ".done"));  // nothing to restore: finished
  EXPECT_TRUE(FileExists(damaged));          // kept for the operator
  EXPECT_EQ(test::ReadFile(Outbound("escape")), "payload");  // base name only
  EXPECT_FALSE(FileExists(home.path() + "escape"));
  // The empty copy is finished without producing an outbound file.
  EXPECT_FALSE(FileExists(Outbound("e.hl7")));
}

TEST_F(SentStore, StampPutsLinesOnTopAndMakesTheCopyDelivered) {
  const std::string file = Store(kId1, "a_x.hl7", "doc", 1);
  // Stamp lines are put above the existing nine in the order given, giving eleven lines.
  EXPECT_TRUE(StampSentMessage(*profile, kId1, {"x-delivered-Digest: abc", "x-delivered-time: T1"}, false));
  const std::vector<std::string> lines = SplitLines(test::ReadFile(file));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "x-delivered-Digest: abc");
  EXPECT_EQ(lines[1], "x-delivered-time: T1");
  EXPECT_EQ(lines[2].rfind("x-expiry-time: ", 0), 0u);
  // Listing reads the stamp back: deliveredTime takes the value after x-delivered-time:, and
  // documentName takes the stored file name.
  const std::vector<TSentMessageInfo> listed = ListSentMessages(*profile, false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].deliveredTime, "T1");
  EXPECT_EQ(listed[0].documentName, "a_x.hl7");

  // Without the create flag, stamping an id that has no copy returns false and writes nothing.
  // With it, a file holding only the stamp lines is made.
  EXPECT_FALSE(StampSentMessage(*profile, kId2, {"x-delivered-time: T"}, false));
  EXPECT_FALSE(FileExists(SentMessageFile(*profile, kId2)));
  EXPECT_TRUE(StampSentMessage(*profile, kId2, {"x-delivered-time: T"}, true));
  EXPECT_EQ(test::ReadFile(SentMessageFile(*profile, kId2)), "x-delivered-time: T\r\n");
  // A stamp line containing CR LF is refused by throwing, so stamp text can't start a header line
  // of its own.
  EXPECT_THROW(StampSentMessage(*profile, kId1, {"x-delivered-time: a\r\nTo: evil"}, false), std::runtime_error);
}

}  // namespace
}  // namespace velora
