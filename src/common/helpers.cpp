// Folder layout, identifiers, XML text trimming and file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/common.h"
#include "common/constants.h"

namespace velora {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Folders

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  // An empty path stays empty rather than becoming "/", so a start folder that could not be found
  // yields relative names such as "vlSMDLogs/" instead of names under the root.
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string ScriptPath() {
  std::error_code ec;
  // Reads the link the kernel keeps for the running executable; any error gives an empty string
  // instead of an exception.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string StartDir() {
  // A non-empty VELORA_HOME takes precedence over the executable's folder; if making it absolute
  // fails, the raw value is used as given.
  if (const char* home = std::getenv("VELORA_HOME"); home != nullptr && *home != '\0') {
    std::error_code ec;
    fs::path p = fs::absolute(home, ec);
    return IncludeTrailingPathDelimiter(ec ? std::string(home) : p.lexically_normal().string());
  }
  // When ScriptPath is empty, parent_path is empty too, and every default folder below becomes
  // relative to the current directory.
  return IncludeTrailingPathDelimiter(fs::path(ScriptPath()).parent_path().string());
}

std::string defaultLogFolder() { return StartDir() + "vlSMDLogs/"; }
std::string defaultInterfacesFolder() { return StartDir() + "vlInterfaces/"; }
std::string defaultCertsFolder() { return StartDir() + "certs/"; }
std::string defaultDataTypesFile() { return defaultInterfacesFolder() + "DataTypes.txt"; }
std::string defaultTrustFile() { return defaultCertsFolder() + "vlCertTrust.pem"; }
std::string defaultInterfaceFile() { return StartDir() + "smd.interfaces.conf"; }

std::string DefaultTempFolder() {
  // Temp is checked before TMPDIR and the first non-empty one wins; a value without a trailing
  // slash gets one.
  for (const char* name : {"Temp", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return IncludeTrailingPathDelimiter(v);
  }
  return "/tmp/";
}

// ---------------------------------------------------------------------------
// Identifiers

std::string getUniqueIdentifier() {
  // Sixteen random bytes come from four 32-bit draws, each spread low byte first over four slots;
  // the two masked bytes then carry fixed marker bits and all are printed as upper-case hex.
  std::array<unsigned char, 16> bytes{};
  thread_local std::random_device rd;  // opening the device costs more than drawing from it
  for (size_t i = 0; i < bytes.size(); i += 4) {
    unsigned int r = rd();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 0x0F]);
  }
  return out;
}

TCertIdentifier IdentityFromURI(std::string_view uri) {
  TCertIdentifier result;
  if (uri.empty()) return result;
  // The identifier is the last path segment, or the one before it when the URI ends in a slash:
  // "a/b/" gives "b".
  std::vector<std::string> parts = SplitString(uri, '/');
  result.identifier = parts.back();
  if (result.identifier.empty() && parts.size() >= 2) result.identifier = parts[parts.size() - 2];
  if (result.identifier.empty()) return result;
  // Markers are tried in this order and the first one the URI contains decides; a URI with none
  // keeps the type TCertIdentifier starts with.
  if (ContainsText(uri, VL_REFTYPE_TEXT[hirHPIO].uri)) {
    result.IdentifierType = hirHPIO;
  } else if (ContainsText(uri, VL_REFTYPE_TEXT[hirHPII].uri)) {
    result.IdentifierType = hirHPII;
  } else if (ContainsText(uri, VL_REFTYPE_TEXT[hiMCRA].uri)) {
    result.IdentifierType = hiMCRA;
  } else if (ContainsText(uri, maker::kIdentityNamespace)) {
    result.IdentifierType = hivlGeneral;
  }
  return result;
}

bool isTestCertificate(std::string_view text) {
  for (std::string_view marker :
       {"nehtademo", "test medicare", "testing", "healthtest", "hi test site"}) {
    if (ContainsText(text, marker)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// XML text helpers

int64_t LocateFirstElement(std::istream& stream) {
  // The stream is cleared and rewound both before and after the scan, so callers can read it from
  // the start whatever state it was in.
  stream.clear();
  stream.seekg(0);
  bool inTag = false, inPI = false;
  char prev = '\0';
  int64_t result = -1;
  // Only the first 1000 characters are scanned; when no element start is found by then, -1 comes
  // back.
  for (int64_t pos = 0; pos < 1000; ++pos) {
    int ch = stream.get();
    if (ch == std::char_traits<char>::eof()) break;
    char c = static_cast<char>(ch);
    // "<?" opens a processing instruction that ends at "?>"; the first other character inside a
    // tag marks an element, and its '<' position is returned. For "<?xml?><a>", reading 'a' at 8
    // returns 7.
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      if (prev == '?') inPI = false;
      inTag = false;
    } else if (c == '?' && prev == '<') {
      inPI = true;
    } else if (inTag && !inPI) {
      result = pos - 1;
      break;
    }
    prev = c;
  }
  stream.clear();
  stream.seekg(0);
  return result;
}

std::string RemoveXMLDefNode(std::string_view xml) {
  std::string_view rest = xml;
  // Everything up to and including the first "?>" is dropped; text without one is kept whole.
  if (size_t p = rest.find("?>"); p != std::string_view::npos) rest = rest.substr(p + 2);
  std::string out;
  out.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // A CR LF pair is skipped as a whole, both bytes, while a lone CR or LF is kept; the result
    // then starts at its first '<', or stays unchanged when there is none.
    if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') {
      ++i;
      continue;
    }
    out.push_back(rest[i]);
  }
  size_t lt = out.find('<');
  return lt == std::string::npos ? out : out.substr(lt);
}

std::string RemoveXMLDefNodeStrict(std::string_view xml) {
  // Only text before the first '<' goes, so a leading declaration is kept; input with no '<' is
  // returned as is.
  size_t lt = xml.find('<');
  return std::string(lt == std::string_view::npos ? xml : xml.substr(lt));
}

// ---------------------------------------------------------------------------
// Files

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // Errors are ignored; the result is simply whether the folder exists afterwards, so one that
  // already existed gives true.
  fs::create_directories(path, ec);
  return fs::is_directory(path, ec);
}

bool ForcePrivateDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // An existing folder is accepted as it is, without touching its mode.
  if (fs::is_directory(path, ec)) return true;
  const mode_t mode = PrivateFolderMode();
  fs::path built;
  // Each level is made with mkdir in turn so every new folder gets the private mode, narrowed by
  // the umask; existing levels keep their modes, and the first other failure stops the walk.
  for (const fs::path& part : fs::path(path)) {
    if (part.empty()) continue;  // the trailing "/"
    built /= part;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) break;
  }
  return fs::is_directory(path, ec);
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool DirectoryExists(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The certificate folder is created whatever dest is, and the copy is written with mode 0600
// through the atomic writer; read or write failures throw.
bool copyFileXplatform(const std::string& source, const std::string& dest) {
  if (!ForceDirectories(defaultCertsFolder())) {
    throw std::runtime_error("Unable to copy file " + source + " as " + dest);
  }
  std::string bytes = ReadFileBytes(source);
  WriteSecretFileAtomic(dest, bytes);
  return true;
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("Unable to read file \"" + path + "\"");
  return bytes;
}

namespace {
// The innermost TFolderSyncGroup open on this thread; SyncFolder defers to it while set.
thread_local TFolderSyncGroup* tOpenSyncGroup = nullptr;

int SyncFolderNow(const std::string& folder) {
  // Returns 0 or an errno value; EINVAL and ENOTSUP from fsync count as success, so file systems
  // that cannot sync a folder do not fail writes.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) err = errno;
  ::close(fd);
  return err;
}
}  // namespace

int SyncFolder(const std::string& folder) {
  // Inside a group the flush is only noted and 0 is returned; the real result comes later from
  // Flush, or is dropped by the destructor.
  if (tOpenSyncGroup != nullptr) {
    tOpenSyncGroup->Note(folder);
    return 0;
  }
  return SyncFolderNow(folder);
}

// Groups nest as a per-thread stack and must be destroyed on the same thread in reverse order,
// since each destructor restores the group it replaced.
TFolderSyncGroup::TFolderSyncGroup() : outer_(tOpenSyncGroup) { tOpenSyncGroup = this; }

TFolderSyncGroup::~TFolderSyncGroup() {
  tOpenSyncGroup = outer_;
  // Folders still listed are flushed when the group ends, with errors ignored; call Flush first to
  // see them.
  for (const std::string& folder : folders_) SyncFolderNow(folder);
}

void TFolderSyncGroup::Note(const std::string& folder) {
  std::string name = folder.empty() ? std::string(".") : folder;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (std::find(folders_.begin(), folders_.end(), name) == folders_.end()) folders_.push_back(std::move(name));
}

int TFolderSyncGroup::Flush() {
  int first = 0;
  for (const std::string& folder : folders_) {
    const int err = SyncFolderNow(folder);
    // Every folder is tried even after a failure; only the first error is returned, and the list
    // is emptied either way.
    if (err != 0 && first == 0) first = err;
  }
  folders_.clear();
  return first;
}

namespace {

std::string FolderOfPath(const std::string& path) {
  // "a/b/c.txt" gives "a/b/", "/x" gives "/", and a bare name gives ".".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Writes the bytes as path through a temporary file created with mode (the
// umask applies), then flushes the folder.
void WriteAtomic(const std::string& path, std::string_view bytes, mode_t mode, bool privateFolder) {
  fs::path target(path);
  // Failure to create the parent is not checked here; the open below then fails and throws.
  if (target.has_parent_path()) {
    const std::string parent = target.parent_path().string();
    if (privateFolder) {
      ForcePrivateDirectories(parent);
    } else {
      ForceDirectories(parent);
    }
  }
  // The temporary name is the target plus eight hex digits from a fresh identifier, and O_EXCL
  // makes a clash fail instead of reusing an existing file.
  std::string tmp = path + ".tmp-" + getUniqueIdentifier().substr(0, 8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + tmp + "\"");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("Unable to write file \"" + path + "\"");
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches disk before the rename, so the target is never seen with partial contents; on
  // any failure the temporary file is removed.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Unable to write file \"" + path + "\"");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Unable to replace file \"" + path + "\"");
  }
  // The folder is flushed last so the rename itself is kept on disk; inside a TFolderSyncGroup
  // this is deferred and cannot fail here.
  if (const int err = SyncFolder(FolderOfPath(path)); err != 0) {
    throw std::runtime_error("Unable to flush the folder of \"" + path + "\": " + std::strerror(err));
  }
}

}  // namespace

int RenameNoReplace(const std::string& from, const std::string& to) {
  // Returns 0 or an errno value; EEXIST means the target already exists and nothing was moved.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // Only EINVAL and ENOSYS, returned when the flag or call is not supported, fall back to link
    // and unlink; any other error is returned.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the flag: a hard link fails on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
      // Left under both names the file would be handled twice: take the
      // new name back and report the failure.
      const int err = errno;
      ::unlink(to.c_str());
      return err;
    }
  }
  const std::string toFolder = FolderOfPath(to);
  const std::string fromFolder = FolderOfPath(from);
  // Both folders are flushed because the new name and the removed old one are separate directory
  // entries; their errors are not reported.
  SyncFolder(toFolder);
  if (fromFolder != toFolder) SyncFolder(fromFolder);
  return 0;
}

void WriteFileAtomic(const std::string& path, std::string_view bytes) {
  // Keep the permissions of the file being replaced, else the usual 0644;
  // the umask narrows either.
  struct stat st {};
  // Example: replacing a 0600 file keeps 0600 before the umask; a missing file gets 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  WriteAtomic(path, bytes, mode, false);
}

void WriteSecretFileAtomic(const std::string& path, std::string_view bytes) {
  WriteAtomic(path, bytes, 0600, false);
}

void WritePrivateFileAtomic(const std::string& path, std::string_view bytes) {
  // Unlike the secret variant, missing parent folders are created with the private folder mode.
  WriteAtomic(path, bytes, PrivateModeReplacing(path), true);
}

// ---------------------------------------------------------------------------
// Settings of the start folder and private files

std::string StartFolderSetting(std::string_view name) {
  // The settings file is read again on each call, so every private mode query reads it too.
  const std::string settings = StartDir() + "velora.settings";
  if (!FileExists(settings)) return {};
  try {
    // Exceptions from reading or parsing are swallowed, so a broken file acts like a missing one.
    return Trim(ValueFor(ReadAnsiLines(settings), name));
  } catch (const std::exception&) {
    return {};  // an unreadable settings file leaves the defaults in force
  }
}

bool StartFolderSwitch(std::string_view name) {
  const std::string value = StartFolderSetting(name);
  // Only these four words, compared with SameText, turn a switch on; an empty or other value is
  // off.
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (SameText(value, on)) return true;
  }
  return false;
}

bool SharedGroupAccess() { return StartFolderSwitch("SharedGroupAccess"); }

unsigned PrivateFileMode() { return SharedGroupAccess() ? 0640 : 0600; }

unsigned PrivateFolderMode() { return SharedGroupAccess() ? 0750 : 0700; }

unsigned PrivateModeReplacing(const std::string& path) {
  const unsigned mode = PrivateFileMode();
  struct stat st {};
  // The existing mode is kept only for a regular file with no bits outside the private mode: with
  // 0600, a 0400 file stays 0400 while a 0644 file goes to 0600.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777 & ~mode) == 0) {
    return st.st_mode & 0777;
  }
  return mode;
}

// ---------------------------------------------------------------------------
// Windows-1252

namespace {
// Code points of bytes 0x80..0x9F; 0 marks the five unassigned bytes.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Decodes one UTF-8 sequence at i (advancing i); invalid bytes give U+FFFD.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte sets the number of continuation bytes: 0xC3 0xA9 gives extra 1, cp 3, then (3 <<
  // 6) | 0x29 = 0xE9.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  // A stray continuation byte or a lead of 0xF8 and above becomes U+FFFD after consuming only that
  // byte.
  if (extra < 0 || c >= 0xF8) return 0xFFFD;
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // A missing or wrong continuation byte ends the sequence with U+FFFD and leaves i on it, so it
    // is read again as its own start.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}
}  // namespace

void AppendUtf8(std::string& out, char32_t cp) {
  // Encodes in one to four bytes by range; 0xE9 becomes 0xC3 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Win1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes below 0x80 copy through, bytes from 0xA0 keep the same code point, and only 0x80 to
    // 0x9F go through the table.
    if (c < 0x80) {
      out.push_back(ch);
    } else if (c < 0xA0) {
      char32_t cp = kCp1252High[c - 0x80];
      AppendUtf8(out, cp == 0 ? c : cp);  // unassigned bytes map to the C1 controls
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

std::string Utf8ToWin1252(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = NextCodePoint(text, i);
    // Code points below 0x80 and from 0xA0 to 0xFF are one byte each; others are looked up in the
    // table, and anything not found becomes '?'.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<char>(cp));
      continue;
    }
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      // A C1 control maps back to its own byte only where its table slot is 0, matching how
      // Win1252ToUtf8 decodes those bytes.
      if (kCp1252High[k] == cp || (kCp1252High[k] == 0 && cp == static_cast<char32_t>(0x80 + k))) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out.push_back(mapped);
  }
  return out;
}

std::vector<std::string> ReadAnsiLines(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  // A file starting with these three bytes is taken as UTF-8 without them; any other file is
  // converted byte by byte from Windows-1252.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return SplitLines(std::string_view(bytes).substr(3));
  }
  return SplitLines(Win1252ToUtf8(bytes));
}

void WriteAnsiLinesAtomic(const std::string& path, const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += Utf8ToWin1252(l);
    // Every line, the last included, ends in CR LF, and characters outside Windows-1252 become
    // '?'.
    out += "\r\n";
  }
  WriteFileAtomic(path, out);
}

}  // namespace velora
