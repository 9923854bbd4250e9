#include "payload/tracking.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "common/common.h"
#include "payload/filetype.h"
#include "payload/results.h"

namespace velora {

const char* const kTrackingHeader =
    "Sender, Filename,YRServerReceiveTime,YRDeliveryTime,FileType,LabId,RequestDate,"
    "AddresseeDoc,RequestingDoc,Patient,PatientAddress,PatientDOB,DocsPTRef,Test,CollectTime,"
    "ReportTime,RunNumber,Recipient,ReadStatus,MsgId";

namespace {

namespace fs = std::filesystem;

constexpr const char* kCrLf = "\r\n";

std::string CurrentTimeText() { return FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()); }

long MillisecondOfDay() {
  DateTimeParts p = DecodeDateTime(Now());
  return ((p.hour * 60L + p.minute) * 60L + p.second) * 1000L + p.millisecond;
}

// The message id as it may stand in a file name: ids arrive from peers, so
// only letters, digits and "-_.@" are kept (others become "_"), never a
// leading dot, and at most 200 characters.
std::string FileNameOfId(const std::string& id) {
  std::string name;
  for (char c : id.substr(0, 200)) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '@';
    name.push_back(keep ? c : '_');
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}

// A value of a comma-separated line: commas and line breaks become spaces.
std::string CsvValue(std::string value) {
  for (char& c : value) {
    if (c == ',' || c == '\r' || c == '\n') c = ' ';
  }
  return value;
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Unable to write file \"" + path + "\"");
    done += static_cast<size_t>(n);
  }
}

// Writes the bytes as a new file "<stem><ext>" in the folder, or
// "<stem>_<n><ext>" when that name is taken; never replaces an existing
// record, and a reader never sees half a record. Records name patients: the
// file is private (PrivateFileMode). Returns the path.
std::string WriteNewRecord(const std::string& folder, const std::string& stem,
                           const std::string& ext, std::string_view bytes) {
  const mode_t mode = PrivateFileMode();
  std::string tmp = folder + "." + stem + ext + ".tmp-" + getUniqueIdentifier().substr(0, 8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + tmp + "\"");
  try {
    WriteAll(fd, bytes, tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Unable to write file \"" + tmp + "\"");
  }
  for (int n = 0; n < 10000; ++n) {
    std::string path = folder + stem + (n == 0 ? "" : "_" + std::to_string(n)) + ext;
    const int err = RenameNoReplace(tmp, path);
    if (err == 0) return path;
    if (err == EEXIST) continue;
    // A file system without hard links: claim the name, then fill it.
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0 && errno == EEXIST) continue;
    ::unlink(tmp.c_str());
    if (out < 0) throw std::runtime_error("Cannot create file \"" + path + "\"");
    try {
      WriteAll(out, bytes, path);
    } catch (...) {
      ::close(out);
      throw;
    }
    if (::fsync(out) != 0 || ::close(out) != 0) throw std::runtime_error("Unable to write file \"" + path + "\"");
    SyncFolder(folder);
    return path;
  }
  ::unlink(tmp.c_str());
  throw std::runtime_error("Cannot create file \"" + folder + stem + ext + "\"");
}

std::string AnsiLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += Utf8ToWin1252(line) + kCrLf;
  return out;
}

// At most n bytes, not splitting a UTF-8 character.
std::string CutBytes(const std::string& text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string PitSender(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + kCrLf;
  std::string sender = CutBytes(Trim(lop(text, "001 ", "002 ")), 60);
  sender = Trim(leftofchars(leftofchars(sender, "\r"), "  "));
  return sender.empty() ? "Unknown Sender" : sender;
}

// The sending application as part of a file name: no characters that file
// names cannot hold, no control characters.
std::string ApplicationName(const std::string& msh3) {
  std::string name;
  for (char c : StripAnyOf(msh3, "\":?*<>/\\|")) {
    if (static_cast<unsigned char>(c) >= 32 && c != '\x7F') name.push_back(c);
  }
  return name;
}

// Loads each sending application's own mapping table, or saves the current
// one for it; returns the sender (MSH-4 of the last header).
std::string SelectHL7Tables(const std::vector<std::string>& lines) {
  std::string sender;
  for (const std::string& line : lines) {
    if (!StartsText(line, "MSH|")) continue;
    InitHL7ConvertFile();
    sender = field(line, '|', 4);
    std::string application = ApplicationName(field(line, '|', 3));
    if (application.empty() || HL7ConvertOldStyle()) continue;
    std::string own = StartDir() + application + "." + kHL7ConvertFile;
    if (FileExists(own)) {
      InitHL7ConvertFile(own);
    } else {
      SaveHL7ConvertFile(own);  // a table that cannot be saved only stays unsaved
    }
  }
  return sender.empty() ? "Unknown" : sender;
}

}  // namespace

TTrackingColumns TrackingColumnsFor(VlDeliveryStatus AStatus, const std::string& ATimestamp) {
  std::string given = ATimestamp.empty() ? CurrentTimeText() : ATimestamp;
  struct Row {
    const char* delivery;  // nullptr: the given time
    const char* readStatus;
    bool givenToServerTime;
  };
  static constexpr Row kRows[] = {
      {"", "-99", true},            // vltrackUnknown
      {"1900-01-01", "", true},     // vltUndeliverable
      {"2001-01-01", "-2", true},   // vltemailed
      {"1905-07-06", "", false},    // vltdecryptFail
      {"1900-04-10", "", false},    // vltdownloadfail
      {"1904-04-03", "", false},    // vltserverUnreachable
      {"1905-07-03", "", false},    // vltSignatureFail
      {nullptr, "1", false},        // vltUnprocessed
      {nullptr, "2", false},        // vltConsumed
      {nullptr, "3", false},        // vltAcknowledged
      {nullptr, "4", false},        // vltMoved
      {nullptr, "5", false},        // vltForwarded
      {nullptr, "6", false},        // vltNegativeAck
      {"", "-1", true},             // vltQueued
      {"", "0", true},              // vltTransmitted
      {nullptr, "", false},         // vltReceived
      {nullptr, "99", false},       // vltAutoResent
  };
  int index = static_cast<int>(AStatus);
  if (index < 0 || index > vltAutoResent) index = vltrackUnknown;
  const Row& row = kRows[index];
  TTrackingColumns c;
  c.deliveryTime = row.delivery ? row.delivery : given;
  c.readStatus = row.readStatus;
  if (row.givenToServerTime) c.serverReceiveTime = given;
  return c;
}

std::string TrackingFolder(const TTrackingProfile& Aprofile) {
  if (!Aprofile.trackingFolder.empty()) return IncludeTrailingPathDelimiter(Aprofile.trackingFolder);
  std::string base = StartDir();
  if (!Aprofile.profileFile.empty()) {
    fs::path parent = fs::path(Aprofile.profileFile).parent_path();
    base = parent.empty() ? std::string("./") : IncludeTrailingPathDelimiter(parent.string());
  }
  return base + "tracking/";
}

void addFileInfo(const std::string& SenderName, const std::string& Fname,
                 const std::string& Passid, const std::string& ServerTimestamp,
                 const std::string& DeliveryTIMESTAMP, int FileTypeNo,
                 const std::string& Recipient, const std::string& ReadStatus,
                 std::vector<std::string>& DataFile) {
  std::string name = fs::path(Fname).filename().string();
  std::string serverTime = ServerTimestamp.empty() ? CurrentTimeText() : ServerTimestamp;
  std::string prefix = SenderName + "|" + name + "|" + serverTime + "|" + DeliveryTIMESTAMP + "|" +
                       FTypeNameShort(FileTypeNo) + "|";
  std::string suffix = "|" + Recipient + "|" + ReadStatus + "|" + Passid;
  for (std::string& line : DataFile) line = prefix + line + suffix;
}

std::string TrackLog(const std::string& fname, const std::string& passid,
                     const std::string& ServerTimestamp, const std::string& DeliveryTimestamp,
                     const std::string& Recipient, const std::string& ReadStatus) {
  int type = FileType(fname);
  // Only result files are read: other documents may be large.
  std::vector<std::string> lines;
  if (type == vlftPIT || type == vlftHL7) lines = ReadAnsiLines(fname);
  std::string sender;
  if (type == vlftPIT) {
    sender = PitSender(lines);
    getPITinfo(lines);
  } else if (type == vlftHL7) {
    sender = SelectHL7Tables(lines);
    getHL7info(lines);
  } else {
    lines = {"."};
    sender = "Unknown Sender";
  }
  if (!lines.empty()) {
    addFileInfo(sender, fname, passid, ServerTimestamp, DeliveryTimestamp, type, Recipient,
                ReadStatus, lines);
  }
  std::string record = std::string(kTrackingHeader) + kCrLf;
  for (std::string& line : lines) {
    for (char& c : line) {
      if (c == ',') {
        c = ' ';
      } else if (c == '|') {
        c = ',';
      }
    }
    record += line + kCrLf;
  }
  return record;
}

std::string CreateTracking(VlDeliveryStatus AStatus, const TTrackingProfile& Aprofile,
                           const std::string& AInvocationID, const std::string& AOriginalfilename,
                           const std::string& ARecipient, const std::string& ATimestamp,
                           const std::string& /*ServiceCategory*/) {
  TTrackingColumns columns = TrackingColumnsFor(AStatus, ATimestamp);
  std::string folder = TrackingFolder(Aprofile);
  if (!ForcePrivateDirectories(folder)) {
    throw std::runtime_error("Unable to create the tracking folder " + folder);
  }
  std::string id = AInvocationID.empty() ? getUniqueIdentifier() : AInvocationID;
  std::string fileId = FileNameOfId(id);
  std::string stem = fileId + "-" + std::to_string(MillisecondOfDay());

  if (!AOriginalfilename.empty()) {
    std::string record = TrackLog(AOriginalfilename, id, columns.serverReceiveTime,
                                  columns.deliveryTime, ARecipient, columns.readStatus);
    std::string path = WriteNewRecord(folder, stem, ".yrd", Utf8ToWin1252(record));
    try {
      // The whole document: private, whatever the mode of the file it came from.
      WritePrivateFileAtomic(folder + fileId + ".data", ReadFileBytes(AOriginalfilename));
    } catch (const std::exception&) {
      // Only the copy of the document may fail without failing the record.
    }
    return path;
  }

  std::string line = CsvValue(Aprofile.userID) + ",," + CsvValue(columns.serverReceiveTime) + "," +
                     CsvValue(columns.deliveryTime) + std::string(14, ',') + CsvValue(ARecipient) +
                     "," + columns.readStatus + "," + CsvValue(id);
  return WriteNewRecord(folder, stem, ".csv", AnsiLines({line}));
}

std::string UpdateTracking(VlDeliveryStatus AStatus, const TTrackingProfile& Aprofile,
                           const std::string& AInvocationID, const std::string& Timestamp) {
  return CreateTracking(AStatus, Aprofile, AInvocationID, "", "", Timestamp, "");
}

}  // namespace velora
