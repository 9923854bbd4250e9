#include "client/sending.h"

#include <gtest/gtest.h>

#include <map>

#include "common/nodemetrics.h"
#include "payload/tracking.h"
#include "sending_fixture.h"
#include "xml/textxml.h"

namespace velora {
namespace {

using test::SendingNode;

// ---------------------------------------------------------------------------
// Retry schedule

TEST(RetryIntervalMinutes, FollowsTheTable) {
  struct Case {
    int attempts;
    int minutes;
  } cases[] = {{-1, -1}, {0, 1}, {4, 1}, {5, 5}, {9, 5}, {10, 10}, {14, 10},
               {15, 30}, {19, 30}, {20, 60}, {25, 60}, {26, -1}, {1000, -1}};
  for (const Case& c : cases) EXPECT_EQ(RetryIntervalMinutes(c.attempts), c.minutes) << c.attempts;
}

class Retry : public SendingNode {
 protected:
  // A record with the given attempt text and next time; its URL is empty, so
  // an attempt updates the record and then fails to post.
  std::string WriteRecord(const std::string& attempts, const std::string& next) {
    const std::string record = OutboxQueueFolder(Profile()) + kId + ".xml";
    WriteQueueFile(record, std::string(kId) + "\r\n\r\n" + attempts + "\r\n" + next + "\r\n\r\n<env:Envelope/>");
    return record;
  }
  std::vector<std::string> Lines(const std::string& record) {
    return FileExists(record) ? SplitLines(ReadFileBytes(record)) : std::vector<std::string>{};
  }
  std::string Attempt(const std::string& record) {
    return SendEncryptedMessage(record, Profile(), &trust, *templates, TSendHooks{});
  }
  static constexpr const char* kId = "6F1A2B3C-0000-4000-8000-00000000A001";
  TDateTime now = EncodeDateTime(2026, 3, 1, 9, 0, 0);
};

TEST_F(Retry, DueRecordsAreCountedAndRescheduledBeforeTheyArePosted) {
  SetClientClock([this] { return now; });
  const double minute = 1.0 / 1440;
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
    const std::string record = WriteRecord(c.attempts, DateTimeToRecordText(now + c.nextInMinutes * minute));
    Attempt(record);
    const std::vector<std::string> lines = Lines(record);
    ASSERT_GE(lines.size(), 6u) << c.attempts;
    if (!c.due) {
      EXPECT_EQ(lines[2], c.attempts);
      continue;
    }
    EXPECT_EQ(lines[2], std::to_string(c.newCount)) << c.attempts;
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
  for (int call = 0; call < 26; ++call) {
    Attempt(record);
    const std::vector<std::string> lines = Lines(record);
    ASSERT_EQ(lines[2], std::to_string(call + 1));
    const TDateTime next = RecordTextToDateTime(lines[3]);
    spacing.push_back(static_cast<int>((next - last) * 1440 + 0.5));
    now = last = next;
  }
  const std::vector<int> expected = {1,  1,  1,  1,  1,  5,  5,  5,  5,  5,  10, 10, 10,
                                     10, 10, 30, 30, 30, 30, 30, 60, 60, 60, 60, 60, 60};
  EXPECT_EQ(spacing, expected);
  // The call that finds the count at 26 expires the record and posts nothing.
  const std::string log = Attempt(record);
  EXPECT_NE(log.find("Retry Period for an Encrypted Message has expired"), std::string::npos);
  EXPECT_FALSE(FileExists(record));
  bool tracked = false;
  for (const std::string& f : ListQueueFiles(TrackingFolder({Profile().userID, Profile().Folders.tracking,
                                                              Profile().FilePath}))) {
    tracked = tracked || ReadFileBytes(f).find(kId) != std::string::npos;
  }
  EXPECT_TRUE(tracked);
}

TEST_F(Retry, UnreadableCountExpiresAndShortRecordIsDiscarded) {
  const std::string record = WriteRecord("many", "x");
  EXPECT_NE(Attempt(record).find("has expired"), std::string::npos);
  EXPECT_FALSE(FileExists(record));
  WriteQueueFile(record, "only\r\nthree\r\nlines");
  Attempt(record);
  EXPECT_FALSE(FileExists(record));
}

// ---------------------------------------------------------------------------
// Receiver and category

class Receiver : public SendingNode {};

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
  test::WriteFile(aciFolder + "lab2@elsewhere.example.aci", "Userid=lab2\r\n");
  EXPECT_THROW(getRecipientACI(home.path() + "lab_x.hl7", Profile()), TAmbiguousRecipient);
}

TEST_F(Receiver, ServiceCategoryByDocumentType) {
  AddReceiver("https://127.0.0.1:9/smd", {test::kHL7Category});
  auto aci = getRecipientACI(home.path() + "lab@sunrise.example_x.hl7", Profile());
  ASSERT_NE(aci, nullptr);
  aci->LoadPublicCertificates();
  SetCertificateCredentials(aci->Credentials.EncryptionCertificate());
  const std::string hl7 = home.path() + "r.hl7";
  test::WriteFile(hl7, test::HL7Result());
  EXPECT_EQ(GetServiceCategory(*aci, hl7), test::kHL7Category);
  test::WriteFile(hl7, test::HL7Result("SUNRISE", "2.4"));
  EXPECT_EQ(GetServiceCategory(*aci, hl7), "ERROR: UNSUPPORTED HL7 Format");

  const std::string pdf = home.path() + "r.pdf";
  test::WriteFile(pdf, "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n%%EOF\n");
  EXPECT_EQ(GetServiceCategory(*aci, pdf), kTestServiceCategory);  // a test certificate
  aci->Credentials.EncryptionCertificate().IsTestCertificate = false;
  EXPECT_EQ(GetServiceCategory(*aci, pdf), "ERROR: Unsupported Document Type");
  aci->SetValues("ServiceCategory9", kAnyServiceCategory);
  EXPECT_EQ(GetServiceCategory(*aci, pdf), kAnyServiceCategory);
  aci->SetValues("ServiceCategory8", kPdfServiceCategory);
  EXPECT_EQ(GetServiceCategory(*aci, pdf), kPdfServiceCategory);
}

// ---------------------------------------------------------------------------
// Deliver responses

class DeliverResponse : public SendingNode {};

// The node's counters for the profile, as the metrics endpoint shows them.
double Counted(const tlegacyVeloraProfile& profile, const char* name) {
  return NodeMetrics().Value(name, Label("profile", profile.ProfileName()));
}
double Refused(const tlegacyVeloraProfile& profile, const char* reason) {
  return NodeMetrics().Value(kMetricRefused, Label("profile", profile.ProfileName()) + "," + Label("reason", reason));
}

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
    WriteQueueFile(record, id + "\r\nhttps://x/\r\n1\r\n0\r\n\r\n<x/>");
    TvlSecureSoapClient client;
    client.setRelatestTo(record);
    const std::string text = HandleDeliverResponse(c.response, "", client, Profile());
    EXPECT_EQ(text.rfind(c.startsWith, 0), 0u) << text;
    EXPECT_EQ(FileExists(record), c.recordKept) << c.response;
    if (!c.recordKept && c.startsWith[0] == 'D') {
      EXPECT_NE(text.find(id + " - Status OK"), std::string::npos);
    }
  }
  EXPECT_EQ(Counted(Profile(), kMetricDelivered), delivered + 2);
  EXPECT_EQ(Refused(Profile(), kRefusedPermanentFault), refused + 1);
  // The fault's lines are shown with their values.
  TvlSecureSoapClient client;
  client.setRelatestTo(OutboxQueueFolder(Profile()) + "none.xml");
  EXPECT_NE(HandleDeliverResponse(fault("badSignature"), "", client, Profile()).find(">>  "), std::string::npos);
}

// ---------------------------------------------------------------------------
// One run of the sending steps

class SendingRun : public SendingNode {
 protected:
  // Runs the steps once and waits for the exchanges; returns the log.
  std::string RunOnce(int batch = 1) {
    EventLoop loop;
    std::string log;
    TvlSender sender(Profile(), &trust, *templates, loop, [&log](const std::string& line) { log += line + "\n"; });
    sender.batch = batch;
    sender.settleSeconds = 5;
    sender.socketTimeout = std::chrono::milliseconds(3000);
    sender.RunOnce();
    EXPECT_TRUE(loop.RunUntil([&] { return sender.Idle(); }, std::chrono::seconds(20)));
    return log;
  }
  std::string Undeliverable(const std::string& name) { return OutboundFolder(Profile()) + "undeliverable/" + name; }
};


TEST_F(SendingRun, RefusedDocumentsMoveAsideAndTheNextIsStillSent) {
  // Nothing listens on port 9: the good document is queued, posted and stays queued.
  AddReceiver("https://127.0.0.1:9/smd");
  test::WriteFile(home.path() + "aci/twin-a@x.example.aci", "Userid=twin-a\r\nTheirdomain=x.example\r\n");
  test::WriteFile(home.path() + "aci/twin-b@x.example.aci", "Userid=twin-b\r\nTheirdomain=x.example\r\n");
  // A receiver whose encryption certificate is an EC key: sealing fails.
  const std::string ec = home.path() + "ec.pem";
  const std::string cmd = "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                          home.path() + "ec.key -subj '/CN=Elliptic Lab 8003621234567892' 2>/dev/null | openssl x509 "
                          "-req -CA " + pki + "ca.pem -CAkey " + pki + "ca.key.pem -days 30 -out " + ec +
                          " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  AddReceiver("https://127.0.0.1:9/smd", {test::kHL7Category}, "ec@sunrise.example", ec);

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
       "Document %s: no Suitable service category for recipient. ERROR: UNSUPPORTED HL7 Format",
       kRefusedServiceCategory},
      {"ec@sunrise.example_d.hl7", test::HL7Result(), "The payload could not be encrypted",  // sealing failed
       kRefusedSealing},
  };
  std::map<std::string, double> expected;  // by reason
  for (const Doc& d : docs) expected[d.counted] = Refused(Profile(), d.counted);
  for (const Doc& d : docs) expected[d.counted] += 1;
  const double sent = Counted(Profile(), kMetricSent);
  time_t age = 600;
  for (const Doc& d : docs) Drop(d.name, d.content, age--);
  const std::string good = Drop("lab@sunrise.example_e.hl7", test::HL7Result(), 60);
  Drop("lab@sunrise.example_fresh.hl7", test::HL7Result(), 0);  // still being written

  const std::string log = RunOnce();
  for (const Doc& d : docs) {
    EXPECT_TRUE(FileExists(Undeliverable(d.name))) << d.name << "\n" << log;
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
  auto expired = std::make_shared<TvlCertificate>(test::TestPkiCertificate("harbour.expired.p12").Share());
  profile.ACI->Credentials.SigningCertificate().CertificateObject = expired;
  const double refused = Refused(profile, kRefusedSenderCertificate);
  const std::string log = RunOnce();
  EXPECT_EQ(Refused(profile, kRefusedSenderCertificate), refused + 1);
  EXPECT_NE(log.find("The sender's  certificate is not valid - Expired or not yet valid."), std::string::npos) << log;
  EXPECT_TRUE(FileExists(Undeliverable("lab@sunrise.example_a.hl7")));
  EXPECT_TRUE(Records().empty());
}

TEST_F(SendingRun, BatchSettingSealsSeveralDocumentsPerRun) {
  AddReceiver("https://127.0.0.1:9/smd");
  for (int i = 0; i < 3; ++i) Drop("lab@sunrise.example_" + std::to_string(i) + ".hl7", test::HL7Result(), 60 - i);
  RunOnce(2);
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_TRUE(FileExists(OutboundFolder(Profile()) + "lab@sunrise.example_2.hl7"));  // the newest waits
}

TEST_F(SendingRun, ProfileWithoutTransportEndpointOrOrganisationRaises) {
  AddReceiver("https://127.0.0.1:9/smd");
  const std::string doc = Drop("lab@sunrise.example_a.hl7", test::HL7Result());
  Profile().SetSenderTransportURL("");
  try {
    EncryptMessage(doc, Profile(), &trust, *templates, TSendHooks{});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No Transport Delivery Response Endpoint configured in profile harbour");
  }
  EXPECT_TRUE(FileExists(doc));
}

}  // namespace
}  // namespace velora
