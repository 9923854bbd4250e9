/*
 * Tests the result summaries. getPITinfo and getHL7info rewrite a file's lines in place into one
 * "|"-separated line per result and return a header holding the sender and the generation time.
 * The HL7 summary fields come from a conversion table that getHL7Values interprets, and
 * convertHL7date parses the timestamps. That table is read from the start folder on first use, so
 * each test resets it and runs in its own home folder, and a table written during a test is seen
 * only after ResetHL7ConvertFile.
 */
#include "payload/results.h"

#include <gtest/gtest.h>

#include "payload_fixtures.h"
#include "support.h"

namespace velora {
namespace {

using test::PitLine;
using test::Seg;

// Each test starts from a fresh start folder and a table not yet loaded.
class Results : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a table loaded by one test out of the next.
  Results() { ResetHL7ConvertFile(); }
  ~Results() override { ResetHL7ConvertFile(); }
  test::ScopedHome home_;
};

TEST_F(Results, PitResultsAreSortedLines) {
  const std::vector<std::string> expected = {
      "l100||||ADAMS# MARY||30/12/1899||LFT|||4711",
      "L123|2013-03-11 00:00:00|DR BROWN|DR JONES|SMITH# JOHN|1 Main St,SYDNEY NSW 2000|"
      "12/03/1950|REF-9|FBC|2013-03-11 09:30:00|2013-03-12 08:00:00|4711",
  };
  for (bool endWith999 : {true, false}) {
    std::vector<std::string> lines = test::PitResults(endWith999);
    EXPECT_EQ(getPITinfo(lines), "Sunrise Pathology\r\n12/03/2013 10:15");
    EXPECT_EQ(lines, expected) << "ending with 999: " << endWith999;
  }
}

TEST_F(Results, PitRunNumberAndGenerationTime) {
  std::string data = " Run No";
  data.resize(19, ' ');
  data += "0815";
  data.resize(32, ' ');
  data += "Sat 12/03/2013 at 10:15";
  struct {
    std::string line3;
    const char* run;
    const char* generated;
  } cases[] = {
      {"003 Run Number: 4711 created: 12/03/2013 at 10:15", "4711", "12/03/2013 10:15"},
      {"003" + data, "0815", "S 12/03/2013 10:15"},  // every "at" goes, also inside words
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines = {"001 Lab  Services", c.line3, PitLine("100", "Patient", "DOE, JO")};
    std::string info = getPITinfo(lines);
    EXPECT_EQ(info, "Lab\r\n" + std::string(c.generated)) << c.line3;
    // A patient with no lab-number line still yields a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], '|', 12), c.run);
    EXPECT_EQ(field(lines[0], '|', 5), "DOE# JO");
  }
}

TEST_F(Results, PitWithoutResultsAndUnreadableDates) {
  // Without a 100 line, no result is formed, so every input line is dropped.
  std::vector<std::string> lines = {"001 Lab", "002 x", "hello", ""};
  getPITinfo(lines);
  EXPECT_TRUE(lines.empty());

  // Unreadable request and birth dates leave their fields empty. A missing birth line, by
  // contrast, gives the zero date.
  lines = {PitLine("100", "Patient", "DOE"), PitLine("203", "Requested", "not a date"),
           test::PitBirthLine("99/99/9999", "F")};
  getPITinfo(lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "||||DOE|||||||");
}

TEST_F(Results, HL7OnePatientTwoRequests) {
  std::vector<std::string> lines = test::HL7Results();
  // The header is the first component of MSH-4 with the MSH-7 time.
  EXPECT_EQ(getHL7info(lines), "Sunrise Path\r\n12/03/2013 10:15:00");
  EXPECT_EQ(lines, test::HL7ResultLines());
}

TEST_F(Results, HL7EdgeCases) {
  // A PID without a date of birth gives the zero date.
  std::vector<std::string> lines = {test::ResultMsh(), Seg("PID", {{5, "DOE^JO"}})};
  getHL7info(lines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], '|', 7), "1899-12-30");

  // A file with only a header still yields one, mostly empty, line.
  lines = {test::ResultMsh()};
  EXPECT_EQ(getHL7info(lines), "Sunrise Path\r\n12/03/2013 10:15:00");
  // Even this line keeps the table's fixed separators, and its run number comes from the header's
  // MSH-10.
  EXPECT_EQ(lines, std::vector<std::string>{"||## |##|#|||||||RUN42"});

  // Blank lines and batch segments change nothing.
  lines = test::HL7Results();
  lines.insert(lines.begin(), "FHS|^~\\&|LAB");
  lines.insert(lines.begin() + 2, "");
  lines.push_back("   ");
  lines.push_back("BTS|1");
  getHL7info(lines);
  EXPECT_EQ(lines, test::HL7ResultLines());

  // An impossible date of birth stays empty; an impossible request time is today.
  lines = {test::ResultMsh(), Seg("PID", {{5, "DOE^JO"}, {7, "19801399"}}),
           Seg("OBR", {{27, "^^^20131301"}})};
  getHL7info(lines);
  EXPECT_EQ(field(lines[0], '|', 7), "");
  EXPECT_EQ(field(lines[0], '|', 2), FormatDateTime("yyyy-mm-dd", Now()));
}

TEST_F(Results, HL7AddresseeAndRunNumberFollowTheirMessage) {
  // Each OBR takes MSH-5 and MSH-10 from the MSH before it, not from the first one in the file.
  // The '.'-separated receiver component is rearranged as surname#given#number.
  std::vector<std::string> lines = {
      test::ResultMsh("HARBOUR^8003629900000015.Brown.Alice^AUSHIC", "R1"),
      Seg("PID", {{5, "ALPHA^ANN"}}),
      Seg("OBR", {{3, "LA"}, {20, "DR=X1"}}),
      test::ResultMsh("HARBOUR^8003629900000023.Green.Bob^AUSHIC", "R2"),
      Seg("PID", {{5, "BETA^BEN"}}),
      Seg("OBR", {{3, "LB"}}),
  };
  getHL7info(lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(field(lines[0], '|', 3), "Brown#Alice#8003629900000015");
  EXPECT_EQ(field(lines[0], '|', 5), "ALPHA#ANN");
  EXPECT_EQ(field(lines[0], '|', 12), "R1");
  EXPECT_EQ(field(lines[1], '|', 3), "Green#Bob# 8003629900000023");
  EXPECT_EQ(field(lines[1], '|', 5), "BETA#BEN");
  EXPECT_EQ(field(lines[1], '|', 12), "R2");
}

TEST_F(Results, HL7ValuesOfFieldReferences) {
  const std::string pid = "PID|1||A&B^C~D||CITIZEN^JANE";
  // OBR-20 holds "ln=l555,DR=dr77", reached through 16 empty fields after field 4.
  const std::string obr = "OBR|1|ORD1|LAB1^X|" + std::string(16, '|') + "ln=l555,DR=dr77";
  const std::string msh = "MSH|^~\\&|APP|FAC|HARBOUR^800.Brown.Alice^AUSHIC";
  struct {
    std::string segment;
    const char* ids;
    bool oldStyle;
    const char* expected;
  } cases[] = {
      {pid, "PT Surname|PID5.1|", false, "|CITIZEN|"},
      {pid, "Whole|PID5|OBR3|", false, "|CITIZEN^JANE||"},
      {pid, "Sub|PID3.1.2|", false, "|B"},  // subcomponents add no "|"
      {pid, "No number|PID|PIDx.1|", false, "|"},
      {pid, "Beyond|PID30|PID5.9|", false, "|||"},
      {pid, "Unterminated|PID5", false, "|"},
      {obr, "LAB REF#|OBR20.LN=|OBR3.1|", false, "|L555|LAB1|"},
      {obr, "Receiver ID|MSH5.2.AUSHIC.1|OBR20.DR=|", false, "||DR77|"},
      {obr, "Missing marker|OBR20.XX=|", false, "||"},
      {msh, "App|MSH3|", false, "|APP|"},
      {msh, "App|MSH3|", true, "|FAC|"},
      {msh, "Surname|MSH5.2.AUSHIC.2|", false, "|Brown|"},
      {msh, "Component|MSH5.2.AUSHIC|", false, "|800.Brown.Alice|"},
      {"MSH|^~\\&|APP|FAC|RECAPP^X", "Surname|MSH5.2.AUSHIC.2|", false, "|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getHL7Values(c.segment, c.ids, c.oldStyle), c.expected) << c.ids;
  }
}

TEST(HL7Dates, ConvertTable) {
  // At least eight characters must form a real date; otherwise the result is the zero date, shown
  // here as 1899-12-30. Hour and minute are taken only when valid, so an hour of 25 drops the time
  // and a minute of 75 keeps just the hour.
  struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"19800102", "1980-01-02 00:00"},
      {"201303121015", "2013-03-12 10:15"},
      {"20130312101559+1000", "2013-03-12 10:15"},
      {"201303121", "2013-03-12 00:00"},       // nine characters: no time
      {"2013031225", "2013-03-12 00:00"},      // hour above 23
      {"201303122375", "2013-03-12 23:00"},    // minute above 59
      {"2013031210xx", "2013-03-12 10:00"},
      {"", "1899-12-30 00:00"},
      {"2013", "1899-12-30 00:00"},
      {"2013-03-12", "1899-12-30 00:00"},
      {"20131301", "1899-12-30 00:00"},        // impossible month
      {"20130232", "1899-12-30 00:00"},        // impossible day
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn", convertHL7date(c.text)), c.expected) << c.text;
  }
  // On failure, TryConvertHL7date returns false and leaves the value it was given untouched.
  TDateTime value = 5;
  EXPECT_FALSE(TryConvertHL7date("20131301", value));
  EXPECT_EQ(value, 5);
}

TEST_F(Results, MappingTableFiles) {
  // Nothing in the start folder: the built-in table, saved for the user to edit.
  EXPECT_EQ(HL7ConvertTable(), BuiltInHL7ConvertTable());
  EXPECT_FALSE(HL7ConvertOldStyle());
  EXPECT_EQ(ReadAnsiLines(home_.path() + "HL7HB262Convert.txt"), BuiltInHL7ConvertTable());

  // A table edited in the start folder is used.
  std::vector<std::string> edited = BuiltInHL7ConvertTable();
  // Row 12 is redirected to the code component, so the test column reads "FBC," instead of the
  // name. ResetHL7ConvertFile is needed so that the edited file is read again.
  edited[11] = "12=Test Code|OBR4.1|";
  WriteAnsiLinesAtomic(home_.path() + "HL7HB262Convert.txt", edited);
  ResetHL7ConvertFile();
  std::vector<std::string> lines = test::HL7Results();
  getHL7info(lines);
  EXPECT_EQ(field(lines[0], '|', 9), "FBC,");

  // A named file replaces the content; a missing one leaves it.
  EXPECT_FALSE(InitHL7ConvertFile(home_.path() + "missing.txt"));
  EXPECT_EQ(HL7ConvertTable(), edited);
  WriteAnsiLinesAtomic(home_.path() + "other.txt", {"29=Run Number|MSH3|"});
  EXPECT_TRUE(InitHL7ConvertFile(home_.path() + "other.txt"));
  EXPECT_EQ(HL7ConvertTable(), std::vector<std::string>{"29=Run Number|MSH3|"});
}

TEST_F(Results, OldStyleTableCountsMshFieldsLikeOthers) {
  std::vector<std::string> old = BuiltInHL7ConvertTable();
  // An HL7Convert.txt file marks the old style. Its MSH9 counts fields like other segments and so
  // reaches the run number, and no new-style file is written.
  old[28] = "29=Run Number|MSH9|";
  WriteAnsiLinesAtomic(home_.path() + "HL7Convert.txt", old);
  EXPECT_TRUE(HL7ConvertOldStyle());
  std::vector<std::string> lines = test::HL7Results();
  getHL7info(lines);
  EXPECT_EQ(field(lines[0], '|', 12), "RUN42");
  EXPECT_FALSE(FileExists(home_.path() + "HL7HB262Convert.txt"));
}

}  // namespace
}  // namespace velora
