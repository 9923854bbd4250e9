#include "client/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "common/common.h"
#include "support.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kGuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Every identifier journaled in the folder, in file order.
std::map<std::string, int> JournaledIds(const std::string& folder) {
  std::map<std::string, int> ids;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string bytes = test::ReadFile(entry.path().string());
    EXPECT_TRUE(bytes.empty() || bytes[0] == '\x01') << entry.path();
    for (const std::string& id : SplitString(bytes, '\x01')) {
      if (!id.empty()) ++ids[id];
    }
  }
  return ids;
}

// Holds a lock on a file through its own open file description.
class HeldLock {
 public:
  HeldLock(const std::string& path, bool exclusive) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    ok_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~HeldLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Journal, AddsAndFindsIdentifiers) {
  test::TempDir dir;
  std::string folder = dir.path() + "user@sunrise/smdmsgn/";
  EXPECT_EQ(addSMDMessageID(folder, kGuid, false), kJournalNotFound);  // added
  EXPECT_EQ(test::ReadFile(folder + "0F8FA.smdn"), "\x01" + kGuid);
  EXPECT_EQ(CheckSMDMessageID(folder, kGuid), kJournalFound);
  EXPECT_EQ(CheckSMDMessageID(folder, "urn:uuid:" + kGuid), kJournalFound);
  EXPECT_EQ(CheckSMDMessageID(folder, "URN:UUID:" + kGuid), kJournalFound);
  EXPECT_EQ(CheckSMDMessageID(folder, LowerCase(kGuid)), kJournalFound);  // a UUID in either case
  EXPECT_EQ(CheckSMDMessageID(folder, kGuid.substr(0, 30)), kJournalNotFound);  // a prefix
  // Adding again finds it and leaves one record.
  EXPECT_EQ(addSMDMessageID(folder, "urn:uuid:" + kGuid, false), kJournalFound);
  EXPECT_EQ(fs::file_size(folder + "0F8FA.smdn"), 37u);
  // A second identifier in the same bucket is appended.
  EXPECT_EQ(addSMDMessageID(folder, "0F8FA-2", false), kJournalNotFound);
  EXPECT_EQ(test::ReadFile(folder + "0F8FA.smdn"), "\x01" + kGuid + "\x01" + "0F8FA-2");
  EXPECT_EQ(CheckSMDMessageID(folder, kGuid), kJournalFound);
  EXPECT_EQ(CheckSMDMessageID(folder, "0F8FA-2"), kJournalFound);
  EXPECT_EQ(SMDMessageIDFolder("user@sunrise"), StartDir() + "user@sunrise/smdmsgn/");
}

// Identifiers differing only in letter case are one message. Records of
// earlier runs kept the peer's case, in buckets named in that case; they are
// still found, and new records go to the upper-case bucket in upper case.
TEST(Journal, LetterCaseNeverMakesASecondMessage) {
  const std::string lower = LowerCase(kGuid);
  const std::string mixed = "0f8FaD5b-D9CB-469F-A165-70867728950e";
  struct {
    const char* name;
    std::string bucket;  // the file of an earlier run, and what it held
    std::string records;
  } rows[] = {
      {"lower-case record, lower-case bucket", "0f8fa.smdn", "\x01" "0f8fa-other\x01" + lower},
      {"mixed-case record, mixed-case bucket", "0f8Fa.smdn", "\x01" + mixed},
      {"lower-case record in the upper-case bucket", "0F8FA.smdn", "\x01" + lower + "\x01" "0F8FA-other"},
      {"upper-case record, upper-case bucket", "0F8FA.smdn", "\x01" + kGuid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    test::WriteFile(dir.path() + row.bucket, row.records);
    for (const std::string& asked : {kGuid, lower, mixed, "urn:uuid:" + lower, "URN:UUID:" + kGuid}) {
      EXPECT_EQ(CheckSMDMessageID(dir.path(), asked), kJournalFound) << asked;
      EXPECT_EQ(addSMDMessageID(dir.path(), asked, false), kJournalFound) << asked;
    }
    EXPECT_EQ(CheckSMDMessageID(dir.path(), lower.substr(0, 35)), kJournalNotFound);
    EXPECT_EQ(test::ReadFile(dir.path() + row.bucket), row.records);  // never rewritten
  }

  // A new identifier, given in lower case, is journaled in upper case in the
  // upper-case bucket, beside an old bucket of the same letters.
  test::TempDir dir;
  test::WriteFile(dir.path() + "0f8fa.smdn", "\x01" "0f8fa-old");
  EXPECT_EQ(addSMDMessageID(dir.path(), "urn:uuid:" + lower, false), kJournalNotFound);
  EXPECT_EQ(test::ReadFile(dir.path() + "0F8FA.smdn"), "\x01" + kGuid);
  EXPECT_EQ(test::ReadFile(dir.path() + "0f8fa.smdn"), "\x01" "0f8fa-old");
  EXPECT_EQ(CheckSMDMessageID(dir.path(), "0F8FA-OLD"), kJournalFound);
  EXPECT_EQ(NormaliseSMDMessageID("urn:uuid:" + mixed), kGuid);

  // Where names differing in case are one file (as on a file system that
  // ignores case; a hard link here), an add does not wait for its own lock.
  test::TempDir linked;
  test::WriteFile(linked.path() + "0F8FA.smdn", "\x01" "0F8FA-OLD");
  ASSERT_EQ(::link((linked.path() + "0F8FA.smdn").c_str(), (linked.path() + "0f8fa.smdn").c_str()), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(addSMDMessageID(linked.path(), kGuid, false), kJournalNotFound);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(test::ReadFile(linked.path() + "0f8fa.smdn"), "\x01" "0F8FA-OLD\x01" + kGuid);
}

TEST(Journal, NothingDoneAndErrors) {
  test::TempDir dir;
  std::string folder = dir.path() + "journal/";
  // A look-up never creates anything.
  EXPECT_EQ(CheckSMDMessageID(folder, kGuid), kJournalNotFound);
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directories(folder);
  EXPECT_EQ(CheckSMDMessageID(folder, kGuid), kJournalNotFound);
  EXPECT_TRUE(fs::is_empty(folder));
  // Empty folder or identifier, or one holding the record mark: nothing done.
  EXPECT_EQ(addSMDMessageID("", kGuid, false), kJournalNotFound);
  EXPECT_EQ(addSMDMessageID(folder, "", false), kJournalNotFound);
  EXPECT_EQ(addSMDMessageID(folder, "urn:uuid:", false), kJournalNotFound);
  EXPECT_EQ(addSMDMessageID(folder, "AB\x01" "CD", false), kJournalNotFound);
  EXPECT_TRUE(fs::is_empty(folder));
  // A folder that cannot be created.
  test::WriteFile(dir.path() + "plain", "x");
  EXPECT_EQ(addSMDMessageID(dir.path() + "plain/journal", kGuid, false), kJournalNoFolder);
}

TEST(Journal, BucketKeysKeepIdentifiersInTheFolder) {
  struct {
    const char* id;
    const char* key;
  } cases[] = {
      {"0F8FAD5B-D9CB", "0F8FA"}, {"urn:uuid:ab_c.d-e9", "ABCD-"}, {"{x}", "X"},
      {"../../etc/passwd", "ETCPA"}, {"___", ""}, {"ab", "AB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SMDMessageIDBucket(NormaliseSMDMessageID(c.id)), c.key) << c.id;
  }
  test::TempDir dir;
  std::string folder = dir.path() + "journal/";
  EXPECT_EQ(addSMDMessageID(folder, "../../escape", false), kJournalNotFound);
  EXPECT_EQ(addSMDMessageID(folder, "///", false), kJournalNotFound);
  EXPECT_EQ(CheckSMDMessageID(folder, "../../escape"), kJournalFound);
  EXPECT_EQ(CheckSMDMessageID(folder, "///"), kJournalFound);
  EXPECT_TRUE(fs::exists(folder + "ESCAP.smdn"));
  EXPECT_TRUE(fs::exists(folder + ".smdn"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Journal, RecordsAcrossChunkBorders) {
  // Bucket files are read in chunks of 5000 bytes; records at any offset are
  // found, and the end of a chunk is not the end of a record.
  const std::string target = "AAAAA-TARGET-0001";
  for (size_t start : {0u, 4990u, 4995u, 4999u, 5000u, 5001u, 9990u, 12000u}) {
    test::TempDir dir;
    std::string bytes;
    for (int i = 0; bytes.size() < start; ++i) bytes += "\x01" "AAAAA-FILLER-" + std::to_string(i);
    bytes.resize(start, 'x');  // the last filler record is cut to length
    if (start > 0) bytes[start - 1] = 'z';
    bytes += "\x01" + target;
    for (int i = 0; i < 300; ++i) bytes += "\x01" "AAAAA-AFTER-" + std::to_string(i);
    test::WriteFile(dir.path() + "AAAAA.smdn", bytes);
    EXPECT_EQ(CheckSMDMessageID(dir.path(), target), kJournalFound) << start;
    EXPECT_EQ(CheckSMDMessageID(dir.path(), "AAAAA-AFTER-299"), kJournalFound) << start;
    EXPECT_EQ(CheckSMDMessageID(dir.path(), "AAAAA-TARGET"), kJournalNotFound) << start;
  }
  // A stored identifier whose first part ends exactly at a chunk border does
  // not make that part look journaled.
  test::TempDir dir;
  const std::string longer = "AAAAA-LONGER-ID", part = "AAAAA-LONGER";
  std::string bytes;
  for (int i = 0; bytes.size() < 5000 - 1 - part.size(); ++i) bytes += "\x01" "AAAAA-F" + std::to_string(i);
  bytes.resize(5000 - 1 - part.size(), 'x');
  bytes += "\x01" + longer;
  test::WriteFile(dir.path() + "AAAAA.smdn", bytes);
  EXPECT_EQ(CheckSMDMessageID(dir.path(), part), kJournalNotFound);
  EXPECT_EQ(CheckSMDMessageID(dir.path(), longer), kJournalFound);
}

TEST(Journal, LockedBucketFiles) {
  test::TempDir dir;
  std::string bucket = dir.path() + "0F8FA.smdn";
  ASSERT_EQ(addSMDMessageID(dir.path(), kGuid, false), kJournalNotFound);

  // Look-ups share the file with each other; an add waits for them.
  {
    HeldLock reader(bucket, false);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(CheckSMDMessageID(dir.path(), kGuid), kJournalFound);
    EXPECT_EQ(addSMDMessageID(dir.path(), "0F8FA-NEW", false), kJournalLocked);  // 25 attempts
  }
  EXPECT_EQ(CheckSMDMessageID(dir.path(), "0F8FA-NEW"), kJournalNotFound);

  // A writer released during the retries lets the add through.
  HeldLock writer(bucket, true);
  ASSERT_TRUE(writer.ok());
  std::thread release([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.release();
  });
  EXPECT_EQ(addSMDMessageID(dir.path(), "0F8FA-NEW", false), kJournalNotFound);
  release.join();
  EXPECT_EQ(CheckSMDMessageID(dir.path(), "0F8FA-NEW"), kJournalFound);
}

// Identifiers (upper case) spread over 16 buckets, so that concurrent users
// meet on the same bucket files; one of the users asks in lower case.
std::vector<std::string> SharedIds(int n) {
  std::vector<std::string> ids;
  char prefix[8];
  for (int i = 0; i < n; ++i) {
    std::snprintf(prefix, sizeof prefix, "B%02X00", i % 16);
    ids.push_back(std::string(prefix) + "-" + std::to_string(i));
  }
  return ids;
}

// Looks each identifier up, then adds it, in lower case when asked; returns
// the add results, or "!" where a look-up had found an identifier that the
// add then missed.
std::string LookUpAndAdd(const std::string& folder, std::vector<std::string> ids, unsigned seed, bool lower) {
  std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
  std::string out;
  for (const std::string& id : ids) {
    const std::string asked = lower ? LowerCase(id) : id;
    int seen = CheckSMDMessageID(folder, asked);
    int added = addSMDMessageID(folder, asked, false);
    out += id + " " + (seen == kJournalFound && added != kJournalFound ? "!" : std::to_string(added)) + "\n";
  }
  return out;
}

// For each identifier: the add results of all users.
std::map<std::string, std::vector<std::string>> ResultsById(const std::vector<std::string>& outputs) {
  std::map<std::string, std::vector<std::string>> byId;
  for (const std::string& output : outputs) {
    for (const std::string& line : SplitLines(output)) {
      byId[leftofchars(line, " ")].push_back(rightofchars(line, " "));
    }
  }
  return byId;
}

void ExpectEachAddedOnce(const std::string& folder, const std::vector<std::string>& ids,
                         const std::vector<std::string>& outputs) {
  auto byId = ResultsById(outputs);
  ASSERT_EQ(byId.size(), ids.size());
  for (const auto& [id, results] : byId) {
    ASSERT_EQ(results.size(), outputs.size()) << id;
    EXPECT_EQ(std::count(results.begin(), results.end(), "-1"), 1) << id;  // added by one user
    EXPECT_EQ(std::count(results.begin(), results.end(), "0"), static_cast<long>(outputs.size() - 1))
        << id;  // found by the others
  }
  auto journaled = JournaledIds(folder);
  EXPECT_EQ(journaled.size(), ids.size());
  for (const auto& [id, count] : journaled) EXPECT_EQ(count, 1) << id;
}

TEST(Journal, ThreadsShareTheJournal) {
  test::TempDir dir;
  std::string folder = dir.path() + "smdmsgn/";
  std::vector<std::string> ids = SharedIds(400);
  std::vector<std::string> outputs(3);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < outputs.size(); ++t) {
    threads.emplace_back([&, t] { outputs[t] = LookUpAndAdd(folder, ids, t + 1, t == 1); });
  }
  for (auto& th : threads) th.join();
  ExpectEachAddedOnce(folder, ids, outputs);
}

TEST(Journal, TwoProcessesShareTheJournal) {
  test::TempDir dir;
  std::string folder = dir.path() + "smdmsgn/";
  std::vector<std::string> ids = SharedIds(1000);

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (unsigned n = 0; n < 2; ++n) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // returns when the parent closes its end
      std::string out = LookUpAndAdd(folder, ids, 100 + n, n == 1);
      std::ofstream(dir.path() + "child" + std::to_string(n) + ".txt") << out;
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // both start now

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (pid_t pid : children) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        for (pid_t p : children) ::kill(p, SIGKILL);
        for (pid_t p : children) ::waitpid(p, &status, 0);
        FAIL() << "journal users did not finish in time";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEachAddedOnce(folder, ids,
                      {test::ReadFile(dir.path() + "child0.txt"),
                       test::ReadFile(dir.path() + "child1.txt")});
}

}  // namespace
}  // namespace velora
