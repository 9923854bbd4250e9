// Shared ground of the node: folder layout, string cutting helpers, date and
// time texts, identifiers, and small file helpers. Free functions without
// state; every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// ---------------------------------------------------------------------------
// Shared records and vocabularies

// Kinds of identifier; the position is the kind digit of a Healthcare Identifier.
enum THIRefType { hirIHI, hirHPII, hirHPIO, hiMCRA, hiMCRATEST, hirUnknown, hivlGeneral };

struct TtextValuePair {
  std::string Name;
  std::string Value;
  bool operator==(const TtextValuePair&) const = default;
};

struct TCertIdentifier {
  std::string identifier;
  THIRefType IdentifierType = hirUnknown;
  bool operator==(const TCertIdentifier&) const = default;
};

// Date-time number: days since 1899-12-30 with the time of day as fraction.
using TDateTime = double;
inline constexpr TDateTime kNoDate = -999999;

// ---------------------------------------------------------------------------
// Folder layout. Every folder function returns its path with a trailing "/".

std::string ScriptPath();              // full path of the running program
std::string StartDir();                // $VELORA_HOME, else the program's folder
std::string defaultLogFolder();        // StartDir + "vlSMDLogs/"
std::string defaultInterfacesFolder(); // StartDir + "vlInterfaces/"
std::string defaultCertsFolder();      // StartDir + "certs/"
std::string defaultDataTypesFile();    // interfaces folder + "DataTypes.txt"
std::string defaultTrustFile();        // certs folder + "vlCertTrust.pem"
std::string defaultInterfaceFile();    // StartDir + "smd.interfaces.conf"
// $Temp, else $TMPDIR, else /tmp, with a trailing separator; never "/".
std::string DefaultTempFolder();
// Ensures a trailing "/" on a non-empty path.
std::string IncludeTrailingPathDelimiter(const std::string& path);

// ---------------------------------------------------------------------------
// String helpers (byte positions; all texts are UTF-8)

std::string StripAnyOf(std::string_view text, std::string_view chars);
std::string leftofchars(std::string_view text, std::string_view sub);
std::string rightofchars(std::string_view text, std::string_view sub);
// The n-th (from 1) field of line split at separator; empty when out of range.
std::string field(std::string_view line, char separator, int n);
int countoccurrence(std::string_view text, std::string_view sub);
// Text between the first `from` and the first `to` after it; empty if either is missing.
std::string lop(std::string_view text, std::string_view from, std::string_view to);
// Sentinel character appended before lop(text + kSentinel, "=", kSentinel).
inline constexpr char kSentinel = '\x01';
std::string RemoveFileExtn(std::string_view fileName);
std::string removePrefix(std::string_view nodeName);
bool SameNameSpace(std::string_view ns1, std::string_view ns2);

std::string Trim(std::string_view text);
// Value of a text made only of decimal digits (at most nine); -1 otherwise.
int DigitsValue(std::string_view text);
// Appends the UTF-8 encoding of one code point.
void AppendUtf8(std::string& out, char32_t cp);
std::string LowerCase(std::string_view text);  // ASCII letters only
std::string UpperCase(std::string_view text);  // ASCII letters only
bool SameText(std::string_view a, std::string_view b);  // ASCII case-insensitive
// Position of needle in haystack ignoring ASCII case, or npos.
size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from = 0);
bool ContainsText(std::string_view haystack, std::string_view needle);
bool StartsText(std::string_view text, std::string_view prefix);
// Splits at every separator; an empty text gives one empty field.
std::vector<std::string> SplitString(std::string_view text, char separator);
// Splits text into lines at CR LF, LF or CR; a final line end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// The text as it may stand in one log line, whoever wrote it: LF and CR become
// "\n" and "\r", other ASCII controls and DEL "\xNN" (ESC is "\x1B"), bytes
// that are not UTF-8 "\xNN", and the C1 controls, the line and paragraph
// separators and the bidirectional overrides "\uNNNN". Tabs (column
// separators of some logs) and all other characters stay as they are.
std::string EscapeLogText(std::string_view text);

// ---------------------------------------------------------------------------
// Name=value line lists: names end at the first "=", compare without regard to
// case, and the first occurrence wins.

std::string NameOf(std::string_view line);
std::string ValueOf(std::string_view line);
// Value of the first line whose name matches; empty when none does.
std::string ValueFor(const std::vector<std::string>& lines, std::string_view name);
// Index of the first line whose name matches, or -1.
int IndexOfName(const std::vector<std::string>& lines, std::string_view name);
// Replaces the value of the first matching line, or appends name=value.
void SetValue(std::vector<std::string>& lines, std::string_view name, std::string_view value);
TtextValuePair getIndexedStringPair(int index, const std::vector<std::string>& list);

// ---------------------------------------------------------------------------
// Dates and times

TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int millisecond = 0);
// True and the date-time when the parts form a valid date-time.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, TDateTime& result);
struct DateTimeParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  int dayOfWeek = 0;  // 1 = Sunday .. 7 = Saturday
};
DateTimeParts DecodeDateTime(TDateTime value);
TDateTime Now();  // local time
// Local date-time to seconds since the epoch, and back.
int64_t LocalToUnix(TDateTime local);
TDateTime UnixToLocal(int64_t seconds, int millisecond = 0);
// Offset of local time from UTC at that local moment, in minutes (east positive).
int LocalUtcOffsetMinutes(TDateTime local);
// Formats with the picture letters yyyy yy mm m dd d hh h nn n ss s zzz ddd dddd
// mmm mmmm ("mm" after "h"/"hh" is minutes) and "AM/PM"; quoted text stays as is.
std::string FormatDateTime(std::string_view format, TDateTime value);
// Text to date-time, or kNoDate; two-digit years use a 50-year window around now.
TDateTime convertadate(std::string_view text);
std::string UTCTimestamp(TDateTime local);   // 2012-12-05T04:03:09.120Z
std::string InternetTime(TDateTime local);   // Wed, 5 Dec 2012 3:03:09 PM +1100
// Date-time number as written into record files ("." decimal separator).
std::string DateTimeToRecordText(TDateTime value);
TDateTime RecordTextToDateTime(std::string_view text);  // kNoDate when unreadable

// ---------------------------------------------------------------------------
// Identifiers and XML text helpers

// New random GUID, upper-case 8-4-4-4-12 without braces.
std::string getUniqueIdentifier();
TCertIdentifier IdentityFromURI(std::string_view uri);
// Position of the first element's "<" within the first 1000 bytes, or -1.
// The stream is left at position 0.
int64_t LocateFirstElement(std::istream& stream);
std::string RemoveXMLDefNode(std::string_view xml);
std::string RemoveXMLDefNodeStrict(std::string_view xml);
bool isTestCertificate(std::string_view text);

// ---------------------------------------------------------------------------
// Files

// Copies source to dest (the certificate folder is created first) as a file
// for the owner's eyes only (certificate copies hold private keys); throws
// std::runtime_error with the node's message texts on failure.
bool copyFileXplatform(const std::string& source, const std::string& dest);
// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string ReadFileBytes(const std::string& path);
// Writes the bytes under a temporary name in the same folder, flushes, and
// renames over path, then flushes the folder, so a reader never sees half a
// file and the new name survives a crash. Creates the folder. The file is
// created with the mode of the file it replaces, else 0644, and the umask
// applies: it is never wider than the umask allows. Throws
// std::runtime_error on failure (also when the folder cannot be flushed; the
// new content is then in place).
void WriteFileAtomic(const std::string& path, std::string_view bytes);
// The same for a file holding secrets (keys, passwords, PKCS#12): the file is
// created readable and writable by its owner only (0600) before anything is
// written, and keeps that mode whatever the file it replaces had.
void WriteSecretFileAtomic(const std::string& path, std::string_view bytes);
// The same for a file with clinical content or patient names: created with
// PrivateModeReplacing(path), missing folders with PrivateFolderMode.
void WritePrivateFileAtomic(const std::string& path, std::string_view bytes);

// Flushes a folder's entries (names created, renamed or removed in it) to
// disk: 0, or the errno. File systems that cannot flush a folder count as done.
int SyncFolder(const std::string& folder);
// Several files written together flush each of their folders once: while a
// group is open on this thread, SyncFolder only notes the folder (and answers
// 0) and Flush syncs every noted folder. Nothing written inside a group may be
// acknowledged, nor its source removed, before Flush has returned 0. A group
// closed without Flush flushes on its way out (errors then go unreported).
class TFolderSyncGroup {
 public:
  TFolderSyncGroup();
  ~TFolderSyncGroup();
  TFolderSyncGroup(const TFolderSyncGroup&) = delete;
  TFolderSyncGroup& operator=(const TFolderSyncGroup&) = delete;
  // Syncs the folders noted so far: 0, or the first errno.
  int Flush();
  void Note(const std::string& folder);

 private:
  std::vector<std::string> folders_;
  TFolderSyncGroup* outer_;
};
// Renames from to to unless to exists, then flushes the folders involved (a
// flush failure is not reported: the file has moved). Where the file system
// lacks an atomic no-replace rename, links to and unlinks from; when that
// unlink fails the link is taken back, so the file is never left under both
// names. Returns 0, or the errno (EEXIST when to exists).
int RenameNoReplace(const std::string& from, const std::string& to);

// ---------------------------------------------------------------------------
// Settings of the start folder and private files

// The value of the line "name=value" of StartDir's "velora.settings" (names
// compare without regard to case, the first line wins), trimmed; empty when
// the file or the line is missing or the file cannot be read. Read at each
// call, so a changed setting takes effect at the next use.
std::string StartFolderSetting(std::string_view name);
// A switch of velora.settings: on for "1", "true", "yes" or "on" (any case).
bool StartFolderSwitch(std::string_view name);

// Files holding clinical content or patient names (delivered documents, the
// inbox, tracking data and records, sent copies, requeued documents, unsealed
// output) are private to the node's user: 0600 in 0700 folders. The switch
// "SharedGroupAccess" (off by default) gives 0640 and 0750, for sites whose
// clinical software runs as another user of the node's group. The umask
// always applies on top, so these are the widest modes used.
bool SharedGroupAccess();
unsigned PrivateFileMode();    // 0600, or 0640 with SharedGroupAccess
unsigned PrivateFolderMode();  // 0700, or 0750 with SharedGroupAccess
// The mode of a private file that replaces path: path's own mode when it
// grants nothing PrivateFileMode does not (an administrator narrowed it),
// else PrivateFileMode.
unsigned PrivateModeReplacing(const std::string& path);
// Creates the folder and its missing parents; false when it cannot.
bool ForceDirectories(const std::string& path);
// As ForceDirectories, each folder it creates made with PrivateFolderMode
// (the umask still applies); folders that exist keep their mode.
bool ForcePrivateDirectories(const std::string& path);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);

// Windows-1252 on disk, UTF-8 in memory. Unmappable characters become "?".
std::string Win1252ToUtf8(std::string_view bytes);
std::string Utf8ToWin1252(std::string_view text);
// Text file in the system code page: Windows-1252 bytes, CR LF line ends.
// Reading honours a UTF-8 byte-order mark (the rest is then taken as UTF-8).
std::vector<std::string> ReadAnsiLines(const std::string& path);
void WriteAnsiLinesAtomic(const std::string& path, const std::vector<std::string>& lines);

}  // namespace velora
