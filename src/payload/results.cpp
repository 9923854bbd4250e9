/*
 * Builds sortable one-line summaries of laboratory result files in PIT and HL7 form, and keeps the
 * HL7 mapping table they use. The table is a single object shared by the whole program. It is
 * guarded by its mutex and loaded on first use from the start folder's current file, else the
 * old-style file (which shifts MSH field numbering), else the built-in lines, which are then
 * saved. getHL7info copies the table and runs each numbered entry that names a segment through
 * getHL7Values and ApplyRule. It writes a line per patient or per extra request, while getPITinfo
 * reads PIT record codes the same way. Both replace the caller's lines with the sorted summary.
 */
#include "payload/results.h"

#include <algorithm>
#include <mutex>

namespace velora {
namespace {

// ---------------------------------------------------------------------------
// Small text helpers

std::string Sub(std::string_view text, size_t pos, size_t len = std::string_view::npos) {
  // Empty when pos is past the end; substr clamps len, so Sub("2023", 2, 4) is "23".
  return pos >= text.size() ? std::string() : std::string(text.substr(pos, len));
}

std::string NoBars(std::string_view text) { return StripAnyOf(text, "|"); }

std::string CaretsToSpaces(std::string text) {
  std::replace(text.begin(), text.end(), '^', ' ');
  return text;
}

// The first non-empty of the "|"-separated alternatives.
std::string FirstAlternative(std::string_view text) {
  // getHL7Values gives one "|"-ended slot per reference of an entry. For example "|Smith||" from
  // "PV18.2|OBR16.2|ORC12.2|" on an OBR line yields "Smith": the first reference that found a
  // value.
  for (const std::string& part : SplitString(text, '|')) {
    if (!part.empty()) return part;
  }
  return {};
}

bool LessNoCase(const std::string& a, const std::string& b) {
  return LowerCase(a) < LowerCase(b);
}

void SortNoCase(std::vector<std::string>& lines) {
  // Stable, so lines that differ only in case keep their input order.
  std::stable_sort(lines.begin(), lines.end(), LessNoCase);
}

std::string CurrentTimeText() { return FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()); }

// ---------------------------------------------------------------------------
// The mapping table, shared by the whole program.

struct ConvertTable {
  std::mutex mutex;  // guards everything below
  std::vector<std::string> lines;
  // Set before any file is read, so a failed load is not retried until ResetHL7ConvertFile.
  bool loaded = false;
  // True when the old-style file supplied the table; getHL7Values then counts MSH fields like
  // those of other segments.
  bool OLDConvert = false;
};

ConvertTable& Table() {
  static ConvertTable table;
  return table;
}

bool LoadLines(const std::string& file, std::vector<std::string>& lines) {
  try {
    // lines is assigned only after the read returns, so it is untouched when ReadAnsiLines throws.
    lines = ReadAnsiLines(file);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The caller must hold t.mutex. Every public accessor takes it before calling here.
void EnsureLoadedLocked(ConvertTable& t) {
  if (t.loaded) return;
  t.loaded = true;
  t.OLDConvert = false;
  std::string folder = StartDir();
  // A file that exists but cannot be read falls through to the next source.
  if (FileExists(folder + kHL7ConvertFile) && LoadLines(folder + kHL7ConvertFile, t.lines)) return;
  if (FileExists(folder + kHL7OldConvertFile) && LoadLines(folder + kHL7OldConvertFile, t.lines)) {
    t.OLDConvert = true;
    return;
  }
  t.lines = BuiltInHL7ConvertTable();
  try {
    // The built-in lines are saved under the current name, so the next load finds a file and can
    // be edited there.
    WriteAnsiLinesAtomic(folder + kHL7ConvertFile, t.lines);
  } catch (const std::exception&) {
    // A start folder we cannot write to still has the table in memory.
  }
}

// ---------------------------------------------------------------------------
// PIT

struct TPContentDb {
  std::string FileId, RequestId;
  TDateTime RequestDate = 0;
  std::string AddresseeDoc, ReqDoc, Patient, PatientAddress;
  TDateTime PatientDOB = 0;
  std::string PatientGender, DocsPTRef, Result;
  TDateTime CollectTime = 0, ReportTime = 0;
  std::string ResultText, Normalresult, Copies;
};

// "yyyy-mm-dd hh:nn:ss" when set; empty for the zero date and for a date that
// could not be read.
std::string PitTimeText(TDateTime value) {
  // Both the unset zero date and kNoDate give an empty column rather than a date.
  if (value == 0 || value == kNoDate) return {};
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

// The default date-time text: the date, and the time when there is one.
std::string DefaultDateTimeText(TDateTime value) {
  if (value == kNoDate) return {};
  DateTimeParts p = DecodeDateTime(value);
  // A date at midnight prints without time: 1980-05-02 00:00 gives "02/05/1980", while 14:30 gives
  // "02/05/1980 14:30:00".
  if (p.hour == 0 && p.minute == 0 && p.second == 0) return FormatDateTime("dd/mm/yyyy", value);
  return FormatDateTime("dd/mm/yyyy hh:nn:ss", value);
}

std::string PitLine(const TPContentDb& r, const std::string& runNumber) {
  std::string line = r.RequestId + "|" + PitTimeText(r.RequestDate) + "|" + r.AddresseeDoc + "|" +
                     r.ReqDoc + "|" + r.Patient + "|" + r.PatientAddress + "|" +
                     DefaultDateTimeText(r.PatientDOB) + "|" + r.DocsPTRef + "|" + r.Result + "|" +
                     PitTimeText(r.CollectTime) + "|" + PitTimeText(r.ReportTime) + "|" +
                     runNumber;
  // Line breaks carried in PIT values are removed, so each record stays one line for sorting.
  return StripAnyOf(line, "\r\n");
}

std::string RemoveAtWords(std::string text) {
  size_t p;
  while ((p = FindNoCase(text, "at")) != std::string::npos) text.erase(p, 2);
  while ((p = text.find("  ")) != std::string::npos) text.erase(p, 1);
  return text;
}

// ---------------------------------------------------------------------------
// HL7

struct TResultHeader {
  std::string Reqdocsurname, Reqdocgiven, ReqDocAddress, ProvCode, ReqDocID, ptID, ptSurname,
      ptGiven, ptGender, ptPhone, dob, lab, coll, your, address, Test, Reporttime, ReqTime,
      Adddoc, SenderInstID, SenderInstName, ReceiverInstID, ReceiverinstName, Copies,
      ReceiverGiven, ReceiverSurname, ReceiverID, ResultText, Normalresult, DocId, MsgTime,
      RunNumber;
};

// Only per-request fields are cleared. Patient, address, addressee and identifier fields carry
// over to the next OBR of the same patient.
void ClearRequestFields(TResultHeader& r) {
  r.coll.clear();
  r.ReqTime.clear();
  r.Reqdocsurname.clear();
  r.Reqdocgiven.clear();
  r.Copies.clear();
  r.ProvCode.clear();
  r.lab.clear();
  r.your.clear();
  r.Test.clear();
  r.Reporttime.clear();
  r.ResultText.clear();
}

std::string HL7Line(const TResultHeader& r, bool afterLastLine) {
  // The final line has a space before the receiver ID: "Jones#Ann# 123" instead of
  // "Jones#Ann#123".
  std::string addressee =
      r.ReceiverSurname + "#" + r.ReceiverGiven + (afterLastLine ? "# " : "#") + r.ReceiverID;
  return r.lab + "|" + r.ReqTime + "|" + addressee + "|" + r.Reqdocsurname + "#" + r.Reqdocgiven +
         "#" + r.DocId + "|" + r.ptSurname + "#" + r.ptGiven + "|" + r.address + "|" + r.dob +
         "|" + r.your + "|" + r.Test + "|" + r.coll + "|" + r.Reporttime + "|" + r.RunNumber;
}

// Date text of an HL7 time, or `fallback` when the date is impossible.
std::string HL7DateText(std::string_view text, const char* format, const std::string& fallback) {
  TDateTime d = 0;
  // The fallback is used only for impossible dates. Text whose year, month or day is not numeric
  // converts to the zero date, and that date is then formatted.
  if (!TryConvertHL7date(text, d)) return fallback;
  return FormatDateTime(format, d);
}

// Applies table entry r to the result with the values extracted for it.
void ApplyRule(TResultHeader& h, int r, const std::string& v) {
  std::string plain = NoBars(v);
  std::string trimmed = Trim(plain);
  switch (r) {
    case 1: h.ptSurname = plain; break;
    case 2: h.ptGiven = plain; break;
    case 3: h.dob = HL7DateText(plain, "yyyy-mm-dd", ""); break;
    // Rules 4, 5 and 23-26 keep the first value found, so later segments do not replace it. Rules
    // 6, 7, 10, 11 and 12 accumulate across segments instead.
    case 4: if (h.Reqdocsurname.empty()) h.Reqdocsurname = FirstAlternative(v); break;
    case 5: if (h.Reqdocgiven.empty()) h.Reqdocgiven = FirstAlternative(v); break;
    case 6: h.lab += trimmed; break;
    case 7: h.your += " " + trimmed; break;
    case 8: h.coll = trimmed.empty() ? "" : HL7DateText(trimmed, "yyyy-mm-dd hh:nn", ""); break;
    case 9:
      h.Reporttime = trimmed.empty() ? "" : HL7DateText(trimmed, "yyyy-mm-dd hh:nn", "");
      break;
    case 10: h.Adddoc += trimmed; break;
    case 11: h.Copies += trimmed + ","; break;
    case 12: h.Test += trimmed + ","; break;
    case 13:
      h.ReqTime = trimmed.empty()
                      ? ""
                      : HL7DateText(trimmed, "yyyy-mm-dd", FormatDateTime("yyyy-mm-dd", Now()));
      break;
    case 14: {
      // Only leading empty slots are dropped and inner bars stay: "||12345A|" gives "12345A|".
      size_t start = v.find_first_not_of('|');
      h.ProvCode = start == std::string::npos ? "" : v.substr(start);
      break;
    }
    case 15: h.ptID = trimmed; break;
    case 16: h.ReqDocAddress = trimmed; break;
    case 17: h.ReqDocID = trimmed; break;
    case 18: h.address = plain; break;
    case 19: h.SenderInstID = NoBars(CaretsToSpaces(v)); break;
    case 20: h.SenderInstName = NoBars(CaretsToSpaces(v)); break;
    case 21: h.ReceiverInstID = NoBars(CaretsToSpaces(v)); break;
    case 22: h.ReceiverinstName = NoBars(CaretsToSpaces(v)); break;
    case 23:
      if (h.ReceiverSurname.empty()) h.ReceiverSurname = CaretsToSpaces(FirstAlternative(v));
      break;
    case 24:
      if (h.ReceiverGiven.empty()) h.ReceiverGiven = CaretsToSpaces(FirstAlternative(v));
      break;
    case 25: if (h.ReceiverID.empty()) h.ReceiverID = NoBars(CaretsToSpaces(v)); break;
    case 26: if (h.DocId.empty()) h.DocId = NoBars(CaretsToSpaces(v)); break;
    case 27: h.ptGender = NoBars(CaretsToSpaces(v)); break;
    case 28:
      h.MsgTime = trimmed.empty() ? "" : HL7DateText(trimmed, "yyyy-mm-dd hh:nn:ss", CurrentTimeText());
      break;
    case 29: h.RunNumber = plain; break;
    default: break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Dates

bool TryConvertHL7date(std::string_view thedate, TDateTime& result) {
  // Digits are read at fixed positions yyyymmddhhnn: "202303151042" gives 2023-03-15 10:42.
  // Seconds are never read.
  int year = DigitsValue(Sub(thedate, 0, 4));
  int month = DigitsValue(Sub(thedate, 4, 2));
  int day = DigitsValue(Sub(thedate, 6, 2));
  // A non-numeric year, month or day is not a failure: the result is the zero date and the call
  // returns true.
  if (year < 0 || month < 0 || day < 0) {
    result = 0;
    return true;
  }
  int hour = 0, minute = 0;
  // The time is read only from texts longer than nine characters. An out-of-range hour or minute
  // becomes 0 instead of failing, so "202303152599" gives 00:00.
  if (thedate.size() > 9) {
    hour = DigitsValue(Sub(thedate, 8, 2));
    if (hour < 0 || hour > 23) hour = 0;
    minute = DigitsValue(Sub(thedate, 10, 2));
    if (minute < 0 || minute >= 60) minute = 0;
  }
  TDateTime value = 0;
  // Fails only when the numbers form no date, such as "20230231"; result is then left unchanged.
  if (!TryEncodeDateTime(year, month, day, hour, minute, 0, 0, value)) return false;
  result = value;
  return true;
}

TDateTime convertHL7date(std::string_view thedate) {
  TDateTime value = 0;
  // Impossible dates and non-numeric text both come out as 0.
  return TryConvertHL7date(thedate, value) ? value : 0;
}

// ---------------------------------------------------------------------------
// Mapping table

const std::vector<std::string>& BuiltInHL7ConvertTable() {
  // Each line is "number=label|" followed by "|"-ended references. A reference names a segment and
  // field, then optionally a component. After that comes a sub-component, or a text the field must
  // contain followed by a "."-piece number. "OBR20.LN=" instead takes the text after that marker.
  static const std::vector<std::string> table = {
      "1=PT Surname|PID5.1|",
      "2=PT Given|PID5.2|",
      "3=DOB|PID7|",
      "4=Requesting DOC Surname|PV18.2|OBR16.2|ORC12.2|",
      "5=Requesting DOC Given|PV18.2|OBR16.3|ORC12.3|",
      "6=LAB REF#|OBR20.LN=|OBR3.1|",
      "7=DOC REF#|OBR2.1|",
      "8=Collect Time|OBR7|",
      "9=Reporting Time|OBR22|",
      "10=Copies To Surname|OBR28.2|PV17.2|OBR20|",
      "11=Copies to Given|OBR28.2|PV17.3|OBR20|",
      "12=Test Name|OBR4.2|",
      "13=Request Time|OBR27.4|",
      "14=Doctor UID|PV17.8|PV18.8|ORC12.8|",
      "15=PT UID|PID3.1|",
      "16=Doc Address|PV12.1|",
      "17=Doc PID|PV17.1|PV18.1|PV19.1|",
      "18=Patient Address|PID11|",
      "19=Sender Inst Id|MSH4.2|",
      "20=Sender Inst Name|MSH4.1|",
      "21=Receiver Inst ID|MSH6.2|",
      "22=Receiver Inst Name|MSH6.1|",
      "23=Receiver Surname|MSH5.2.AUSHIC.2|",
      "24=Receiver Given|MSH5.2.AUSHIC.3|",
      "25=Receiver ID|MSH5.2.AUSHIC.1|OBR20.DR=|",
      "26=Sender ID|PV18|",
      "27=PT Gender|PID8|",
      "28=Message Generation Time|MSH7|",
      "29=Run Number|MSH10|",
  };
  return table;
}

void InitHL7ConvertFile() {
  ConvertTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  EnsureLoadedLocked(t);
}

// The start-folder table is loaded first, so the old-style flag still reflects it. On failure the
// current table is kept and false is returned.
bool InitHL7ConvertFile(const std::string& Filename) {
  ConvertTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  EnsureLoadedLocked(t);
  std::vector<std::string> lines;
  // Only the lines are replaced; OLDConvert is left as the start folder set it.
  if (!FileExists(Filename) || !LoadLines(Filename, lines)) return false;
  t.lines = std::move(lines);
  return true;
}

bool SaveHL7ConvertFile(const std::string& Filename) {
  ConvertTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  EnsureLoadedLocked(t);
  try {
    // Writes whichever table is current: loaded, replaced or built in.
    WriteAnsiLinesAtomic(Filename, t.lines);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> HL7ConvertTable() {
  ConvertTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  EnsureLoadedLocked(t);
  // A copy, so the caller reads it without holding the lock.
  return t.lines;
}

bool HL7ConvertOldStyle() {
  ConvertTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  EnsureLoadedLocked(t);
  return t.OLDConvert;
}

// The next access reloads from the start folder, so lines set by InitHL7ConvertFile(Filename) are
// dropped.
void ResetHL7ConvertFile() {
  ConvertTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.lines.clear();
  t.loaded = false;
  t.OLDConvert = false;
}

// ---------------------------------------------------------------------------
// Field extraction

std::string getHL7Values(std::string_view HL7_Segment, std::string_view ids) {
  return getHL7Values(HL7_Segment, ids, HL7ConvertOldStyle());
}

std::string getHL7Values(std::string_view HL7_Segment, std::string_view ids, bool oldStyle) {
  std::string segment = Sub(HL7_Segment, 0, 3);
  std::string result;
  size_t start = 0, bar;
  // Only "|"-ended references are read; text after the last "|" is ignored.
  while ((bar = ids.find('|', start)) != std::string_view::npos) {
    std::string_view ref = ids.substr(start, bar - start);
    start = bar + 1;
    if (Sub(ref, 0, 3) != segment) {
      // A reference to another segment still adds an empty slot, which keeps the slots aligned for
      // FirstAlternative.
      result += "|";
      continue;
    }
    std::vector<std::string> parts = SplitString(Sub(ref, 3), '.');
    int number = DigitsValue(parts[0]);
    if (number < 0) continue;  // a reference without a number adds nothing
    // In other segments field 1 is the name, so PID5 is split field 6. "PID|1||123||Smith^John"
    // gives "Smith^John" there, and PID5.1 adds "Smith|". In MSH, field 2 already holds MSH-2, so
    // MSH7 is field 7; the old-style table adds one as for other segments.
    int index = segment == "MSH" && !oldStyle ? number : number + 1;
    std::string value = field(HL7_Segment, '|', index);
    std::string second = parts.size() > 1 ? parts[1] : "";
    if (second.empty()) {
      result += value + "|";
      continue;
    }
    int component = DigitsValue(second);
    if (component < 0) {
      // A marker such as "LN=": the text after it, up to the next ",".
      std::string upper = UpperCase(value);
      size_t at = upper.find(second);
      std::string found = at == std::string::npos ? "" : upper.substr(at + second.size());
      result += leftofchars(found, ",") + "|";
      continue;
    }
    std::string comp = field(value, '^', component);
    std::string third = parts.size() > 2 ? parts[2] : "";
    if (third.empty()) {
      result += comp + "|";
    } else if (int sub = DigitsValue(third); sub >= 0) {
      result += field(comp, '&', sub);
    } else if (UpperCase(value).find(third) != std::string::npos) {
      std::string fourth = parts.size() > 3 ? parts[3] : "";
      int piece = DigitsValue(fourth);
      result += (piece >= 0 ? field(comp, '.', piece) : comp) + "|";
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// PIT summary

std::string getPITinfo(std::vector<std::string>& PitFile) {
  std::vector<std::string> out;
  std::string institution, runNumber, generated;
  TPContentDb current;
  bool started = false;

  for (const std::string& line : PitFile) {
    // Lines without a numeric three-character code are skipped.
    if (line.empty() || DigitsValue(Sub(line, 0, 3)) < 0) continue;
    int code = DigitsValue(Sub(line, 0, 3));
    std::string data = Sub(line, 3);
    // Values of fields start at column 25 of the line and are trimmed.
    std::string value = Trim(Sub(line, 25));
    switch (code) {
      case 1: {
        institution = leftofchars(data, "\n");
        // The institution is the text before the first double space.
        if (institution.find("  ") != std::string::npos) {
          institution = Trim(leftofchars(institution, "  "));
        }
        break;
      }
      case 3: {
        std::string lower = LowerCase(data);
        size_t created = lower.find("created");
        if (created != std::string::npos) {
          runNumber = Trim(lop(lower, ":", "crea"));
          if (runNumber.empty()) runNumber = Trim(Sub(data, 19, 4));
          // The generated time is the text from nine characters after "created".
          generated = Sub(data, created + 9);
        } else {
          runNumber = Trim(Sub(data, 19, 4));
          generated = Sub(data, 32);
        }
        generated = RemoveAtWords(generated);
        break;
      }
      case 100: {
        // Each patient record starts by writing the previous one.
        if (started) out.push_back(PitLine(current, runNumber));
        started = true;
        current = TPContentDb{};
        size_t comma = value.find(',');
        // Only the first comma becomes "#", so "SMITH,JOHN" becomes "SMITH#JOHN", like the
        // "#"-separated names of the HL7 lines.
        if (comma != std::string::npos) value[comma] = '#';
        current.Patient = value;
        break;
      }
      case 101:
        if (current.PatientAddress.empty()) {
          current.PatientAddress = Trim(data);
        } else {
          current.PatientAddress += "," + Trim(data);
        }
        break;
      case 104:
        // The birth date comes from columns 34-43 of the data, and the gender from the text after
        // "SEX:".
        current.PatientDOB = convertadate(Trim(Sub(data, 34, 10)));
        current.PatientGender = Trim(rightofchars(UpperCase(data), "SEX:"));
        break;
      case 110: current.DocsPTRef = value; break;
      case 111: current.RequestId = value; break;
      case 121: current.ReqDoc = value; break;
      case 122: current.Copies = value; break;
      case 123: current.AddresseeDoc = value; break;
      case 205: current.Result = value; break;
      case 210: current.Normalresult = value; break;
      case 203: current.RequestDate = convertadate(value); break;
      case 204: current.CollectTime = convertadate(value); break;
      case 206: current.ReportTime = convertadate(value); break;
      case 999:
        if (started) out.push_back(PitLine(current, runNumber));
        // Cleared so the check after the loop does not write this patient a second time.
        current = TPContentDb{};
        break;
      default: break;
    }
  }
  // A file with no closing 999 still writes its last patient.
  if (!current.Patient.empty()) out.push_back(PitLine(current, runNumber));
  SortNoCase(out);
  PitFile = std::move(out);
  return institution + "\r\n" + generated;
}

// ---------------------------------------------------------------------------
// HL7 summary

std::string getHL7info(std::vector<std::string>& Hl7FIle) {
  std::vector<std::string> table;
  bool oldStyle = false;
  {
    ConvertTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    EnsureLoadedLocked(t);
    // A copy taken under the lock lets the walk below run without it, even if the table is
    // replaced meanwhile.
    table = t.lines;
    oldStyle = t.OLDConvert;
  }
  // Entries in number order.
  std::vector<std::pair<int, std::string>> entries;
  // Only entries 1-29 are used, in number order; a number the table lacks is skipped.
  for (int r = 1; r <= 29; ++r) {
    int i = IndexOfName(table, std::to_string(r));
    if (i >= 0) entries.emplace_back(r, ValueOf(table[static_cast<size_t>(i)]));
  }

  std::vector<std::string> out;
  std::string institution, generated;
  TResultHeader result;
  // Fields taken from the message header (MSH) carry over to every patient of
  // that message: the PID that starts a patient begins from them.
  TResultHeader messageHeader;
  bool firstRecord = true, obrSeen = false, pidSinceMsh = false;

  for (const std::string& line : Hl7FIle) {
    if (Trim(line).empty()) continue;
    std::string segment = Sub(line, 0, 3);
    // Batch and file header and trailer segments carry no result fields and are skipped.
    if (segment == "BTS" || segment == "FHS" || segment == "BHS" || segment == "FTS") continue;
    bool isMsh = segment == "MSH";
    bool headerIntoResult = true;
    if (segment == "PID") {
      // Each PID after the first writes the previous patient, then starts from the fields of the
      // current message header.
      if (!firstRecord) out.push_back(HL7Line(result, false));
      result = messageHeader;
      firstRecord = false;
      obrSeen = false;
      pidSinceMsh = true;
    } else if (isMsh) {
      if (institution.empty()) {
        // Institution and generation time come from the first MSH only. An impossible MSH-7 date
        // gives the current time.
        institution = leftofchars(field(line, '|', 4), "^");
        TDateTime t = 0;
        if (!TryConvertHL7date(field(line, '|', 7), t)) t = Now();
        generated = FormatDateTime("dd/mm/yyyy hh:nn:ss", t);
      }
      // A header after a patient starts the next message; its values wait for
      // that message's PID.
      headerIntoResult = !pidSinceMsh;
      messageHeader = TResultHeader{};
      pidSinceMsh = false;
    } else if (segment == "OBR") {
      if (obrSeen) {
        // A second OBR for the same patient writes the line so far, then starts a new request that
        // keeps the patient's fields.
        if (!firstRecord) out.push_back(HL7Line(result, false));
        firstRecord = false;
        ClearRequestFields(result);
      } else {
        obrSeen = true;
      }
    }
    // Each reference in a table value follows a "|", so this finds the entries that name this
    // segment and skips the rest.
    std::string marker = "|" + segment;
    for (const auto& [r, value] : entries) {
      if (value.find(marker) == std::string::npos) continue;
      std::string extracted = getHL7Values(line, value, oldStyle);
      if (isMsh) ApplyRule(messageHeader, r, extracted);
      if (headerIntoResult) ApplyRule(result, r, extracted);
    }
  }
  // The last record is always written, so a file with no PID at all still gives one line.
  out.push_back(HL7Line(result, true));
  SortNoCase(out);
  Hl7FIle = std::move(out);
  return institution + "\r\n" + generated;
}

}  // namespace velora
