#include "client/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "common/common.h"

namespace velora {
namespace {

constexpr int kOpenAttempts = 25;
constexpr int kMaxWaitMs = 199;
constexpr size_t kChunkBytes = 5000;
constexpr char kRecordMark = '\x01';

void RandomWait() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> ms(0, kMaxWaitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

// Owns a file descriptor; closing it releases its lock.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whole-file lock on the open file description, without waiting.
bool TryLock(int fd, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Identity of an opened bucket file: on a file system that ignores letter
// case, names differing in case open the same file, which is searched once.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

enum class OpenResult { kOpened, kMissing, kSeen, kFailed };

// One attempt at opening and locking the bucket file; kSeen when it is one of
// the files already searched.
OpenResult OpenBucket(const std::string& path, bool readOnly, const std::vector<FileId>& seen,
                      FileHandle& handle, FileId& id) {
  int fd = readOnly ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
                    : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return readOnly && errno == ENOENT ? OpenResult::kMissing : OpenResult::kFailed;
  FileHandle opened(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OpenResult::kFailed;
  id = FileId{st.st_dev, st.st_ino};
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return OpenResult::kSeen;
  if (!TryLock(fd, !readOnly)) return OpenResult::kFailed;
  handle = std::move(opened);
  return OpenResult::kOpened;
}

// OpenBucket, retried with random waits while the file is locked.
OpenResult OpenWithRetries(const std::string& path, bool readOnly, const std::vector<FileId>& seen,
                           FileHandle& handle, FileId& id) {
  for (int attempt = 1;; ++attempt) {
    const OpenResult opened = OpenBucket(path, readOnly, seen, handle, id);
    if (opened != OpenResult::kFailed || attempt == kOpenAttempts) return opened;
    RandomWait();
  }
}

// The bucket key and every key that differs from it only in letter case
// (at most 2^5), the key itself first.
std::vector<std::string> CaseVariants(const std::string& key) {
  std::vector<size_t> letters;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters.push_back(i);
  }
  std::vector<std::string> keys;
  for (unsigned mask = 0; mask < (1u << letters.size()); ++mask) {
    std::string variant = key;
    for (size_t bit = 0; bit < letters.size(); ++bit) {
      char& c = variant[letters[bit]];
      if ((mask & (1u << bit)) != 0) c = static_cast<char>(c ^ 0x20);  // the other case of an ASCII letter
    }
    keys.push_back(std::move(variant));
  }
  return keys;
}

void UpperInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

bool ReadFully(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

enum class SearchResult { kFound, kAbsent, kError };

// Reads the bucket file in chunks, keeping the tail of what was read so that
// a record spanning two chunks is still found. A record ends where the next
// one starts or at the end of the file. Records are compared with the
// canonical id ignoring letter case.
SearchResult Search(int fd, const std::string& id, off_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SearchResult::kError;
  size = st.st_size;
  const std::string needle = kRecordMark + id + kRecordMark;
  std::string kept;
  std::string chunk(kChunkBytes, '\0');
  off_t offset = 0;
  while (offset < size) {
    size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunkBytes), size - offset));
    if (!ReadFully(fd, chunk.data(), want)) return SearchResult::kError;
    offset += static_cast<off_t>(want);
    std::string window = kept;
    window.append(chunk, 0, want);
    UpperInPlace(window);
    if (offset == size) window.push_back(kRecordMark);
    if (window.find(needle) != std::string::npos) return SearchResult::kFound;
    size_t keep = std::min(window.size(), id.size() + 1);
    kept = window.substr(window.size() - keep);
  }
  return SearchResult::kAbsent;
}

bool Append(int fd, off_t size, const std::string& id) {
  std::string record = kRecordMark + id;
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::pwrite(fd, record.data() + done, record.size() - done,
                         size + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Never leave half a record behind.
      if (::ftruncate(fd, size) != 0) return false;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string SMDMessageIDFolder(const std::string& userID) {
  return StartDir() + userID + "/smdmsgn/";
}

std::string NormaliseSMDMessageID(const std::string& MessageNumber) {
  static constexpr std::string_view kPrefix = "urn:uuid:";
  std::string id = StartsText(MessageNumber, kPrefix) ? MessageNumber.substr(kPrefix.size()) : MessageNumber;
  UpperInPlace(id);
  return id;
}

std::string SMDMessageIDBucket(const std::string& id) {
  std::string key;
  for (char c : id) {
    if (key.size() == 5) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      key.push_back(c);
    }
  }
  return key;
}

int addSMDMessageID(const std::string& Folder, const std::string& MessageNumber, bool AReadOnly) {
  if (Folder.empty() || MessageNumber.empty()) return kJournalNotFound;
  std::string id = NormaliseSMDMessageID(MessageNumber);
  // An identifier holding the record mark would read back as two records.
  if (id.empty() || id.find(kRecordMark) != std::string::npos) return kJournalNotFound;

  if (!DirectoryExists(Folder)) {
    if (AReadOnly) return kJournalNotFound;
    if (!ForceDirectories(Folder)) return kJournalNoFolder;
  }
  const std::string folder = IncludeTrailingPathDelimiter(Folder);
  const std::string key = SMDMessageIDBucket(id);

  // The canonical bucket comes first; an add holds it exclusively until its
  // record is appended, so two adds of one identifier in different cases
  // meet there. Buckets named in another case are only read: nothing
  // journals into them any more.
  std::vector<FileId> seen;
  FileHandle canonical;
  off_t canonicalSize = 0;
  for (const std::string& variant : CaseVariants(key)) {
    const bool isCanonical = variant == key;
    FileHandle handle;
    FileId fileId;
    switch (OpenWithRetries(folder + variant + ".smdn", AReadOnly || !isCanonical, seen, handle, fileId)) {
      case OpenResult::kOpened:
        break;
      case OpenResult::kMissing:  // nothing journaled there
      case OpenResult::kSeen:     // the same file under another name
        continue;
      case OpenResult::kFailed:
        return kJournalLocked;
    }
    seen.push_back(fileId);
    off_t size = 0;
    switch (Search(handle.get(), id, size)) {
      case SearchResult::kFound:
        return kJournalFound;
      case SearchResult::kError:
        return kJournalLocked;
      case SearchResult::kAbsent:
        break;
    }
    if (isCanonical && !AReadOnly) {
      canonical = std::move(handle);
      canonicalSize = size;
    }
  }
  if (AReadOnly) return kJournalNotFound;
  return Append(canonical.get(), canonicalSize, id) ? kJournalNotFound : kJournalLocked;
}

int CheckSMDMessageID(const std::string& Folder, const std::string& MessageNumber) {
  return addSMDMessageID(Folder, MessageNumber, true);
}

}  // namespace velora
