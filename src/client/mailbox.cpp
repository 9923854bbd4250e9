/*
 * Maps a profile to its mailbox folders, lists queue files oldest first, and writes queue files by
 * filling a hidden temporary file in the target folder and renaming it into place. The rename
 * either replaces (WriteQueueFile), refuses an existing name (CreateQueueFile), or takes the first
 * free suffixed name (CreateQueueFileUnique, MoveFileUnique). TMailboxLock holds an
 * open-file-description write lock on the mailbox's ".lock" file from construction to destruction.
 * The rest checks UUIDs from peers and codes documents with zlib in one call.
 */
#include "client/mailbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "common/common.h"
#include "identity/profile.h"

namespace fs = std::filesystem;

namespace velora {

namespace {

// A path without "/" gives "./"; otherwise the folder keeps its trailing slash, so "q/a.xml" gives
// "q/".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// "q/a.xml" gives "a.xml"; a path without "/" is returned whole.
std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes bytes to a new hidden temporary file next to path, created with mode
// (the umask applies, so the file is never wider than it allows), and returns
// its name; the file is flushed to disk and closed. A missing folder is
// created private (PrivateFolderMode).
std::string WriteHiddenTemp(const std::string& path, std::string_view bytes, unsigned mode) {
  // The temporary file sits in the target's own folder so that the later rename stays within one
  // file system.
  const std::string folder = FolderOf(path);
  if (!DirectoryExists(folder) && !ForcePrivateDirectories(folder)) {
    throw std::runtime_error("Cannot create folder \"" + folder + "\"");
  }
  std::string tmp;
  int fd = -1;
  // Up to five names are tried: O_EXCL makes a name already taken fail with EEXIST, which builds a
  // new name; any other open error stops at once.
  for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
    // For path "q/a.xml" this gives "q/.a.xml.<8 characters>.tmp"; the leading "." keeps
    // ListQueueFiles from listing it.
    tmp = folder + "." + NameOf(path) + "." + getUniqueIdentifier().substr(0, 8) + ".tmp";
    // Masking with 0777 keeps only the permission bits of mode.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode & 0777));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) throw std::runtime_error("Cannot create file \"" + tmp + "\": " + std::strerror(errno));
  size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes at done; EINTR repeats the call.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("Unable to write file \"" + path + "\": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename can make the file visible under its real name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Unable to write file \"" + path + "\"");
  }
  return tmp;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---------------------------------------------------------------------------
// Folders

std::string ProfileFolder(const tlegacyVeloraProfile& profile) {
  // FilePath "/p/prof.ini" gives "/p/"; a bare "prof.ini" has an empty parent and gives "./".
  if (!profile.FilePath.empty()) {
    const fs::path parent = fs::path(profile.FilePath).parent_path();
    return IncludeTrailingPathDelimiter(parent.empty() ? std::string(".") : parent.string());
  }
  // ACI is tested before use, so a profile without one falls through to StartDir.
  if (profile.ACI && !profile.ACI->VeloraFolder.empty()) {
    return IncludeTrailingPathDelimiter(profile.ACI->VeloraFolder);
  }
  return StartDir();
}

std::string MailboxFolder(const std::string& profileFolder, const std::string& userID) {
  // ".." is refused anywhere in the name, so "a..b" fails too; "Alice" becomes
  // "<profileFolder>alice/".
  const bool bad = userID.empty() || userID == "." || userID.find("..") != std::string::npos ||
                   userID.find_first_of("/\\") != std::string::npos ||
                   std::any_of(userID.begin(), userID.end(),
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (bad) throw std::runtime_error("Mailbox name \"" + userID + "\" cannot name a folder");
  return IncludeTrailingPathDelimiter(profileFolder) + LowerCase(userID) + "/";
}

std::string MailboxFolder(const tlegacyVeloraProfile& profile) {
  return MailboxFolder(ProfileFolder(profile), profile.userID);
}

std::string JournalFolder(const tlegacyVeloraProfile& profile) { return MailboxFolder(profile) + "smdmsgn/"; }

std::string OutboundFolder(const tlegacyVeloraProfile& profile) {
  if (!profile.Folders.outbound.empty()) return IncludeTrailingPathDelimiter(profile.Folders.outbound);
  return MailboxFolder(profile) + "outbound/";
}

// ---------------------------------------------------------------------------
// Listing

std::vector<std::string> ListQueueFiles(const std::string& folder, std::string_view pattern) {
  struct Entry {
    struct timespec mtime;
    std::string name;
  };
  std::vector<Entry> entries;
  const std::string base = IncludeTrailingPathDelimiter(folder);
  // An empty pattern is treated as "*", matching every visible name.
  const std::string pat(pattern.empty() ? std::string_view("*") : pattern);
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return {};
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Skips ".", "..", the ".lock" file and the hidden temporary files of writes still in
    // progress.
    if (name.empty() || name[0] == '.') continue;
    if (::fnmatch(pat.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    struct stat st {};
    // Relative to the open directory and not following links, so a symbolic link is reported as a
    // link and fails the S_ISREG test.
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    entries.push_back({st.st_mtim, name});
  }
  ::closedir(dir);
  // Seconds, then nanoseconds, then name: files written within one time tick still come out in a
  // stable order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.name) < std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.name);
  });
  std::vector<std::string> result;
  result.reserve(entries.size());
  for (const Entry& e : entries) result.push_back(base + e.name);
  return result;
}

// ---------------------------------------------------------------------------
// Writing

void WriteQueueFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const std::string tmp = WriteHiddenTemp(path, bytes, mode);
  // rename replaces an existing path in one step; when it fails, the temporary file is removed so
  // none is left behind.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error("Unable to replace file \"" + path + "\": " + std::strerror(err));
  }
  // When only this flush fails the new file is already in place, yet the call still throws.
  if (const int err = SyncFolder(FolderOf(path)); err != 0) {
    throw std::runtime_error("Unable to flush the folder of \"" + path + "\": " + std::strerror(err));
  }
}

TQueueCreate CreateQueueFile(const std::string& path, std::string_view bytes, unsigned mode) {
  // Only a quick exit: another writer can create path after this check, and RenameNoReplace then
  // reports EEXIST.
  if (::access(path.c_str(), F_OK) == 0) return TQueueCreate::Exists;
  const std::string tmp = WriteHiddenTemp(path, bytes, mode);
  const int err = RenameNoReplace(tmp, path);
  if (err == 0) return TQueueCreate::Created;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return TQueueCreate::Exists;
  throw std::runtime_error("Unable to create file \"" + path + "\": " + std::strerror(err));
}

// "a_b.xml", 2 gives "a_b-2.xml"; "x.y_z", 2 has its "." before the "_" and gives "x.y_z-2";
// ".hidden", 2 has its "." at position 0 and gives ".hidden-2".
std::string SuffixedFileName(const std::string& name, int n) {
  if (n <= 0) return name;
  const std::string suffix = "-" + std::to_string(n);
  const size_t dot = name.rfind('.');
  const size_t underscore = name.find('_');
  const bool hasExtension = dot != std::string::npos && dot > 0;
  if (hasExtension && (underscore == std::string::npos || dot > underscore)) {
    return name.substr(0, dot) + suffix + name.substr(dot);
  }
  return name + suffix;
}

std::string CreateQueueFileUnique(const std::string& folder, const std::string& name,
                                  std::string_view bytes, unsigned mode) {
  const std::string base = IncludeTrailingPathDelimiter(folder);
  // n = 0 tries the name unchanged; each taken name after the access check costs one written and
  // discarded temporary file.
  for (int n = 0; n < 1000; ++n) {
    const std::string path = base + SuffixedFileName(name, n);
    if (CreateQueueFile(path, bytes, mode) == TQueueCreate::Created) return path;
  }
  throw std::runtime_error("No free file name for \"" + name + "\" in " + folder);
}

std::string MoveFileUnique(const std::string& path, const std::string& folder) {
  const std::string base = IncludeTrailingPathDelimiter(folder);
  if (!DirectoryExists(base) && !ForcePrivateDirectories(base)) {
    throw std::runtime_error("Cannot create folder \"" + base + "\"");
  }
  const std::string name = NameOf(path);
  // RenameNoReplace never overwrites: EEXIST moves on to the next suffix, any other error stops
  // the search and leaves the file where it was.
  for (int n = 0; n < 1000; ++n) {
    const std::string target = base + SuffixedFileName(name, n);
    const int err = RenameNoReplace(path, target);
    if (err == 0) return target;
    if (err != EEXIST) {
      throw std::runtime_error("Unable to move \"" + path + "\" to " + base + ": " + std::strerror(err));
    }
  }
  throw std::runtime_error("No free file name for \"" + name + "\" in " + base);
}

// ---------------------------------------------------------------------------
// Per-mailbox lock

TMailboxLock::TMailboxLock(const std::string& mailboxFolder) {
  const std::string folder = IncludeTrailingPathDelimiter(mailboxFolder);
  if (!DirectoryExists(folder) && !ForcePrivateDirectories(folder)) {
    throw std::runtime_error("Cannot create folder \"" + folder + "\"");
  }
  const std::string file = folder + ".lock";
  // Created with 0600 when missing; it is the lock and not its contents that matters.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("Cannot open lock file \"" + file + "\": " + std::strerror(errno));
  // l_start and l_len are left at zero, so the lock covers the whole file; F_OFD_SETLKW waits for
  // it, and a wait cut short by a signal is started again.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error("Cannot lock \"" + file + "\": " + std::strerror(err));
  }
}

TMailboxLock::~TMailboxLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases its lock
}

// ---------------------------------------------------------------------------
// Identifiers from outside

std::string StripUrnUuid(std::string_view text) {
  // 9 is the length of "urn:uuid:".
  if (StartsText(text, "urn:uuid:")) text.remove_prefix(9);
  return std::string(text);
}

bool IsStrictUUID(std::string_view text) {
  if (StartsText(text, "urn:uuid:")) text.remove_prefix(9);
  // 36 characters are 32 hexadecimal digits and 4 dashes, the dashes at positions 8, 13, 18 and
  // 23.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHex(text[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// zlib

std::string ZlibCompress(std::string_view data, int level) {
  // compressBound is the largest output compress2 can produce; out is then cut to the size it
  // reports.
  uLongf size = ::compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  const int rc = ::compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                             reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), level);
  if (rc != Z_OK) throw std::runtime_error("Compression failed (zlib error " + std::to_string(rc) + ")");
  out.resize(size);
  return out;
}

// Inflates in 64 KiB steps and checks maxSize before appending each step, so out never grows past
// maxSize.
std::string ZlibInflate(std::string_view data, std::size_t maxSize) {
  z_stream zs{};
  if (::inflateInit(&zs) != Z_OK) throw std::runtime_error("Decompression failed: zlib cannot start");
  std::string out;
  char buffer[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = ::inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      ::inflateEnd(&zs);
      throw std::runtime_error("Decompression failed: damaged data");
    }
    const size_t produced = sizeof buffer - zs.avail_out;
    if (out.size() + produced > maxSize) {
      ::inflateEnd(&zs);
      throw std::runtime_error("Decompression failed: more than " + std::to_string(maxSize) + " bytes");
    }
    out.append(buffer, produced);
    // Z_OK with all input used and nothing produced means the stream stopped before its end
    // marker.
    if (rc == Z_OK && zs.avail_in == 0 && produced == 0) {
      ::inflateEnd(&zs);
      throw std::runtime_error("Decompression failed: data cut short");
    }
  } while (rc != Z_STREAM_END);
  // Input left over after Z_STREAM_END is extra data behind a complete stream.
  const bool trailing = zs.avail_in != 0;
  ::inflateEnd(&zs);
  if (trailing) throw std::runtime_error("Decompression failed: bytes after the end of the data");
  return out;
}

}  // namespace velora
