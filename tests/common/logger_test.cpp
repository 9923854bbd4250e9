#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/common.h"
#include "common/logger.h"
#include "common/mainthread.h"
#include "support.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

// Polls until the file holds at least `lines` lines or the time runs out.
std::vector<std::string> WaitForLines(const std::string& path, size_t lines,
                                      std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> got;
  while (std::chrono::steady_clock::now() < end) {
    if (FileExists(path)) {
      got = SplitLines(ReadFileBytes(path));
      if (got.size() >= lines) return got;
    }
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

TEST(LogWriter, WritesLinesInOrderWithHeader) {
  test::TempDir dir;
  std::string file = dir.file("logs/deep/hi.log");
  tvlLoggingThread writer;
  writer.WriteSeconds = 0;
  writer.LogFileHeader = "Time\tEvent";
  writer.onLogFilename = [&](std::string& name) { name = file; };
  writer.LogEvent("\tfirst");
  writer.LogEvent("second line", true);
  auto lines = WaitForLines(file, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Time\tEvent");
  EXPECT_EQ(lines[1].size(), std::string("yyyy-mm-dd hh:nn:ss\tfirst").size());
  EXPECT_EQ(lines[1].substr(19), "\tfirst");
  EXPECT_EQ(lines[2], "second line");  // time included: no stamp in front
  EXPECT_NE(ReadFileBytes(file).find("\tfirst\r\nsecond line\r\n"), std::string::npos);
}

TEST(LogWriter, AppendsToExistingFileWithoutSecondHeader) {
  test::TempDir dir;
  std::string file = dir.file("existing.log");
  test::WriteFile(file, "HEADER\r\nold\r\n");
  {
    tvlLoggingThread writer;
    writer.LogFileHeader = "HEADER";
    writer.onLogFilename = [&](std::string& name) { name = file; };
    writer.LogEvent("new", true);
  }  // stopping writes what is still buffered
  EXPECT_EQ(ReadFileBytes(file), "HEADER\r\nold\r\nnew\r\n");
}

TEST(LogWriter, GeneratedNamesFollowRenewalRate) {
  tvlLoggingThread writer("/logs/");
  TDateTime t = EncodeDateTime(2012, 3, 4, 5, 6, 7);
  struct Case {
    tlfRenewRate rate;
    const char* name;
    int seconds;
  } cases[] = {
      {lfrHourly, "/logs/2012030405", 3600},
      {lfrdaily, "/logs/201203-04-Sun-Mar", 86400},
      {lfrMonthly, "/logs/201203 March", 2592000},
      {lfrweekly, "/logs/201203-W2", 604800},
  };
  for (const auto& c : cases) {
    writer.RenewRate = c.rate;
    EXPECT_EQ(writer.GeneratedFilename(t), c.name);
    EXPECT_EQ(writer.RenewRateToSeconds(), c.seconds);
  }
  writer.setRenewMinutes(1);
  EXPECT_EQ(writer.RenewRate, lfrMinutes);
  EXPECT_EQ(writer.GeneratedFilename(t), "/logs/201203040506");
  EXPECT_EQ(writer.RenewRateToSeconds(), 60);
  writer.setRenewMinutes(0);
  EXPECT_EQ(writer.RenewRate, lfrHourly);
}

TEST(LogWriter, FolderPathCreatedOnFirstFlush) {
  test::TempDir dir;
  std::string folder = dir.file("a/b/c/");
  tvlLoggingThread writer(folder);
  writer.WriteSeconds = 0;
  writer.LogEvent("line", true);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (writer.CurrentFilename().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(writer.CurrentFilename().empty());
  EXPECT_EQ(writer.CurrentFilename().rfind(folder, 0), 0u);
  EXPECT_EQ(WaitForLines(writer.CurrentFilename(), 2).back(), "line");
}

TEST(LogWriter, FailureCallbackAndStop) {
  test::TempDir dir;
  test::WriteFile(dir.file("blocker"), "x");  // a file where a folder should be
  tvlLoggingThread writer;
  std::string failure;
  writer.onLogFail = [&](std::string& message, bool& handled) {
    failure = message;
    handled = true;
  };
  writer.onLogFilename = [&](std::string& name) { name = dir.file("blocker/x.log"); };
  writer.LogEvent("kept", true);
  writer.FlushLog();
  EXPECT_NE(failure.find("blocker/x.log"), std::string::npos);
  writer.Stop();
  EXPECT_TRUE(writer.terminated());
  EXPECT_THROW(writer.LogEvent("after stop"), std::runtime_error);
}

// What a peer can put into a name, a header or an id, and how it stands in a
// log line: nothing in it can end the line or reach a terminal as a control.
TEST(LogText, ControlsAreEscapedAndTextStays) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain text, 100% [ok] C:\\path", "plain text, 100% [ok] C:\\path"},
      {"x\n<fake line>\x1b[2J", "x\\n<fake line>\\x1B[2J"},
      {"a\r\nb\rc", "a\\r\\nb\\rc"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"del\x7F" "bs\b" "vt\v" "ff\f", "del\\x7Fbs\\x08vt\\x0Bff\\x0C"},
      {"col1\tcol2", "col1\tcol2"},  // the tab separates the columns of the HI log
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"nel\xC2\x85" "csi\xC2\x9B", "nel\\u0085csi\\u009B"},
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u2028ps\\u2029"},
      {"rlo\xE2\x80\xAEisolate\xE2\x81\xA6", "rlo\\u202Eisolate\\u2066"},
      {"bad\xFF\xC0\xAF", "bad\\xFF\\xC0\\xAF"},      // not UTF-8, an overlong "/"
      {"cut\xE2\x80", "cut\\xE2\\x80"},                // a sequence cut short
      {"sur\xED\xA0\x80", "sur\\xED\\xA0\\x80"},      // a surrogate
      {"raw\x9B[31m", "raw\\x9B[31m"},                 // an 8-bit CSI byte
  };
  for (const auto& row : rows) {
    const std::string escaped = EscapeLogText(row.in);
    EXPECT_EQ(escaped, row.out) << row.in;
    EXPECT_EQ(escaped.find_first_of(std::string("\r\n\x1b\0", 4)), std::string::npos) << row.in;
  }
}

TEST(LogWriter, TextFromAPeerStaysOnItsOneLine) {
  test::TempDir dir;
  const std::string file = dir.file("events.log");
  {
    tvlLoggingThread writer;
    writer.LogFileHeader = "HEADER";
    writer.onLogFilename = [&](std::string& name) { name = file; };
    writer.LogEvent("CERTINFO: Certificate x\n<fake line>\x1b[2J");
    writer.LogEvent("next\r\n", true);
  }  // stopping writes what is still buffered
  const std::string bytes = ReadFileBytes(file);
  EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
  const std::vector<std::string> lines = SplitLines(bytes);
  ASSERT_EQ(lines.size(), 3u) << bytes;
  EXPECT_EQ(lines[0], "HEADER");
  EXPECT_EQ(lines[1].substr(19), "CERTINFO: Certificate x\\n<fake line>\\x1B[2J");
  EXPECT_EQ(lines[2], "next\\r\\n");
}

TEST(EventLoop, PostTimerAndRunAndWait) {
  EventLoop loop;
  int posted = 0, ticks = 0;
  int fromWorker = 0;
  loop.Post([&] { ++posted; });
  int timer = loop.StartTimer(10ms, [&] { ++ticks; });
  std::thread worker([&] { loop.RunAndWait([&] { fromWorker = loop.IsMainThread() ? 1 : -1; }); });
  EXPECT_TRUE(loop.RunUntil([&] { return posted == 1 && ticks >= 3 && fromWorker != 0; }, 10s));
  worker.join();
  loop.StopTimer(timer);
  EXPECT_EQ(fromWorker, 1);
  std::thread quitter([&] { loop.Post([&] { loop.Quit(); }); });
  loop.Run();  // returns once the posted Quit runs
  quitter.join();
}

}  // namespace
}  // namespace velora
