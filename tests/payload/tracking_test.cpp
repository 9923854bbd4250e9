/*
 * Tests of tracking records: which time and read-status columns each delivery status fills,
 * one-line status records from UpdateTracking, queued document records from CreateTracking and
 * TrackLog, where record files go and how they are named, their file modes, concurrent writes for
 * one message, and per-application HL7 conversion tables. Each test runs in its own scoped home,
 * and the fixture's profile puts records in the "track" folder under it. The HL7 conversion table
 * is reset before and after every test, because SendingApplicationsKeepTheirOwnTable changes the
 * table that later TrackLog calls use.
 */
#include "payload/tracking.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "common/common.h"
#include "payload/results.h"
#include "payload_fixtures.h"
#include "support.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

class Tracking : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a table loaded or edited in one test from reaching the next,
  // whatever order the tests run in.
  Tracking() { ResetHL7ConvertFile(); }
  ~Tracking() override { ResetHL7ConvertFile(); }

  // Sender, tracking folder and an empty profile file, in that field order.
  TTrackingProfile Profile() const { return {"user@sunrise.example", home_.path() + "track", ""}; }

  // Lines of a record file without their CR LF ends, checking every line has them.
  static std::vector<std::string> RecordLines(const std::string& path) {
    std::string bytes = test::ReadFile(path);
    // A record must end in CR LF, so a file of just "\n" or an empty file fails here.
    EXPECT_TRUE(bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\r\n") << path;
    // Equal counts mean every LF is preceded by CR, so no bare LF line end slipped in.
    EXPECT_EQ(countoccurrence(bytes, "\r\n"), countoccurrence(bytes, "\n")) << path;
    return SplitLines(bytes);
  }

  static std::vector<std::string> Columns(const std::string& line) {
    return SplitString(line, ',');
  }

  test::ScopedHome home_;
};

// Each status puts the given time "T" into the server-receive column, the delivery column, or
// neither. Failure statuses write a fixed date into the delivery column instead: vltdecryptFail
// gives delivery "1905-07-06" with empty server and read columns. vltemailed uses both: T as
// server time, "2001-01-01" as delivery time and read status -2.
TEST_F(Tracking, StatusColumns) {
  struct {
    VlDeliveryStatus status;
    const char* server;
    const char* delivery;
    const char* read;
  } rows[] = {
      {vltrackUnknown, "T", "", "-99"},
      {vltUndeliverable, "T", "1900-01-01", ""},
      {vltemailed, "T", "2001-01-01", "-2"},
      {vltdecryptFail, "", "1905-07-06", ""},
      {vltdownloadfail, "", "1900-04-10", ""},
      {vltserverUnreachable, "", "1904-04-03", ""},
      {vltSignatureFail, "", "1905-07-03", ""},
      {vltUnprocessed, "", "T", "1"},
      {vltConsumed, "", "T", "2"},
      {vltAcknowledged, "", "T", "3"},
      {vltMoved, "", "T", "4"},
      {vltForwarded, "", "T", "5"},
      {vltNegativeAck, "", "T", "6"},
      {vltQueued, "T", "", "-1"},
      {vltTransmitted, "T", "", "0"},
      {vltReceived, "", "T", ""},
      {vltAutoResent, "", "T", "99"},
  };
  for (const auto& r : rows) {
    TTrackingColumns c = TrackingColumnsFor(r.status, "T");
    EXPECT_EQ(c.serverReceiveTime, r.server) << r.status;
    EXPECT_EQ(c.deliveryTime, r.delivery) << r.status;
    EXPECT_EQ(c.readStatus, r.read) << r.status;
  }
  // Without a time, the current one is given.
  TTrackingColumns c = TrackingColumnsFor(vltUnprocessed, "");
  // 19 characters is the "yyyy-mm-dd hh:nn:ss" form. Only the date part is compared with Now(),
  // since the clock moves between the two calls.
  EXPECT_EQ(c.deliveryTime.size(), 19u);
  EXPECT_EQ(c.deliveryTime.substr(0, 10), FormatDateTime("yyyy-mm-dd", Now()));
}

TEST_F(Tracking, StatusOnlyRecords) {
  std::string path = UpdateTracking(vltUnprocessed, {"user", home_.path() + "track", ""}, "id",
                                    "2013-05-01 10:00:00");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home_.path() + "track"));
  std::string name = fs::path(path).filename().string();
  EXPECT_EQ(name.substr(0, 3), "id-");
  EXPECT_EQ(fs::path(path).extension(), ".csv");
  // The name is id + "-" + number + ".csv", so the number starts after the 3 characters of "id-"
  // and its length is size minus 7 (those 3 plus the 4 of ".csv"). For "id-36000123.csv" that
  // gives 36000123, which must fall within one day's worth of milliseconds.
  long ms = std::stol(name.substr(3, name.size() - 7));
  EXPECT_TRUE(ms >= 0 && ms < 86400000) << name;
  // Twenty columns under the header's names: sender, file name, server-receive
  // time, delivery time, thirteen result columns, recipient, read status, id.
  EXPECT_EQ(test::ReadFile(path), "user,,,2013-05-01 10:00:00,,,,,,,,,,,,,,,1,id\r\n");

  // No time is passed. Decrypt failure ignores it anyway and writes its fixed date.
  path = UpdateTracking(vltdecryptFail, Profile(), "urn:uuid:ABC");
  std::vector<std::string> columns = Columns(RecordLines(path).at(0));
  ASSERT_EQ(columns.size(), 20u);
  EXPECT_EQ(columns[0], "user@sunrise.example");
  EXPECT_EQ(columns[2], "");
  EXPECT_EQ(columns[3], "1905-07-06");
  EXPECT_EQ(columns[19], "urn:uuid:ABC");

  // Values cannot add columns or lines.
  path = CreateTracking(vltUndeliverable, Profile(), "a,b", "", "x,y\r\nz", "2013-05-01 10:00:00");
  columns = Columns(RecordLines(path).at(0));
  ASSERT_EQ(columns.size(), 20u);
  EXPECT_EQ(columns[2], "2013-05-01 10:00:00");
  EXPECT_EQ(columns[3], "1900-01-01");
  EXPECT_EQ(columns[17], "x y  z");
  EXPECT_EQ(columns[19], "a b");
}

TEST_F(Tracking, QueuedHL7ResultRecord) {
  std::string document = home_.path() + "outbound/result.hl7";
  test::WriteFile(document, test::JoinLines(test::HL7Results(), "\r"));
  std::string path = CreateTracking(vltQueued, Profile(), "MSG-1", document,
                                    "8003629900000015", "2013-03-12 10:20:00", "ignored");
  // Records of queued documents use ".yrd", while status-only records use ".csv".
  EXPECT_EQ(fs::path(path).extension(), ".yrd");

  // The header plus one line per result in the HL7 fixture.
  std::vector<std::string> lines = RecordLines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kTrackingHeader);
  // The header text is pinned exactly, including the blank before "Filename", since other software
  // reads these columns by this header.
  EXPECT_EQ(lines[0],
            "Sender, Filename,YRServerReceiveTime,YRDeliveryTime,FileType,LabId,RequestDate,"
            "AddresseeDoc,RequestingDoc,Patient,PatientAddress,PatientDOB,DocsPTRef,Test,"
            "CollectTime,ReportTime,RunNumber,Recipient,ReadStatus,MsgId");
  // For a queued record the server-receive time is filled, delivery is empty and read status is
  // -1, matching the vltQueued row of StatusColumns.
  EXPECT_EQ(lines[1],
            "Sunrise Path^1234,result.hl7,2013-03-12 10:20:00,,HL7,LAB1,2013-03-11,##DR77,"
            "SMITH#SMITH#123 SMITH JOHN,CITIZEN#JANE,1 Main St^^Sydney^NSW^2000,1980-01-02, ORD1,"
            "Full Blood Count ,2013-03-11 09:30,2013-03-12 08:15,RUN42,8003629900000015,-1,MSG-1");
  // The header and every result line split into exactly 20 columns.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(Columns(lines[i]).size(), 20u) << i;
  EXPECT_EQ(Columns(lines[2])[5], "LAB2");

  // The document itself is kept beside the record under the message id.
  EXPECT_EQ(test::ReadFile(home_.path() + "track/MSG-1.data"), test::ReadFile(document));
}

TEST_F(Tracking, QueuedPitAndOtherDocuments) {
  std::string pit = home_.path() + "report.pit";
  test::WriteFile(pit, test::JoinLines(test::PitResults(), "\r\n"));
  // TrackLog returns the record text rather than a path. Here it gets the id, time, recipient
  // "harbour" and read status "-1".
  std::vector<std::string> lines =
      SplitLines(TrackLog(pit, "P-1", "2013-03-12 10:20:00", "", "harbour", "-1"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2],
            "Sunrise Pathology,report.pit,2013-03-12 10:20:00,,PIT,L123,2013-03-11 00:00:00,"
            "DR BROWN,DR JONES,SMITH# JOHN,1 Main St SYDNEY NSW 2000,12/03/1950,REF-9,FBC,"
            "2013-03-11 09:30:00,2013-03-12 08:00:00,4711,harbour,-1,P-1");

  // A PIT file whose sender cannot be found.
  test::WriteFile(pit, "001\r\n002 x\r\n" + test::PitLine("100", "Patient", "DOE") + "\r\n");
  // One patient result, so a header and a single line. Without a sender in the file, the first
  // column gets "Unknown Sender".
  lines = SplitLines(TrackLog(pit, "P-2", "T", "", "", ""));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Columns(lines[1])[0], "Unknown Sender");

  // Any other document: one line with "." for the result columns.
  std::string pdf = home_.path() + "report.pdf";
  // The comma in the content does not show in the record, which has 9 columns whatever the
  // document holds.
  test::WriteFile(pdf, "%PDF-1.4\nbinary, data\n");
  std::string path = CreateTracking(vltQueued, Profile(), "PDF-1", pdf, "harbour");
  lines = RecordLines(path);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> columns = Columns(lines[1]);
  ASSERT_EQ(columns.size(), 9u);
  EXPECT_EQ(columns[0], "Unknown Sender");
  EXPECT_EQ(columns[1], "report.pdf");
  EXPECT_EQ(columns[2].size(), 19u);  // the current time
  EXPECT_EQ(columns[3], "");
  EXPECT_EQ(columns[4], "PDF");
  // A single "." replaces all thirteen result columns, so this layout has 9 columns, not 20.
  EXPECT_EQ(columns[5], ".");
  EXPECT_EQ(columns[6], "harbour");
  EXPECT_EQ(columns[7], "-1");
  EXPECT_EQ(columns[8], "PDF-1");

  // A document that cannot be read is an error for the caller.
  EXPECT_THROW(CreateTracking(vltQueued, Profile(), "X", home_.path() + "gone.hl7"),
               std::runtime_error);
}

TEST_F(Tracking, FolderAndNames) {
  // No tracking folder: "tracking" beside the profile file, created when missing.
  TTrackingProfile p{"user", "", home_.path() + "profiles/sunrise.yri"};
  std::string path = UpdateTracking(vltTransmitted, p, "M1");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home_.path() + "profiles/tracking"));
  EXPECT_EQ(TrackingFolder({"user", "", ""}), home_.path() + "tracking/");

  // An empty id becomes a new unique identifier.
  path = UpdateTracking(vltTransmitted, Profile(), "");
  std::string id = Columns(RecordLines(path).at(0))[19];
  // 36 characters is the textual form of a UUID. The file name starts with that id and "-".
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(fs::path(path).filename().string().substr(0, 37), id + "-");

  // An id from a peer never leaves the tracking folder.
  path = UpdateTracking(vltdecryptFail, Profile(), "../../escape/x");
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home_.path() + "track"));
  EXPECT_EQ(Columns(RecordLines(path).at(0))[19], "../../escape/x");
  EXPECT_FALSE(fs::exists(home_.path() + "escape"));

  // A folder that cannot be created is an error for the caller.
  test::WriteFile(home_.path() + "plainfile", "x");
  // A regular file in the path makes folder creation fail, which surfaces as std::runtime_error.
  EXPECT_THROW(UpdateTracking(vltTransmitted, {"u", home_.path() + "plainfile/sub", ""}, "M"),
               std::runtime_error);
}

// Records name patients and the ".data" copy is the whole document: under the
// usual umask 022 they are the node's own, whatever mode the document had,
// and group-readable when the site shares them with its clinical software.
TEST_F(Tracking, RecordsAndTheDocumentCopyArePrivate) {
  // A fixed umask makes the expected modes independent of the runner's own. It is restored at the
  // end of the test.
  const mode_t previous = ::umask(022);
  const auto mode = [](const std::string& path) {
    struct stat st {};
    // Setuid, setgid and sticky bits are compared too. A failed stat yields 07777, which never
    // equals an expected mode.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  const std::string document = home_.path() + "outbound/result.hl7";
  test::WriteFile(document, test::JoinLines(test::HL7Results(), "\r"));
  ::chmod(document.c_str(), 0644);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "SharedGroupAccess=1" : "default");
    // The settings file in the home switches SharedGroupAccess between the two runs.
    test::WriteFile(home_.path() + "velora.settings", shared ? "SharedGroupAccess=1\r\n" : "\r\n");
    // A separate folder per run, so each run creates its folders afresh and their modes reflect
    // that run's setting.
    const std::string folder = home_.path() + (shared ? "shared/track/" : "private/track/");
    const TTrackingProfile profile{"user@sunrise.example", folder, ""};
    const std::string record = CreateTracking(vltQueued, profile, "MSG-1", document, "8003629900000015");
    const std::string status = UpdateTracking(vltTransmitted, profile, "MSG-1");
    const unsigned file = shared ? 0640 : 0600;
    EXPECT_EQ(mode(record), file);
    EXPECT_EQ(mode(status), file);
    EXPECT_EQ(mode(folder + "MSG-1.data"), file);
    EXPECT_EQ(mode(folder), shared ? 0750u : 0700u);
    // With the trailing slash, the first parent_path only drops the empty last part
    // ("…/shared/track"), and the second gives "…/shared". So the intermediate folder created
    // along the way is checked as well.
    EXPECT_EQ(mode(fs::path(folder).parent_path().parent_path().string()), shared ? 0750u : 0700u);
  }
  ::umask(previous);
}

TEST_F(Tracking, RecordsForOneMessageNeverOverwriteEachOther) {
  // 4 threads × 30 records each = 120 records for the single id "SAME".
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Times are t*1000+i, written as given; since i < 30 they are unique, e.g. t=2, i=5 gives
        // "2005". That lets every file be told apart by its column 3.
        UpdateTracking(vltUnprocessed, Profile(), "SAME", std::to_string(t * 1000 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> times;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(home_.path() + "track")) {
    ++files;
    times.insert(Columns(RecordLines(entry.path().string()).at(0))[3]);
  }
  // 120 files and 120 distinct times mean no two writes took the same name, even within one
  // millisecond.
  EXPECT_EQ(files, kThreads * kEach);
  EXPECT_EQ(times.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(Tracking, SendingApplicationsKeepTheirOwnTable) {
  std::vector<std::string> hl7 = test::HL7Results();
  // MSH is replaced so the sending application is "LAB/APP:1" and the sender field is "Sunrise".
  hl7[0] = test::Seg("MSH", {{2, "^~\\&"}, {3, "LAB/APP:1"}, {4, "Sunrise"}, {10, "RUN42"}});
  std::string document = home_.path() + "result.oru";
  test::WriteFile(document, test::JoinLines(hl7, "\r"));

  // First seen: the current table is saved for the application.
  std::string own = home_.path() + "LABAPP1.HL7HB262Convert.txt";
  TrackLog(document, "A", "T", "", "", "");
  // The table is saved on the first TrackLog for this application, holding the built-in entries.
  EXPECT_EQ(ReadAnsiLines(own), BuiltInHL7ConvertTable());

  // Edited by the user: its values are used from then on.
  std::vector<std::string> edited = BuiltInHL7ConvertTable();
  // Entry 11 is redirected to OBR-4.1, so the Test column (13) now shows "FBC " instead of "Full
  // Blood Count ".
  edited[11] = "12=Test Code|OBR4.1|";
  WriteAnsiLinesAtomic(own, edited);
  std::vector<std::string> lines = SplitLines(TrackLog(document, "A", "T", "", "", ""));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Columns(lines[1])[0], "Sunrise");
  EXPECT_EQ(Columns(lines[1])[13], "FBC ");
  // After the call, the application's edited table is also the current table, which is why the
  // fixture resets it.
  EXPECT_EQ(HL7ConvertTable(), edited);
}

}  // namespace
}  // namespace velora
