// Small PIT and HL7 documents shared by the payload tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace velora::test {

// A PIT line: the number, a blank and the label fill positions 1-25, the value
// starts at position 26.
inline std::string PitLine(const std::string& code, const std::string& label,
                           const std::string& value) {
  // Resizing pads the code and label to 25 characters, or cuts them to that length. "100 Patient"
  // is 11 characters and gets 14 blanks, so the value starts at index 25.
  std::string head = code + " " + label;
  head.resize(25, ' ');
  return head + value;
}

// A PIT date-of-birth line: the date at positions 35-44 of the data.
inline std::string PitBirthLine(const std::string& dob, const std::string& sex) {
  // The code and its padding take 37 characters. Within the data after the three-digit code, the
  // ten-character date therefore fills positions 35 to 44.
  std::string line = "104 Birth Date";
  line.resize(37, ' ');
  return line + dob + " SEX: " + sex;
}

// Two results, the second ending with 999.
inline std::vector<std::string> PitResults(bool endWith999 = true) {
  // The second patient has only 100, 111 and 205 lines, so most of its summary fields come out
  // empty or as defaults. Its lab number is lower-case.
  std::vector<std::string> lines = {
      "001 Sunrise Pathology  Lab Services",
      "002 1 Lab Street",
      "003 Run Number: 4711 created: 12/03/2013 at 10:15",
      PitLine("100", "Patient", "SMITH, JOHN"),
      "101 1 Main St",
      "101 SYDNEY NSW 2000",
      PitBirthLine("12/03/1950", "M"),
      PitLine("110", "Your Ref", "REF-9"),
      PitLine("111", "Lab Number", "L123"),
      PitLine("121", "Requested By", "DR JONES"),
      PitLine("123", "Addressee", "DR BROWN"),
      PitLine("203", "Requested", "11/03/2013"),
      PitLine("204", "Collected", "11/03/2013 09:30"),
      PitLine("205", "Test", "FBC"),
      PitLine("206", "Reported", "12/03/2013 08:00"),
      PitLine("100", "Patient", "ADAMS, MARY"),
      PitLine("111", "Lab Number", "l100"),
      PitLine("205", "Test", "LFT"),
  };
  // Passing false leaves out the final 999 line, so tests can check that a file is parsed without
  // it.
  if (endWith999) lines.push_back("999 End");
  return lines;
}

// An HL7 segment from numbered fields; MSH fields count from the separator
// (MSH-2 is the encoding characters).
inline std::string Seg(const std::string& name, const std::map<int, std::string>& fields) {
  std::string s = name;
  // The "|" straight after "MSH" is MSH-1, so MSH starts at field 2 and {2, "^~\\&"} gives
  // "MSH|^~\\&". Gaps become empty fields: the PV1 below with fields 1, 2 and 8 reads
  // "PV1|1|O||||||123^SMITH^JOHN".
  int first = name == "MSH" ? 2 : 1;
  // An empty map gives the segment name alone, because the loop never runs.
  int last = fields.empty() ? 0 : fields.rbegin()->first;
  for (int i = first; i <= last; ++i) {
    auto it = fields.find(i);
    s += "|" + (it == fields.end() ? std::string() : it->second);
  }
  return s;
}

inline std::string ResultMsh(const std::string& receiver = "RECAPP",
                             const std::string& run = "RUN42") {
  // The receiver goes into MSH-5 and the run into MSH-10, so a test can give each message in a
  // file its own addressee and run number.
  return Seg("MSH", {{2, "^~\\&"},
                     {3, "LABAPP"},
                     {4, "Sunrise Path^1234"},
                     {5, receiver},
                     {6, "Harbour Clinic^8003629900000015"},
                     {7, "20130312101500+1000"},
                     {9, "ORU^R01"},
                     {10, run},
                     {11, "P"},
                     {12, "2.3.1"}});
}

// One patient with two requests.
inline std::vector<std::string> HL7Results() {
  // The OBX sits between the two OBRs. Each OBR becomes one summary line carrying the patient from
  // the PID before it.
  return {
      ResultMsh(),
      Seg("PID", {{1, "1"},
                  {3, "PAT123^^^Sunrise"},
                  {5, "CITIZEN^JANE"},
                  {7, "19800102"},
                  {8, "F"},
                  {11, "1 Main St^^Sydney^NSW^2000"}}),
      Seg("PV1", {{1, "1"}, {2, "O"}, {8, "123^SMITH^JOHN"}}),
      Seg("OBR", {{1, "1"},
                  {2, "ORD1"},
                  {3, "LAB1^SUNRISE"},
                  {4, "FBC^Full Blood Count"},
                  {7, "201303110930"},
                  {20, "DR=DR77"},
                  {22, "201303120815"},
                  {27, "^^^201303110900"}}),
      "OBX|1|NM|HB^Haemoglobin||140",
      Seg("OBR", {{1, "2"},
                  {2, "ORD2"},
                  {3, "LAB2"},
                  {4, "LFT^Liver Function"},
                  {7, "201303111000"},
                  {20, "DR=DR88"},
                  {22, "201303120900"},
                  {27, "^^^201303111005"}}),
  };
}

// The summary lines of HL7Results with the built-in table.
inline const std::vector<std::string>& HL7ResultLines() {
  // The static keeps a single copy for every caller. The '#' separators and leading blanks, as in
  // " ORD1", are part of the output the built-in table produces.
  static const std::vector<std::string> lines = {
      "LAB1|2013-03-11|##DR77|SMITH#SMITH#123 SMITH JOHN|CITIZEN#JANE|"
      "1 Main St^^Sydney^NSW^2000|1980-01-02| ORD1|Full Blood Count,|2013-03-11 09:30|"
      "2013-03-12 08:15|RUN42",
      "LAB2|2013-03-11|## DR77|##123 SMITH JOHN|CITIZEN#JANE|1 Main St^^Sydney^NSW^2000|"
      "1980-01-02| ORD2|Liver Function,|2013-03-11 10:00|2013-03-12 09:00|RUN42",
  };
  return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines, const std::string& end) {
  std::string out;
  // end is added after every line, the last one included.
  for (const auto& l : lines) out += l + end;
  return out;
}

}  // namespace velora::test
