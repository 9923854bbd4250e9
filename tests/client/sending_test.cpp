/*
 * Tests the client's sending path on a started node: the retry table and how SendEncryptedMessage
 * counts, reschedules and expires outbox records; how a document's name or HL7 header picks the
 * receiver record and service category; the document-size setting; how deliver responses settle a
 * record and move the node's counters; and whole TvlSender runs. Outbox records are CRLF text: id,
 * URL, attempt count, next attempt time, an empty line, then the SOAP request, and the tests read
 * them by line index. Times are TDateTime days, so one minute is 1/1440. Tests that pin time
 * install a clock with SetClientClock, which the fixture's TearDown clears.
 */
#include "client/sending.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>

#include "common/nodemetrics.h"
#include "payload/filetype.h"
#include "payload/tracking.h"
#include "sending_fixture.h"
#include "xml/textxml.h"

namespace velora {
namespace {

using test::SendingNode;

// ---------------------------------------------------------------------------
// Retry schedule

TEST(RetryIntervalMinutes, FollowsTheTable) {
  // Each band is checked at both ends: 0-4 give 1 minute, 5-9 give 5, 10-14 give 10, 15-19 give
  // 30, 20-25 give 60, and negative counts or counts above 25 give -1.
  struct Case {
    int attempts;
    int minutes;
  } cases[] = {{-1, -1}, {0, 1}, {4, 1}, {5, 5}, {9, 5}, {10, 10}, {14, 10},
               {15, 30}, {19, 30}, {20, 60}, {25, 60}, {26, -1}, {1000, -1}};
  // Streaming the attempt count names the failing case.
  for (const Case& c : cases) EXPECT_EQ(RetryIntervalMinutes(c.attempts), c.minutes) << c.attempts;
}

class Retry : public SendingNode {
 protected:
  // A record with the given attempt text and next time; its URL is empty, so
  // an attempt updates the record and then fails to post.
  std::string WriteRecord(const std::string& attempts, const std::string& next) {
    // Every call rewrites the same file named after kId, so table cases overwrite one another.
    const std::string record = OutboxQueueFolder(Profile()) + kId + ".xml";
    WriteQueueFile(record, std::string(kId) + "\r\n\r\n" + attempts + "\r\n" + next + "\r\n\r\n<env:Envelope/>");
    return record;
  }
  std::vector<std::string> Lines(const std::string& record) {
    // A removed record gives an empty vector, so callers' size checks fail instead of indexing
    // past the end.
    return FileExists(record) ? SplitLines(ReadFileBytes(record)) : std::vector<std::string>{};
  }
  std::string Attempt(const std::string& record) {
    // The returned string is the attempt's log text, which the expiry tests search.
    return SendEncryptedMessage(record, Profile(), &trust, *templates, TSendHooks{});
  }
  static constexpr const char* kId = "6F1A2B3C-0000-4000-8000-00000000A001";
  TDateTime now = EncodeDateTime(2026, 3, 1, 9, 0, 0);
};

TEST_F(Retry, DueRecordsAreCountedAndRescheduledBeforeTheyArePosted) {
  // The lambda reads the member now, so later changes to now move the clock.
  SetClientClock([this] { return now; });
  const double minute = 1.0 / 1440;
  // A due record's count goes up by one and its next time becomes now plus the interval for the
  // count it had before, e.g. "4" becomes 5 but is rescheduled 1 minute out and "12" becomes 13
  // with 10 minutes; a next time equal to the clock ("4", 0) counts as due, and a not-yet-due
  // record keeps its count.
  struct Case {
    const char* attempts;
    double nextInMinutes;  // relative to the clock
    bool due;
    int newCount;
    int interval;
  } cases[] = {
      {"0", 30, true, 1, 1},     // a new record is always due
      {"1", 0.5, false, 1, 0},   // not yet
      {"1", -0.5, true, 2, 1},
      {"4", 0, true, 5, 1},
      {"5", -1, true, 6, 5},
      {"12", -1, true, 13, 10},
      {"17", -1, true, 18, 30},
      {"25", -1, true, 26, 60},
  };
  for (const Case& c : cases) {
    // Each case sets next relative to the pinned clock, e.g. -0.5 is thirty seconds in the past.
    const std::string record = WriteRecord(c.attempts, DateTimeToRecordText(now + c.nextInMinutes * minute));
    Attempt(record);
    const std::vector<std::string> lines = Lines(record);
    ASSERT_GE(lines.size(), 6u) << c.attempts;
    if (!c.due) {
      EXPECT_EQ(lines[2], c.attempts);
      continue;
    }
    EXPECT_EQ(lines[2], std::to_string(c.newCount)) << c.attempts;
    // 1e-6 days is under a tenth of a second.
    EXPECT_NEAR(RecordTextToDateTime(lines[3]), now + c.interval * minute, 1e-6) << c.attempts;
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "<env:Envelope/>");  // the request is kept as it was
  }
}

TEST_F(Retry, WholeScheduleThenExpiryAfterAttempt25) {
  SetClientClock([this] { return now; });
  const std::string record = WriteRecord("0", DateTimeToRecordText(now));
  std::vector<int> spacing;
  TDateTime last = now;
  // Each of the 26 calls moves the clock to the time just written, so every call is due and is
  // counted.
  for (int call = 0; call < 26; ++call) {
    Attempt(record);
    const std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines[2], std::to_string(call + 1));
    const TDateTime next = RecordTextToDateTime(lines[3]);
    // Adding 0.5 before truncating rounds the gap to whole minutes.
    spacing.push_back(static_cast<int>((next - last) * 1440 + 0.5));
    now = last = next;
  }
  // Counts 0-4 give five 1-minute gaps and counts 20-25 give six 60-minute gaps, which is why the
  // last band is one longer.
  const std::vector<int> expected = {1,  1,  1,  1,  1,  5,  5,  5,  5,  5,  10, 10, 10,
                                     10, 10, 30, 30, 30, 30, 30, 60, 60, 60, 60, 60, 60};
  EXPECT_EQ(spacing, expected);
  // The call that finds the count at 26 expires the record and posts nothing.
  const std::string log = Attempt(record);
  EXPECT_NE(log.find("Retry Period for an Encrypted Message has expired"), std::string::npos);
  EXPECT_FALSE(FileExists(record));
  bool tracked = false;
  // The expired message leaves a tracking file that names its id.
  for (const std::string& f : ListQueueFiles(TrackingFolder({Profile().userID, Profile().Folders.tracking,
                                                              Profile().FilePath}))) {
    tracked = tracked || ReadFileBytes(f).find(kId) != std::string::npos;
  }
  EXPECT_TRUE(tracked);
}

TEST_F(Retry, UnreadableCountExpiresAndShortRecordIsDiscarded) {
  // A count that is not a number is treated as expired even though next is unreadable too.
  const std::string record = WriteRecord("many", "x");
  EXPECT_NE(Attempt(record).find("has expired"), std::string::npos);
  EXPECT_FALSE(FileExists(record));
  // Fewer lines than the record layout needs: the attempt removes the file.
  WriteQueueFile(record, "only\r\nthree\r\nlines");
  Attempt(record);
  EXPECT_FALSE(FileExists(record));
}

// ---------------------------------------------------------------------------
// Receiver and category

class Receiver : public SendingNode {};

// An all-digit component after "^" is taken only at sixteen digits; a repetition after "~" holding
// an "@" is taken as a mailbox, but not one that begins with "@".
TEST_F(Receiver, HL7HeaderNamesTheReceiver) {
  struct Case {
    std::string msh6;
    std::string expected;
  } cases[] = {
      {"Sunrise^1.2.36.1.2001.1003.0.^8003621234567892", "8003621234567892"},
      {"1.2.36.1.2001.1003.0.^80036212345678920", ""},  // 17 characters: no HPI-O
      {"SUNRISE~lab@sunrise.example", "lab@sunrise.example"},
      {"@sunrise.example^x", ""},
      {"SUNRISE", ""},
  };
  for (const Case& c : cases) {
    // One file is rewritten for every case.
    const std::string file = home.path() + "doc.hl7";
    test::WriteFile(file, test::HL7Result(c.msh6));
    EXPECT_EQ(getRecipientFromFile(file), c.expected) << c.msh6;
  }
  test::WriteFile(home.path() + "note.txt", "MSH|^~\\&|A|B|C|lab@sunrise.example|\r");
  EXPECT_EQ(getRecipientFromFile(home.path() + "note.txt"), "");  // not HL7 by type
}

TEST_F(Receiver, FileNameThenDomainThenStemThenSinglePrefixMatch) {
  AddReceiver("https://127.0.0.1:9/smd");  // lab@sunrise.example.aci
  const std::string aciFolder = home.path() + "aci/";
  // A copy of the receiver's record under a name that begins with kReceiverHpio, for the second
  // case.
  test::WriteFile(aciFolder + std::string(test::kReceiverHpio) + "@harbour.example.aci",
                  ReadFileBytes(aciFolder + "lab@sunrise.example.aci"));
  struct Case {
    std::string document;
    std::string expectedFile;  // empty: none
  } cases[] = {
      {"lab@sunrise.example_result.hl7", "lab@sunrise.example.aci"},
      {std::string(test::kReceiverHpio) + "_report.hl7", std::string(test::kReceiverHpio) + "@harbour.example.aci"},
      {"lab_x.hl7", "lab@sunrise.example.aci"},  // the single lab*.aci
      {"nobody_x.hl7", ""},
      {"..@x_y.hl7", ""},
  };
  for (const Case& c : cases) {
    auto aci = getRecipientACI(home.path() + c.document, Profile());
    if (c.expectedFile.empty()) {
      EXPECT_EQ(aci, nullptr) << c.document;
    } else {
      ASSERT_NE(aci, nullptr) << c.document;
      EXPECT_EQ(aci->Filename, aciFolder + c.expectedFile);
    }
  }
  // A second lab* record makes the "lab" stem ambiguous, which throws instead of returning
  // nullptr.
  test::WriteFile(aciFolder + "lab2@elsewhere.example.aci", "Userid=lab2\r\n");
  EXPECT_THROW(getRecipientACI(home.path() + "lab_x.hl7", Profile()), TAmbiguousRecipient);
}

TEST_F(Receiver, ServiceCategoryByDocumentType) {
  AddReceiver("https://127.0.0.1:9/smd", {test::kHL7Category});
  auto aci = getRecipientACI(home.path() + "lab@sunrise.example_x.hl7", Profile());
  ASSERT_NE(aci, nullptr);
  // The PDF cases depend on the encryption certificate's test flag, so the certificates are loaded
  // and set before any category is asked for.
  aci->LoadPublicCertificates();
  SetCertificateCredentials(aci->Credentials.EncryptionCertificate());
  const std::string hl7 = home.path() + "r.hl7";
  test::WriteFile(hl7, test::HL7Result());
  EXPECT_EQ(GetServiceCategory(*aci, hl7), test::kHL7Category);
  // Version 2.4 gives a key that is not among the record's categories, so the result is an error
  // text, not a category.
  test::WriteFile(hl7, test::HL7Result("SUNRISE", "2.4"));
  EXPECT_EQ(GetServiceCategory(*aci, hl7).rfind("ERROR: UNSUPPORTED HL7 Format: recipient lab@sunrise.example", 0), 0u);

  const std::string pdf = home.path() + "r.pdf";
  test::WriteFile(pdf, "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n%%EOF\n");
  EXPECT_EQ(GetServiceCategory(*aci, pdf), kTestServiceCategory);  // a test certificate
  // Without the test flag the PDF category must be listed in the record, and the error names both
  // the missing category and what the record lists.
  aci->Credentials.EncryptionCertificate().IsTestCertificate = false;
  EXPECT_EQ(GetServiceCategory(*aci, pdf),
            "ERROR: Unsupported Document Type: recipient lab@sunrise.example does not accept category " +
                std::string(kPdfServiceCategory) + " (its record lists: " + test::kHL7Category +
                "; `velora recipient add --category " + kPdfServiceCategory + "` adds it)");
  // Record slots can be set directly; the any category accepts the PDF, and a listed PDF category
  // is then returned ahead of it.
  aci->SetValues("ServiceCategory9", kAnyServiceCategory);
  EXPECT_EQ(GetServiceCategory(*aci, pdf), kAnyServiceCategory);
  aci->SetValues("ServiceCategory8", kPdfServiceCategory);
  EXPECT_EQ(GetServiceCategory(*aci, pdf), kPdfServiceCategory);
}

TEST_F(Receiver, HL7HeadersGiveTheirKeyAndCategory) {
  // A receiver that takes every HL7 category of the shipped list.
  std::vector<std::string> hl7Categories;
  // Takes the second comma field of each shipped line whose text holds "/sc/HL7v".
  for (const std::string& line : CURRENT_SERVICE_CATEGORIES()) {
    if (line.find("/sc/HL7v") != std::string::npos) hl7Categories.push_back(field(line, ',', 1));
  }
  AddReceiver("https://127.0.0.1:9/smd", hl7Categories);
  auto aci = getRecipientACI(home.path() + "lab@sunrise.example_x.hl7", Profile());
  ASSERT_NE(aci, nullptr);
  aci->LoadPublicCertificates();
  SetCertificateCredentials(aci->Credentials.EncryptionCertificate());

  // type fills MSH-9 and version MSH-12; obx, if any, is appended after OBR.
  auto message = [](const std::string& type, const std::string& version, const std::string& obx) {
    return "MSH|^~\\&|SUNRISE|SUNRISE PATHOLOGY|HARBOUR|HARBOUR MEDICAL|20260301120000||" + type + "|MSG1|P|" +
           version + "\rPID|1||123456^^^SUNRISE^MR||CITIZEN^JOHN\rOBR|1||LAB1|FBC^Full blood count\r" + obx;
  };
  // A version field with components: only its first component, 2.4, enters the key.
  const std::string au = "2.4^AUS&&ISO3166_1^HL7AU-OO-201701";
  const std::string pdf = "OBX|1|ED|PDF^Display format in PDF^AUSPDI||^application^pdf^Base64^JVBERi0=||||||F\r";
  const std::string rtf = "OBX|1|ED|RTF^Display format in RTF^AUSPDI||^text^rtf^Base64^e1xydGYx||||||F\r";
  const std::string tiff = "OBX|1|ED|TIFF^Image^L||^image^tiff^Base64^SUkq||||||F\r";
  const std::string text = "OBX|1|FT|TXT^Report^L||Normal result||||||F\r";
  const std::string sc = "http://ns.electronichealth.net.au/smd/sc/";
  auto unknown = [](const std::string& key) {
    return "ERROR: UNSUPPORTED HL7 Format: no service category for HL7 key " + key +
           " (add a line to service.categories.txt)";
  };
  // The key joins version, standard edition, message structure and the first OBX's display code;
  // for 2.4 an OBX makes the edition 2007 and none leaves 2006, while 2.3.1 stays 2006 even with a
  // PDF; ORM under 2.3.1 and ORU under 2.5 still get a key but no shipped category.
  struct Case {
    std::string document;
    std::string key;
    std::string category;  // empty: sc + key
  } cases[] = {
      {message("ORU^R01", "2.3.1", ""), "HL7v2.3.1~AS4700.2-2006~ORU_R01", ""},
      {message("ORU^R01", "2.3.1", pdf), "HL7v2.3.1~AS4700.2-2006~ORU_R01~PDF", ""},
      {message("ORU^R01", "2.3.1", rtf), "HL7v2.3.1~AS4700.2-2006~ORU_R01~RTF", ""},
      {message("ORU^R01", "2.4", ""), "HL7v2.4~AS4700.2-2006~ORU_R01", ""},
      {message("ORU^R01", "2.4", pdf), "HL7v2.4~AS4700.2-2007~ORU_R01~PDF", ""},
      {message("ORU^R01^ORU_R01", au, ""), "HL7v2.4~AS4700.2-2006~ORU_R01", ""},
      {message("ORU^R01^ORU_R01", au, pdf), "HL7v2.4~AS4700.2-2007~ORU_R01~PDF", ""},
      {message("ORU^R01^ORU_R01", au, rtf), "HL7v2.4~AS4700.2-2007~ORU_R01~RTF", ""},
      {message("ORU^R01^ORU_R01", au, tiff), "HL7v2.4~AS4700.2-2007~ORU_R01~TIFF", ""},
      {message("ORU^R01^ORU_R01", au, text), "HL7v2.4~AS4700.2-2007~ORU_R01~TXT", ""},
      {message("ORM^O01", "2.4", ""), "HL7v2.4~AS4700.2-2006~ORM_O01", ""},
      {message("ORM^O01^ORM_O01", au, ""), "HL7v2.4~AS4700.2-2006~ORM_O01", ""},
      {message("ORM^O01", "2.3.1", ""), "HL7v2.3.1~AS4700.2-2006~ORM_O01", unknown("HL7v2.3.1~AS4700.2-2006~ORM_O01")},
      {message("ORU^R01", "2.5", ""), "HL7v2.5~AS4700.2-2006~ORU_R01", unknown("HL7v2.5~AS4700.2-2006~ORU_R01")},
  };
  const std::string file = home.path() + "r.hl7";
  for (const Case& c : cases) {
    test::WriteFile(file, c.document);
    // HL7Version works on the text itself, GetServiceCategory on the file.
    EXPECT_EQ(HL7Version(c.document), c.key) << c.document;
    EXPECT_EQ(GetServiceCategory(*aci, file), c.category.empty() ? sc + c.key : c.category) << c.document;
  }
}

// ---------------------------------------------------------------------------
// Document size

TEST_F(SendingNode, MaxDocumentSettingFallsBackToTheDefault) {
  // The shipped settings are kept and each case appends one line to them, so the cases do not
  // build up.
  const std::string settings = home.path() + "velora.settings";
  const std::string original = FileExists(settings) ? ReadFileBytes(settings) : std::string();
  struct Case {
    const char* value;
    int mb;
  } cases[] = {{nullptr, kDefaultMaxDocumentMB}, {"12", 12}, {"12.9", 12}, {"1", 1}, {"1024", 1024},
               {"0", kDefaultMaxDocumentMB}, {"1025", kDefaultMaxDocumentMB}, {"-3", kDefaultMaxDocumentMB},
               {"many", kDefaultMaxDocumentMB}};
  for (const Case& c : cases) {
    test::WriteFile(settings, original + (c.value ? "\r\nMaxDocumentMB=" + std::string(c.value) + "\r\n" : ""));
    EXPECT_EQ(MaxDocumentMB(), c.mb) << (c.value ? c.value : "(none)");
    // Bytes are megabytes shifted by 20, e.g. 12 gives 12582912.
    EXPECT_EQ(MaxDocumentBytes(), static_cast<std::uint64_t>(c.mb) << 20);
  }
}

// ---------------------------------------------------------------------------
// Deliver responses

class DeliverResponse : public SendingNode {};

// The node's counters for the profile, as the metrics endpoint shows them.
double Counted(const tlegacyVeloraProfile& profile, const char* name) {
  // Counters are read as absolute values, so tests compare against a baseline taken first.
  return NodeMetrics().Value(name, Label("profile", profile.ProfileName()));
}
double Refused(const tlegacyVeloraProfile& profile, const char* reason) {
  return NodeMetrics().Value(kMetricRefused, Label("profile", profile.ProfileName()) + "," + Label("reason", reason));
}

// Each case writes a fresh record and hands its path to the client, so the response handler knows
// which record to settle.
TEST_F(DeliverResponse, StatusAndFaultsSettleTheRecord) {
  const std::string env = "http://www.w3.org/2003/05/soap-envelope";
  const std::string smd = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
  auto reply = [&](const std::string& body) {
    return "<env:Envelope xmlns:env=\"" + env + "\" xmlns:smd=\"" + smd + "\"><env:Header/><env:Body>" + body +
           "</env:Body></env:Envelope>";
  };
  auto status = [&](const std::string& s) {
    return reply("<smd:deliverResponse><smd:status>" + s + "</smd:status></smd:deliverResponse>");
  };
  auto fault = [&](const std::string& code) {
    return reply("<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code><env:Reason><env:Text "
                 "xml:lang=\"en\">refused</env:Text></env:Reason><env:Detail><se:standardError "
                 "xmlns:se=\"http://ns.electronichealth.net.au/wsp/xsd/StandardError/2010\"><se:errorCode>" +
                 code + "</se:errorCode><se:message>no</se:message></se:standardError></env:Detail></env:Fault>");
  };
  // Status text is trimmed (" duplicate " settles) but must match exactly ("okay" does not); of
  // the faults, only the permanent one removes the record.
  struct Case {
    std::string response;
    bool recordKept;
    std::string startsWith;
  } cases[] = {
      {status("ok"), false, "Deliver response for message "},
      {status(" duplicate "), false, "Deliver response for message "},
      {status("not ok"), true, "Unexpected Response"},
      {status("okay"), true, "Unexpected Response"},
      {fault("servicePermanentUnavailable"), false, "Permanent failure in Deliver Request.  Message is undeliverable."},
      {fault("serviceTemporaryUnavailable"), true, "Unexpected Response for a Deliver Request."},
      {fault("badSignature"), true, "Unexpected Response"},
  };
  const std::string id = "6F1A2B3C-0000-4000-8000-00000000B002";
  const double delivered = Counted(Profile(), kMetricDelivered);
  const double refused = Refused(Profile(), kRefusedPermanentFault);
  for (const Case& c : cases) {
    const std::string record = OutboxQueueFolder(Profile()) + id + ".xml";
    // The record has a URL and a count of 1, unlike the Retry records.
    WriteQueueFile(record, id + "\r\nhttps://x/\r\n1\r\n0\r\n\r\n<x/>");
    TvlSecureSoapClient client;
    // setRelatestTo ties the client to the record file that HandleDeliverResponse settles.
    client.setRelatestTo(record);
    const std::string text = HandleDeliverResponse(c.response, "", client, Profile());
    EXPECT_EQ(text.rfind(c.startsWith, 0), 0u) << text;
    EXPECT_EQ(FileExists(record), c.recordKept) << c.response;
    // Only the delivered cases begin with 'D'; their text must also name the id.
    if (!c.recordKept && c.startsWith[0] == 'D') {
      EXPECT_NE(text.find(id + " - Status OK"), std::string::npos);
    }
  }
  // The ok and duplicate statuses count as delivered; only the permanent fault counts as refused.
  EXPECT_EQ(Counted(Profile(), kMetricDelivered), delivered + 2);
  EXPECT_EQ(Refused(Profile(), kRefusedPermanentFault), refused + 1);
  // The fault's lines are shown with their values.
  TvlSecureSoapClient client;
  // The record named here does not exist; the fault text is still formatted, with each detail line
  // marked ">>  ".
  client.setRelatestTo(OutboxQueueFolder(Profile()) + "none.xml");
  EXPECT_NE(HandleDeliverResponse(fault("badSignature"), "", client, Profile()).find(">>  "), std::string::npos);
}

// ---------------------------------------------------------------------------
// One run of the sending steps

class SendingRun : public SendingNode {
 protected:
  // Runs the steps once and waits for the exchanges; returns the log.
  std::string RunOnce(int batch = 1, int* failures = nullptr) {
    EventLoop loop;
    std::string log;
    // Every line the sender logs is collected, one per line, in the returned text.
    TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
    sender.batch = batch;
    // Files modified less than five seconds ago are left for a later run.
    sender.settleSeconds = 5;
    sender.socketTimeout = std::chrono::milliseconds(3000);
    sender.RunOnce();
    // RunUntil returns false if the sender is not idle within 20 seconds, which fails the test but
    // still returns the log.
    EXPECT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(20)));
    if (failures != nullptr) *failures = sender.Failures();
    return log;
  }
  // Adds a line to the start folder's velora.settings.
  void Setting(const std::string& line) {
    const std::string settings = home.path() + "velora.settings";
    // The file is read again on each call, so lines added by earlier calls stay.
    test::WriteFile(settings, (FileExists(settings) ? ReadFileBytes(settings) : std::string()) + "\r\n" + line + "\r\n");
  }
  std::string Undeliverable(const std::string& name) { return OutboundFolder(Profile()) + "undeliverable/" + name; }
};


// Every refused document is moved to the undeliverable folder with its reason logged and counted,
// and the run still seals and posts the good document that follows.
TEST_F(SendingRun, RefusedDocumentsMoveAsideAndTheNextIsStillSent) {
  // Nothing listens on port 9: the good document is queued, posted and stays queued.
  AddReceiver("https://127.0.0.1:9/smd");
  // Two records sharing the stem "twin" make the twin_b document ambiguous.
  test::WriteFile(home.path() + "aci/twin-a@x.example.aci", "Userid=twin-a\r\nTheirdomain=x.example\r\n");
  test::WriteFile(home.path() + "aci/twin-b@x.example.aci", "Userid=twin-b\r\nTheirdomain=x.example\r\n");
  // A receiver whose encryption certificate is an EC key: sealing fails.
  const std::string ec = home.path() + "ec.pem";
  // Makes an EC key and a certificate for it, signed by the test CA, for a receiver whose
  // documents cannot be sealed.
  const std::string cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          home.path() + "ec.key -subj '/CN=Elliptic Lab 8003621234567892' 2>/dev/null | openssl x509 "
                          "-req -CA " + pki + "ca.pem -CAkey " + pki + "ca.key.pem -days 30 -out " + ec +
                          " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  AddReceiver("https://127.0.0.1:9/smd", {test::kHL7Category}, "ec@sunrise.example", ec);
  // An empty category list: the record accepts nothing.
  AddReceiver("https://127.0.0.1:9/smd", {}, "nocat@sunrise.example");  // added without --category
  Setting("MaxDocumentMB=1");
  const std::string sc = "http://ns.electronichealth.net.au/smd/sc/";
  // %s stands for the document path and is filled in below, before the log is searched.
  const std::string noCategory = "Document %s: no Suitable service category for recipient. ERROR: UNSUPPORTED HL7 Format: ";

  // The PDF is 9 + (1 << 20) - 8 = 1048577 bytes, one byte over the 1 MB limit set above.
  struct Doc {
    std::string name;
    std::string content;
    std::string reason;
    const char* counted;  // the reason label of the refused counter
  } docs[] = {
      {"nobody@nowhere.example_a.hl7", test::HL7Result(), "Recipient for message %s cannot be located",
       kRefusedRecipient},
      {"twin_b.hl7", test::HL7Result(), "Recipient for message %s cannot be located: ambiguous recipient",
       kRefusedRecipient},
      {"lab@sunrise.example_c.hl7", test::HL7Result("SUNRISE", "2.4"),
       noCategory + "recipient lab@sunrise.example does not accept category " + sc +
           "HL7v2.4~AS4700.2-2006~ORU_R01 (its record lists: " + test::kHL7Category +
           "; `velora recipient add --category " + sc + "HL7v2.4~AS4700.2-2006~ORU_R01` adds it)",
       kRefusedServiceCategory},
      {"nocat@sunrise.example_c.hl7", test::HL7Result(),
       noCategory + "recipient nocat@sunrise.example does not accept category " + test::kHL7Category +
           " (its record lists: none; `velora recipient add --category " + test::kHL7Category + "` adds it)",
       kRefusedServiceCategory},
      {"lab@sunrise.example_order.hl7", "MSH|^~\\&|H|HARBOUR|S|SUNRISE|20260301||ORM^O01|1|P|2.3.1\rPID|1\r",
       noCategory + "no service category for HL7 key HL7v2.3.1~AS4700.2-2006~ORM_O01 (add a line to "
                    "service.categories.txt)",
       kRefusedServiceCategory},
      {"ec@sunrise.example_d.hl7", test::HL7Result(), "The payload could not be encrypted",  // sealing failed
       kRefusedSealing},
      {"lab@sunrise.example_empty.hl7", "", "Document %s: empty document", "empty_document"},
      {"lab@sunrise.example_scan.pdf", "%PDF-1.4\n" + std::string((1 << 20) - 8, 'x'),
       "Document %s is too large to send: 1048577 bytes (1.0 MB); the limit is 1048576 bytes (MaxDocumentMB=1 in "
       "velora.settings)",
       "document_size"},
  };
  // Baselines are read per reason; two documents share the recipient reason and three the category
  // reason, so those counters must rise by 2 and 3.
  std::map<std::string, double> expected;  // by reason
  for (const Doc& d : docs) expected[d.counted] = Refused(Profile(), d.counted);
  for (const Doc& d : docs) expected[d.counted] += 1;
  const double sent = Counted(Profile(), kMetricSent);
  time_t age = 600;
  // Ages count down from 600 seconds, so each refused document is older than the good one (60 s)
  // and the fresh one (0 s).
  for (const Doc& d : docs) Drop(d.name, d.content, age--);
  const std::string good = Drop("lab@sunrise.example_e.hl7", test::HL7Result(), 60);
  Drop("lab@sunrise.example_fresh.hl7", test::HL7Result(), 0);  // still being written

  int failures = 0;
  const std::string log = RunOnce(10, &failures);
  // Eight refusals plus the good document's failed post make nine.
  EXPECT_EQ(failures, static_cast<int>(std::size(docs)) + 1) << log;  // and the good one's attempt
  // The fresh document is under the five-second settle time, so it is logged as waiting and left
  // in place.
  const size_t settling = log.find("File " + OutboundFolder(Profile()) + "lab@sunrise.example_fresh.hl7: waiting ");
  ASSERT_NE(settling, std::string::npos) << log;
  EXPECT_NE(log.find(" s for the file to settle", settling), std::string::npos) << log;
  for (const Doc& d : docs) {
    EXPECT_TRUE(FileExists(Undeliverable(d.name))) << d.name << "\n" << log;
    // The moved file keeps its content byte for byte.
    EXPECT_EQ(ReadFileBytes(Undeliverable(d.name)), d.content) << d.name;
    EXPECT_FALSE(FileExists(OutboundFolder(Profile()) + d.name));
    std::string reason = d.reason;
    if (const size_t at = reason.find("%s"); at != std::string::npos) {
      reason.replace(at, 2, OutboundFolder(Profile()) + d.name);
    }
    EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
  }
  // The good document was sealed, queued and posted once, behind the refused ones.
  EXPECT_FALSE(FileExists(good));
  EXPECT_NE(log.find("Sending " + good + " as Message # "), std::string::npos) << log;
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 1u);
  // The good document was posted exactly once in this run.
  EXPECT_EQ(SplitLines(ReadFileBytes(records[0]))[2], "1");
  EXPECT_TRUE(FileExists(OutboundFolder(Profile()) + "lab@sunrise.example_fresh.hl7"));
  EXPECT_EQ(ListSentMessages(Profile(), false).size(), 1u);
  for (const auto& [reason, count] : expected) EXPECT_EQ(Refused(Profile(), reason.c_str()), count) << reason;
  EXPECT_EQ(Counted(Profile(), kMetricSent), sent + 1);

  // A name already in the undeliverable folder gets a counter.
  Drop("nobody@nowhere.example_a.hl7", "second", 60);
  RunOnce();
  EXPECT_EQ(ReadFileBytes(Undeliverable("nobody@nowhere.example_a-1.hl7")), "second");
}

TEST_F(SendingRun, ExpiredOwnCertificateMakesDocumentsUndeliverable) {
  AddReceiver("https://127.0.0.1:9/smd");
  const std::string doc = Drop("lab@sunrise.example_a.hl7", test::HL7Result());
  tlegacyVeloraProfile& profile = Profile();
  // Replaces only the signing certificate object, leaving the rest of the credentials as loaded.
  auto expired = std::make_shared<TvlCertificate>(test::TestPkiCertificate("harbour.expired.p12").Share());
  profile.ACI->Credentials.SigningCertificate().CertificateObject = expired;
  const double refused = Refused(profile, kRefusedSenderCertificate);
  const std::string log = RunOnce();
  EXPECT_EQ(Refused(profile, kRefusedSenderCertificate), refused + 1);
  EXPECT_NE(log.find("The sender's  certificate is not valid - Expired or not yet valid."), std::string::npos) << log;
  EXPECT_TRUE(FileExists(Undeliverable("lab@sunrise.example_a.hl7")));
  // The refusal happens before anything is queued.
  EXPECT_TRUE(Records().empty());
}

TEST_F(SendingRun, BatchSettingSealsSeveralDocumentsPerRun) {
  AddReceiver("https://127.0.0.1:9/smd");
  // Ages 60, 59 and 58 seconds, all past settling, so only the batch size limits the run.
  for (int i = 0; i < 3; ++i) Drop("lab@sunrise.example_" + std::to_string(i) + ".hl7", test::HL7Result(), 60 - i);
  RunOnce(2);
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_TRUE(FileExists(OutboundFolder(Profile()) + "lab@sunrise.example_2.hl7"));  // the newest waits
}

// The clock is pinned so the logged next-attempt times and the outbox fields can be checked
// exactly.
TEST_F(SendingRun, EachFailedAttemptLogsOneLineAndTheQueueKeepsItsFirstTime) {
  AddReceiver("https://127.0.0.1:9/smd");  // nothing listens there
  TDateTime now = EncodeDateTime(2026, 3, 1, 9, 0, 0);
  SetClientClock([&now] { return now; });
  Drop("lab@sunrise.example_a.hl7", test::HL7Result());
  std::string log = RunOnce();
  ASSERT_EQ(Records().size(), 1u) << log;
  const std::string id = SplitLines(ReadFileBytes(Records()[0]))[0];
  const std::string url = "https://127.0.0.1:9/smd";
  // "of 26" matches the count at which the record expires.
  auto attemptLine = [&](int n) {
    return "Message " + id + " to " + url + ": attempt " + std::to_string(n) + " of 26 failed: Connection error ";
  };
  auto lines = [](const std::string& text, const std::string& part) {
    int count = 0;
    for (const std::string& line : SplitLines(text)) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
  };
  EXPECT_EQ(lines(log, "Connection error"), 1) << log;  // one line for the attempt, not one per layer
  EXPECT_EQ(lines(log, attemptLine(1)), 1) << log;
  // One minute after the pinned clock, the interval for a count of 0.
  EXPECT_NE(log.find("; next attempt at 2026-03-01 09:01:00"), std::string::npos) << log;

  std::vector<TOutboxRecord> outbox = ListOutbox(Profile());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].invocationId, id);
  EXPECT_EQ(outbox[0].attempts, 1);
  // The tolerance is one second in days.
  EXPECT_NEAR(outbox[0].firstQueued, now, 1.0 / 86400);

  // Two minutes later: the second attempt; the first-queued time stays.
  now += 2.0 / 1440;
  log = RunOnce();
  EXPECT_EQ(lines(log, attemptLine(2)), 1) << log;
  EXPECT_NE(log.find("; next attempt at 2026-03-01 09:03:00"), std::string::npos) << log;
  outbox = ListOutbox(Profile());
  ASSERT_EQ(outbox.size(), 1u);
  EXPECT_EQ(outbox[0].attempts, 2);
  // The interval for a count of 1 is 1 minute.
  EXPECT_NEAR(outbox[0].nextAttempt, now + 1.0 / 1440, 1e-6);
  EXPECT_NEAR(outbox[0].firstQueued, now - 2.0 / 1440, 1.0 / 86400);
}

TEST_F(SendingRun, DefaultDocumentLimitFitsTheReceiversDefaultRequestLimit) {
  AddReceiver("https://127.0.0.1:9/smd");
  // A binary document of 1 MB: it travels as Base64 twice.
  std::string document = "%PDF-1.4\n";
  // A fixed seed gives the same bytes every run.
  std::mt19937 random(7);
  while (document.size() < (1u << 20)) document += static_cast<char>(random() & 0xff);
  Drop("lab@sunrise.example_scan.pdf", document);
  RunOnce();
  ASSERT_EQ(Records().size(), 1u);
  const std::string record = ReadFileBytes(Records()[0]);
  // The request starts after the first empty line of the record.
  const std::string request = record.substr(record.find("\r\n\r\n") + 4);
  // The request is 16/9 of the document and a fixed part (envelope, signature, certificates).
  const auto expanded = static_cast<std::int64_t>(document.size() * 16 / 9);
  const std::int64_t fixed = static_cast<std::int64_t>(request.size()) - expanded;
  EXPECT_GE(fixed, 0);
  EXPECT_LT(fixed, 64 * 1024);
  // So the largest document sent by default makes a request that a receiver's
  // default limit takes, and one more MB would not.
  const std::int64_t receiverLimit = std::int64_t{kReceiverDefaultRequestMB} << 20;
  // The measured fixed part is added to the default limit and to one megabyte more, and the
  // receiver's default request limit must lie between the two.
  EXPECT_LE((std::int64_t{kDefaultMaxDocumentMB} << 20) * 16 / 9 + fixed, receiverLimit);
  EXPECT_GT((std::int64_t{kDefaultMaxDocumentMB + 1} << 20) * 16 / 9 + fixed, receiverLimit);
}

TEST_F(SendingRun, ProfileWithoutTransportEndpointOrOrganisationRaises) {
  AddReceiver("https://127.0.0.1:9/smd");
  const std::string doc = Drop("lab@sunrise.example_a.hl7", test::HL7Result());
  // Clearing the profile's transport URL is enough to make sealing throw.
  Profile().SetSenderTransportURL("");
  try {
    EncryptMessage(doc, Profile(), &trust, *templates, TSendHooks{});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No Transport Delivery Response Endpoint configured in profile harbour");
  }
  // The exception leaves the document in the outbound folder.
  EXPECT_TRUE(FileExists(doc));
}

}  // namespace
}  // namespace velora
