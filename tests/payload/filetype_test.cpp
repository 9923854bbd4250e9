/*
 * Tests FileType, which picks a numbered file type from a file's content and its extension,
 * together with the checks it uses and the lookups from type numbers to names and extensions. Each
 * FileType case writes its content to a temporary file under the case's name, so content and
 * extension meet as they would on disk, and that file is removed once it has been checked. Further
 * tests cover the plain-text ratio in checktext, the individual content tests and HL7Version,
 * which builds a summary key from an MSH segment.
 */
#include "payload/filetype.h"

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace velora {
namespace {

using namespace std::string_literals;

// These sample contents are only the first bytes the detector reads. kOle2 and kTableXls differ in
// content and map to types 5 and 6.
const std::string kPdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
const std::string kRtf = "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}} Hello}";
const std::string kOle2 = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s + std::string(40, '\0');
const std::string kTableXls = "\xD0\xCF\x11\xE0\xA1\xE1"s + std::string(40, '\0');
const std::string kRealPng = "\x89PNG\r\n\x1A\n"s + std::string(16, '\0');
const std::string kJpeg = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01"s;
const std::string kText = "Dear colleague,\r\nPlease find the results attached.\r\n";
// Segments are separated by bare CR, as in kHl7's two segments; CheckHL7 looks for a segment name
// at the start of the data or of a line.
const std::string kHl7 =
    "MSH|^~\\&|LAB|SUNRISE|CLINIC|HARBOUR|20130312101500||ORU^R01|1|P|2.3.1\rPID|1||123\r";
const std::string kPit = "001 Sunrise Pathology\r\n002 1 Main St\r\n100 SMITH, JOHN\r\n";
const std::string kPlainUnknown = "just some words without any markers";

// name is the file name written into the temporary folder. expected is the type number, and -1 is
// the result for the .yrm file with unknown content.
struct Case {
  const char* name;
  std::string content;
  int expected;
};

// Where the content gives no answer, the extension decides. Unknown extensions give 23, and
// extensions are matched without regard to case, so NOTES.TXT counts as txt. A .txt or .csv file
// is type 4 only if its text passes checktext, and an empty .txt file passes.
TEST(FileType, ResolvesContentAgainstExtension) {
  const Case cases[] = {
      // the content wins once it is recognised...
      {"report.txt", kPdf, 19},
      {"letter.rtf", kRtf, 3},
      {"letter.yrm", kRtf, 2},
      {"letter", kRtf, 2},  // the shared RTF signature matches type 2 first
      {"sheet.xls", kOle2, 5},  // type 5's signature is found first
      {"sheet.doc", kOle2, 5},
      {"sheet.xls", kTableXls, 6},
      {"photo.txt", kJpeg, 10},
      {"photo.jpg", kJpeg, 10},
      {"result.txt", kHl7, 15},
      {"result", kHl7, 15},
      {"result.pit", kHl7, 15},
      {"report", kPit, 14},
      {"page", "<html><body>hi</body></html>", 7},
      {"doc", "<ClinicalDocument xmlns=\"urn:hl7-org:v3\"></ClinicalDocument>", 22},
      {"doc.xml", "<ClinicalDocument xmlns=\"urn:hl7-org:v3\"></ClinicalDocument>", 22},
      {"doc.cda", "<?xml version=\"1.0\"?><ClinicalDocument/>", 21},
      {"data", "<a><b/></a>", 21},
      // ...except for an executable, always 1...
      {"report.pdf", "MZ\x90\x00\x03"s, 1},
      {"notes.txt", "MZ is not text"s, 1},
      // ...and rows 17 to 19, where the extension decides
      {"report.pdf", kText, 19},
      {"report.pdf", kPlainUnknown, 19},
      {"progress.wip", kPlainUnknown, 17},
      {"export.csv", "Sender, Filename,YRServerReceiveTime\r\n", 18},
      {"export.csv", "Work in Progress\r\n", 17},
      {"export.yrd", kText, 18},
      // unrecognised content: most extensions are trusted, images and XML not
      {"photo.png", kRealPng, 23},
      {"photo.png", "PNG"s + std::string(8, 'x'), 11},
      {"photo.gif", kPlainUnknown, 23},
      {"doc.xml", kPlainUnknown, 23},
      {"archive.zip", kPlainUnknown, 16},
      {"word.doc", kPlainUnknown, 5},
      {"tool.exe", kPlainUnknown, 1},
      {"message.yrm", kPlainUnknown, -1},
      {"notes.txt", kText, 4},
      {"notes.csv", kText, 4},  // the first row with "csv" is 4
      {"NOTES.TXT", kText, 4},
      {"notes.log", kText, 23},
      {"notes.", kText, 23},
      {"empty.txt", "", 4},
      // the mail test comes first, within the 200 bytes examined
      {"notes.txt", "Please send this to: the lab", 20},
      {"notes.txt", std::string(200, 'a') + " to: the lab", 4},
      // zero bytes count as control characters for the plain-text check
      {"binary.txt", "abc"s + std::string(20, '\0') + "def", 23},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    std::string path = dir.file(c.name);
    test::WriteFile(path, c.content);
    // Only the first 20 bytes go into the failure message, which keeps binary content short.
    EXPECT_EQ(FileType(path), c.expected) << c.name << " holding " << c.content.substr(0, 20);
    std::remove(path.c_str());
  }
}

// When the file cannot be read, only the extension counts. A .txt file falls to 23 because nothing
// confirms it is text, and a folder path gets no type from its name.
TEST(FileType, UnreadableFileFollowsItsExtension) {
  test::TempDir dir;
  EXPECT_EQ(FileType(dir.file("missing.pdf")), 19);
  EXPECT_EQ(FileType(dir.file("missing.hl7")), 15);
  EXPECT_EQ(FileType(dir.file("missing.yrm")), -1);
  EXPECT_EQ(FileType(dir.file("missing.txt")), 23);  // nothing to judge as text
  EXPECT_EQ(FileType(dir.path()), 23);               // a folder cannot be read
}

TEST(FileType, PlainTextThreshold) {
  // With n up to 10, the control bytes land at positions 0, 10, 20 and so on, all inside the 100
  // bytes. Five such bytes in 100 are accepted and six are rejected.
  auto withControls = [](int n) {
    std::string s(100, 'a');
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i) * 10] = '\x02';
    return s;
  };
  EXPECT_TRUE(checktext(withControls(5)));
  EXPECT_FALSE(checktext(withControls(6)));
  // TAB, LF, VT, FF and CR are text; bytes from 127 up are not.
  EXPECT_TRUE(checktext(std::string(100, '\t') + "\n\v\f\r"));
  EXPECT_FALSE(checktext(std::string(10, '\xE9')));
  // Only the first lData characters are examined, against lData.
  EXPECT_TRUE(checktext("abcdefghij\x01\x01\x01", 10));
  // With lData 0, no byte is examined and the data counts as text.
  EXPECT_TRUE(checktext("\x01", 0));

  test::TempDir dir;
  test::WriteFile(dir.file("five.txt"), withControls(5));
  test::WriteFile(dir.file("six.txt"), withControls(6));
  // FileType applies the same limit when it judges a .txt file, so the result is 4 for five
  // control bytes and 23 for six.
  EXPECT_EQ(FileType(dir.file("five.txt")), 4);
  EXPECT_EQ(FileType(dir.file("six.txt")), 23);
}

TEST(FileType, ContentTests) {
  // CheckPIT needs a line starting with 001 followed by one starting with 002. Mixing a CRLF
  // header with a bare-LF break before 002 fails, as do a 003 line in place of 002 and a 001 that
  // does not start a line.
  EXPECT_TRUE(CheckPIT("001 Lab\n002 x"));
  EXPECT_TRUE(CheckPIT("header\r\n001 Lab\r\n002 x"));
  EXPECT_FALSE(CheckPIT("header\r\n001 Lab\n002 x"));
  EXPECT_FALSE(CheckPIT("001 Lab\r\n003 x"));
  EXPECT_FALSE(CheckPIT("x001\r\n002"));
  // FHS at the start of the data and BSH after a line break both count as HL7. An MSH after a
  // blank does not.
  EXPECT_TRUE(CheckHL7("FHS|^~\\&"));
  EXPECT_TRUE(CheckHL7("junk\r\nBSH|x"));
  EXPECT_FALSE(CheckHL7("junk MSH|x"));
  // checkXML accepts "<?XML" in capitals. checkCDA needs tags as well as the namespace text, and
  // checkHTM accepts known tags such as "<B>" but not any bracketed word.
  EXPECT_TRUE(checkXML("<A><?XML"));
  EXPECT_FALSE(checkCDA("hl7-org:v3 without tags"));
  EXPECT_TRUE(checkEML("MIME-Version: 1.0"));
  EXPECT_TRUE(checkHTM("<B>bold</B>"));
  EXPECT_FALSE(checkHTM("<bold>"));
}

// Numbers outside 1 to 23 (0, 24 and -1) give empty strings from both lookups. Type 20 has neither
// a short name nor an extension, and 23 has a name but no extension.
TEST(FileType, NamesOfTypes) {
  struct {
    int ft;
    const char* shortName;
    const char* extension;
  } rows[] = {
      {1, "EXE", ".exe"}, {2, "YR Msg", ".yrm"}, {6, "MSExel", ".xls"},  {15, "HL7", ".hl7"},
      {18, "YRTrack", ".yrd"}, {20, "", ""},   {22, "CDA", ".cda"},      {23, "Unknown", ""},
      {0, "", ""},        {24, "", ""},          {-1, "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FTypeNameShort(r.ft), r.shortName) << r.ft;
    EXPECT_EQ(FTypeEXTN(r.ft), r.extension) << r.ft;
  }
  // FTypeext gives every extension of a row, separated by ';', without dots.
  EXPECT_EQ(FTypeext(14), "pit;mdp;gri");
}

// The key begins "HL7v" plus the first component of MSH-12, split by the message's own component
// separator and trimmed of blanks, so "^AUS" leaves just "HL7v". MSH-9's components are
// upper-cased and joined with '_'. In these rows the standard label reads 2007 only where version
// 2.4 meets an ED/PDF OBX, and matching ignores case. The MSH need not be the first segment, but
// without a CR after it there is no key.
TEST(HL7Version, SummaryKeys) {
  auto msh = [](const std::string& type, const std::string& version) {
    return "MSH|^~\\&|LAB|SUNRISE|CLINIC|HARBOUR|20130312||" + type + "|1|P|" + version + "\r";
  };
  struct {
    std::string data;
    const char* expected;
  } cases[] = {
      {msh("ORU^R01", "2.3.1") + "OBX|1|ED|PDF^Display^L||^application^pdf^Base64^JVBERi0=\r",
       "HL7v2.3.1~AS4700.2-2006~ORU_R01~PDF"},
      {msh("ORM^O01", "2.4") + "PID|1\r", "HL7v2.4~AS4700.2-2006~ORM_O01"},
      {msh("ORU^R01", "2.4") + "OBX|1|ed|pdf^x\r", "HL7v2.4~AS4700.2-2007~ORU_R01~PDF"},
      {msh("oru^r01", "2.3.1") + "OBX|1|FT|HTML^x\rOBX|2|ED|PDF^x\r",
       "HL7v2.3.1~AS4700.2-2006~ORU_R01~PDF"},
      {msh("ADT^A01", "2.3") + "OBX|1|ED|RTF^x\r", "HL7v2.3~AS4700.2-2006"},  // kind needs a type
      {msh("ORU", "2.5") + "OBX|1|FT|TXT^x\r", "HL7v2.5~ORU~TXT"},
      {msh("ADT^A01", "2.3"), "HL7v2.3"},
      // MSH-12 is a composite: the key names its first component, the HL7 version ID
      {msh("ORU^R01", "2.4^AUS&&ISO3166_1^HL7AU-OO-201701") + "PID|1\r", "HL7v2.4~AS4700.2-2006~ORU_R01"},
      {msh("ORU^R01^ORU_R01", "2.4^AUS&&ISO3166_1^HL7AU-OO-201701") + "OBX|1|ED|PDF^Display^L\r",
       "HL7v2.4~AS4700.2-2007~ORU_R01~PDF"},
      {msh("ORU^R01", " 2.3.1 ^AUS"), "HL7v2.3.1~AS4700.2-2006~ORU_R01"},
      {"MSH|$~\\&|A|B|C|D|E||ORU$R01|1|P|2.4$AUS&&ISO3166_1\r", "HL7v2.4~AS4700.2-2006~ORU_R01"},  // own separator
      {msh("ORU^R01", "^AUS"), "HL7v~AS4700.2-2006~ORU_R01"},
      {"PID|1\rMSH|^~\\&|A|B|C|D|E||ORU^R01|1|P|2.3.1\r", "HL7v2.3.1~AS4700.2-2006~ORU_R01"},
      {"MSH|^~\\&|LAB|SUNRISE|C|H|2013||ORU^R01|1|P|2.3.1", ""},  // no carriage return
      {"PID|1\r", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HL7Version(c.data), c.expected) << c.data;
}

}  // namespace
}  // namespace velora
