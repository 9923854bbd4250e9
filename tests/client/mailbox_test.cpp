/*
 * Tests the mailbox helpers: building a mailbox folder from a profile folder and a lower-cased
 * user ID while refusing path-like IDs, listing queue files oldest first, replacing a file whole
 * versus creating it only once, adding a counter to a name so a move never overwrites, excluding
 * threads with a mailbox lock, strict UUID checks, and bounded zlib inflation. Each test works in
 * its own TempDir or ScopedHome, and the tests depend on no order between them.
 */
#include "client/mailbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/common.h"
#include "identity/profile.h"
#include "support.h"

namespace fs = std::filesystem;

namespace velora {
namespace {

using test::TempDir;

// Sets both entries (access and modification time) to the same number of seconds since the epoch.
// Flags 0 follow a symlink. A failing ASSERT here only returns from this helper, not from the
// calling test.
void SetMtime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(MailboxFolder, ProfileFolderPlusLowerCasedUserId) {
  EXPECT_EQ(MailboxFolder("/srv/node", "Lab@Sunrise.Example"), "/srv/node/lab@sunrise.example/");
  EXPECT_EQ(MailboxFolder("/srv/node/", "a@b"), "/srv/node/a@b/");
  // Each must throw: empty, "." and "..", either slash, any ".." even inside a name such as
  // "x..y@z", and a line break.
  for (const char* bad : {"", ".", "..", "a/../b", "a/b", "a\\b", "x..y@z", "a\nb"}) {
    EXPECT_THROW(MailboxFolder("/srv/node/", bad), std::runtime_error) << bad;
  }
}

TEST(MailboxFolder, DefaultProfileUsesTheStartFolderAndAProfileFileItsFolder) {
  test::ScopedHome home;
  tlegacyVeloraProfile def(home.path(), "default", false);
  def.userID = "Desk@Clinic.Example";
  EXPECT_EQ(ProfileFolder(def), home.path());
  EXPECT_EQ(MailboxFolder(def), home.path() + "desk@clinic.example/");
  EXPECT_EQ(JournalFolder(def), home.path() + "desk@clinic.example/smdmsgn/");

  // Once FilePath names a profile file, the mailbox sits in that file's folder instead of the
  // start folder.
  def.FilePath = home.path() + "profiles/desk.yri";
  EXPECT_EQ(MailboxFolder(def), home.path() + "profiles/desk@clinic.example/");
}

TEST(ListQueueFiles, NormalFilesOnlyOldestFirstThenByName) {
  TempDir dir;
  test::WriteFile(dir.file("c.xml"), "c");
  test::WriteFile(dir.file("b.xml"), "b");
  test::WriteFile(dir.file("a.xml"), "a");
  test::WriteFile(dir.file("old.xml"), "o");
  test::WriteFile(dir.file(".hidden.xml"), "h");
  test::WriteFile(dir.file("note.txt"), "t");
  // A folder, a symlink and a dot-file all match "*.xml" yet must be skipped, so only four of the
  // eight entries are listed.
  fs::create_directory(dir.file("folder.xml"));
  fs::create_symlink(dir.file("a.xml"), dir.file("link.xml"));
  SetMtime(dir.file("c.xml"), 2000);
  SetMtime(dir.file("b.xml"), 2000);
  SetMtime(dir.file("a.xml"), 3000);
  SetMtime(dir.file("old.xml"), 1000);

  // Oldest mtime first: old (1000), then b and c tie at 2000 and go by name, then a (3000).
  EXPECT_EQ(ListQueueFiles(dir.path(), "*.xml"),
            (std::vector<std::string>{dir.file("old.xml"), dir.file("b.xml"), dir.file("c.xml"),
                                      dir.file("a.xml")}));
  EXPECT_EQ(ListQueueFiles(dir.path()).size(), 5u);  // the .txt too
  // A missing folder gives an empty list rather than an exception.
  EXPECT_TRUE(ListQueueFiles(dir.file("missing")).empty());
}

TEST(WriteQueueFile, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("sub/record.xml");
  WriteQueueFile(path, "first");
  // The mode applies on replacement too, as the 0600 check below shows.
  WriteQueueFile(path, "second", 0600);
  EXPECT_EQ(test::ReadFile(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry in sub means the write left no temporary file behind.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.file("sub"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(CreateQueueFile, NeverReplacesAndReportsExists) {
  TempDir dir;
  const std::string path = dir.file("inbox/msg.xml");
  EXPECT_EQ(CreateQueueFile(path, "one"), TQueueCreate::Created);
  // The second call neither replaces the content nor adds a second file.
  EXPECT_EQ(CreateQueueFile(path, "two"), TQueueCreate::Exists);
  EXPECT_EQ(test::ReadFile(path), "one");
  EXPECT_EQ(ListQueueFiles(dir.file("inbox")).size(), 1u);
}

TEST(CreateQueueFile, OneWinnerAmongRacingWriters) {
  TempDir dir;
  const std::string path = dir.file("race.xml");
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  // Eight threads race on one path; exactly one may report Created.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (CreateQueueFile(path, std::to_string(i)) == TQueueCreate::Created) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
}

TEST(SuffixedFileName, KeepsThePartBeforeTheFirstUnderscore) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  } cases[] = {
      {"8003620000000001_report.hl7", 1, "8003620000000001_report-1.hl7"},
      {"report.pdf", 2, "report-2.pdf"},
      {"noext", 1, "noext-1"},
      {"a.b_c", 1, "a.b_c-1"},  // the "." before "_" is not an extension here
      {".profile", 1, ".profile-1"},
      {"x.hl7", 0, "x.hl7"},
  };
  // The counter goes before the extension, and an extension is looked for only after the first
  // underscore: "a.b_c" has none, a leading dot is none, and n of 0 leaves the name as it is.
  for (const Case& c : cases) EXPECT_EQ(SuffixedFileName(c.name, c.n), c.expected) << c.name;
}

TEST(MoveFileUnique, AddsACounterInsteadOfOverwriting) {
  TempDir dir;
  test::WriteFile(dir.file("out/doc_a.hl7"), "new");
  test::WriteFile(dir.file("out/undeliverable/doc_a.hl7"), "old");
  // The destination already holds doc_a.hl7, so the returned path carries "-1" and the old file is
  // kept.
  const std::string moved = MoveFileUnique(dir.file("out/doc_a.hl7"), dir.file("out/undeliverable"));
  EXPECT_EQ(moved, dir.file("out/undeliverable/doc_a-1.hl7"));
  EXPECT_EQ(test::ReadFile(moved), "new");
  EXPECT_EQ(test::ReadFile(dir.file("out/undeliverable/doc_a.hl7")), "old");
  EXPECT_FALSE(FileExists(dir.file("out/doc_a.hl7")));

  // Counting goes on from the names taken: doc_a.hl7 and doc_a-1.hl7 exist, so this gets "-2".
  const std::string unique = CreateQueueFileUnique(dir.file("out/undeliverable"), "doc_a.hl7", "x");
  EXPECT_EQ(unique, dir.file("out/undeliverable/doc_a-2.hl7"));
  EXPECT_THROW(MoveFileUnique(dir.file("out/missing"), dir.file("out/undeliverable")), std::runtime_error);
}

TEST(TMailboxLock, ExcludesOtherThreads) {
  TempDir dir;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        // Every iteration takes and drops the lock; the inside counter catches any overlap, and
        // yield widens the window for one.
        TMailboxLock lock(dir.file("box"));
        if (++inside > 1) overlap = true;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // Holds because ListQueueFiles skips dot-files, as the listing test shows.
  EXPECT_TRUE(ListQueueFiles(dir.file("box")).empty());  // the lock file is hidden
}

TEST(IsStrictUUID, AcceptsOnlyTheCanonicalForm) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950", false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950EE", false},
      {"0F8FAD5BD9CB-469F-A165-70867728950E-", false},
      {"0F8FAD5B-D9CB-469F-A165-7086772895/E", false},
      {"../../../etc/passwd-aaaa-aaaa-aaaaaaa", false},
      {"urn:uuid:", false},
      {"", false},
  };
  // Accepted: 36 characters in 8-4-4-4-12 groups in either case, with an optional "urn:uuid:"
  // prefix in either case. Refused: braces, one character short or over, a misplaced hyphen, a
  // slash, path-like text, the prefix alone, and empty.
  for (const Case& c : cases) EXPECT_EQ(IsStrictUUID(c.text), c.ok) << c.text;
  EXPECT_EQ(StripUrnUuid("Urn:Uuid:abc"), "abc");
  EXPECT_EQ(StripUrnUuid("abc"), "abc");
}

TEST(Zlib, RoundTripAndBoundedInflate) {
  std::string doc;
  // 5000 text segments followed by NUL, 0xff and 0x80; the length-taking constructor keeps the NUL
  // from ending the literal, so binary bytes must survive.
  for (int i = 0; i < 5000; ++i) doc += "OBX|" + std::to_string(i) + "|ST|result\r";
  doc += std::string("\0\xff\x80", 3);
  const std::string packed = ZlibCompress(doc);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x78);  // zlib header, not raw deflate
  EXPECT_EQ(ZlibInflate(packed, doc.size()), doc);
  // The limit bounds the output size: the exact size passes, one byte less throws.
  EXPECT_THROW(ZlibInflate(packed, doc.size() - 1), std::runtime_error);
  // Truncated input, trailing bytes after the stream, and data that is not zlib each throw.
  EXPECT_THROW(ZlibInflate(packed.substr(0, packed.size() / 2), 1 << 20), std::runtime_error);
  EXPECT_THROW(ZlibInflate(packed + "x", 1 << 20), std::runtime_error);
  EXPECT_THROW(ZlibInflate("not zlib at all", 1 << 20), std::runtime_error);
  EXPECT_EQ(ZlibInflate(ZlibCompress(""), 0), "");
}

}  // namespace
}  // namespace velora
