/*
 * Tests the logging layer through several pieces. tvlLoggingThread is a buffered writer: it stamps
 * lines, writes a header only into new files, names files by renewal rate, and writes out its
 * buffer on a background thread, on FlushLog or when stopped. EscapeLogText and FormatLogLine keep
 * text from a peer on one line. TvlNodeLog writes level-filtered lines to a file, or to standard
 * error with syslog priorities. RequestLogReopen makes both writers open their path again, and
 * EventLoop runs posted work, timers and calls from other threads. Tests poll with WaitForLines
 * when the flush is asynchronous, and ScopedTimeZone fixes TZ where local time matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/common.h"
#include "common/logger.h"
#include "common/mainthread.h"
#include "support.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls until the file holds at least `lines` lines or the time runs out.
std::vector<std::string> WaitForLines(const std::string& path, size_t lines,
                                      std::chrono::seconds limit = 20s) {
  // The deadline is taken on steady_clock, so a change of the wall clock cannot shorten or stretch
  // the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> got;
  while (std::chrono::steady_clock::now() < end) {
    if (FileExists(path)) {
      // The whole file is read again on each poll; a partial flush gives fewer lines and the loop
      // just tries again after the sleep.
      got = SplitLines(ReadFileBytes(path));
      if (got.size() >= lines) return got;
    }
    std::this_thread::sleep_for(50ms);
  }
  // On time-out the last read is returned, possibly empty, so callers assert on its size instead
  // of hanging.
  return got;
}

TEST(LogWriter, WritesLinesInOrderWithHeader) {
  test::TempDir dir;
  std::string file = dir.file("logs/deep/hi.log");
  tvlLoggingThread writer;
  // With WriteSeconds at zero the test expects the background thread to write the lines within
  // WaitForLines' limit, not only when the writer stops.
  writer.WriteSeconds = 0;
  writer.LogFileHeader = "Time\tEvent";
  // onLogFilename replaces the generated name; the path has two folders that do not exist yet, so
  // the writer must create them.
  writer.onLogFilename = [&](std::string& name) { name = file; };
  // Without the second argument the writer puts a timestamp in front; the leading tab in the text
  // then separates it from the stamp.
  writer.LogEvent("\tfirst");
  writer.LogEvent("second line", true);
  // Three lines are expected: the header, the stamped first event and the unstamped second event.
  auto lines = WaitForLines(file, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Time\tEvent");
  // The stamp has the 19 characters of the "yyyy-mm-dd hh:nn:ss" pattern, so the line is exactly
  // that pattern's length plus the event text.
  EXPECT_EQ(lines[1].size(), std::string("yyyy-mm-dd hh:nn:ss\tfirst").size());
  EXPECT_EQ(lines[1].substr(19), "\tfirst");
  EXPECT_EQ(lines[2], "second line");  // time included: no stamp in front
  // SplitLines hides the line ends, so the raw bytes are checked to show that each line ends in CR
  // LF.
  EXPECT_NE(ReadFileBytes(file).find("\tfirst\r\nsecond line\r\n"), std::string::npos);
}

TEST(LogWriter, AppendsToExistingFileWithoutSecondHeader) {
  test::TempDir dir;
  std::string file = dir.file("existing.log");
  // The file already holds the same header, so the writer must append rather than truncate or
  // write a second header.
  test::WriteFile(file, "HEADER\r\nold\r\n");
  {
    tvlLoggingThread writer;
    writer.LogFileHeader = "HEADER";
    writer.onLogFilename = [&](std::string& name) { name = file; };
    // The writer is destroyed at the end of this block, which writes the buffered line, so no
    // polling is needed.
    writer.LogEvent("new", true);
  }  // stopping writes what is still buffered
  EXPECT_EQ(ReadFileBytes(file), "HEADER\r\nold\r\nnew\r\n");
}

TEST(LogWriter, GeneratedNamesFollowRenewalRate) {
  // Built with a folder; GeneratedFilename joins that folder with a name made from the given time
  // at the current rate.
  tvlLoggingThread writer("/logs/");
  // One fixed time lets each rate's name be compared exactly.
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
  // Each rate gives its own name pattern and period; hourly, for example, gives year, month, day
  // and hour digits and 3600 seconds.
  for (const auto& c : cases) {
    writer.RenewRate = c.rate;
    EXPECT_EQ(writer.GeneratedFilename(t), c.name);
    EXPECT_EQ(writer.RenewRateToSeconds(), c.seconds);
  }
  // setRenewMinutes(1) switches to the minute rate, which adds minute digits to the name and gives
  // a 60-second period.
  writer.setRenewMinutes(1);
  EXPECT_EQ(writer.RenewRate, lfrMinutes);
  EXPECT_EQ(writer.GeneratedFilename(t), "/logs/201203040506");
  EXPECT_EQ(writer.RenewRateToSeconds(), 60);
  // Zero minutes falls back to hourly instead of a zero-length period.
  writer.setRenewMinutes(0);
  EXPECT_EQ(writer.RenewRate, lfrHourly);
}

TEST(LogWriter, FolderPathCreatedOnFirstFlush) {
  test::TempDir dir;
  // The folder ends in a separator and none of its three levels exists yet.
  std::string folder = dir.file("a/b/c/");
  tvlLoggingThread writer(folder);
  writer.WriteSeconds = 0;
  writer.LogEvent("line", true);
  auto end = std::chrono::steady_clock::now() + 20s;
  // CurrentFilename stays empty until the first flush chooses a name, so it is polled with the
  // same 20-second limit.
  while (writer.CurrentFilename().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(writer.CurrentFilename().empty());
  // rfind(folder, 0) == 0 is a prefix test: the generated file must lie in the given folder.
  EXPECT_EQ(writer.CurrentFilename().rfind(folder, 0), 0u);
  // At least two lines are awaited, and the event text must be the last of them.
  EXPECT_EQ(WaitForLines(writer.CurrentFilename(), 2).back(), "line");
}

TEST(LogWriter, FailureCallbackAndStop) {
  test::TempDir dir;
  // A plain file named blocker makes creating the folder blocker/ fail, which forces the failure
  // path.
  test::WriteFile(dir.file("blocker"), "x");  // a file where a folder should be
  tvlLoggingThread writer;
  std::string failure;
  // The message must name the path that could not be written, as checked after the flush.
  writer.onLogFail = [&](std::string& message, bool& handled) {
    failure = message;
    handled = true;
  };
  writer.onLogFilename = [&](std::string& name) { name = dir.file("blocker/x.log"); };
  writer.LogEvent("kept", true);
  // The check right after this relies on FlushLog having reached the failure callback before it
  // returns.
  writer.FlushLog();
  EXPECT_NE(failure.find("blocker/x.log"), std::string::npos);
  // After Stop the writer reports terminated and refuses further events by throwing
  // std::runtime_error.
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
    // Besides the exact match, no output may keep CR, LF, ESC or NUL; the explicit length 4 is
    // needed, or the NUL would end the literal.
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
    // This event is not marked as carrying its time, so it gets a stamp; its LF and ESC must not
    // break the line.
    writer.LogEvent("CERTINFO: Certificate x\n<fake line>\x1b[2J");
    // The event's trailing CR LF is escaped as well, so the record neither ends early nor leaves
    // an empty line.
    writer.LogEvent("next\r\n", true);
  }  // stopping writes what is still buffered
  const std::string bytes = ReadFileBytes(file);
  EXPECT_EQ(bytes.find('\x1b'), std::string::npos);
  const std::vector<std::string> lines = SplitLines(bytes);
  // Three lines, the header plus one per event, prove that the embedded LF made no extra line.
  ASSERT_EQ(lines.size(), 3u) << bytes;
  EXPECT_EQ(lines[0], "HEADER");
  // substr(19) skips the timestamp, as in the first test.
  EXPECT_EQ(lines[1].substr(19), "CERTINFO: Certificate x\\n<fake line>\\x1B[2J");
  EXPECT_EQ(lines[2], "next\\r\\n");
}

// Sets TZ for the life of the object (the node formats local time).
class ScopedTimeZone {
 public:
  // Any earlier TZ is kept for the destructor; tzset makes the C library read TZ again at once.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the earlier value, or removes TZ if there was none, so later tests see the
  // environment as it was.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, which keeps an unset TZ apart from one set to an empty string.
  std::optional<std::string> old_;
};

// Builds a system_clock time point from milliseconds since the Unix epoch, the form the timestamp
// functions take.
std::chrono::system_clock::time_point UtcMillis(long long millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// 2026-12-14T08:30:57.123Z
constexpr long long kSummerMorning = 1797237057123LL;

TEST(NodeLog, TimestampIsLocalIsoWithMillisecondsAndOffset) {
  // The zones are POSIX TZ rules, whose offset is west-positive, so "AEST-10" is ten hours east.
  // The daylight rule adds an hour, giving +11:00 at the first instant and +10:00 for the row 180
  // days earlier. Half-hour zones keep their minutes and sign, and the last two rows show that
  // milliseconds always print as three digits.
  const struct {
    const char* zone;
    long long utcMillis;
    const char* text;
  } rows[] = {
      {"UTC0", kSummerMorning, "2026-12-14T08:30:57.123+00:00"},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", kSummerMorning, "2026-12-14T19:30:57.123+11:00"},  // daylight saving
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", kSummerMorning - 180LL * 86400000, "2026-06-17T18:30:57.123+10:00"},
      {"ACST-9:30", kSummerMorning, "2026-12-14T18:00:57.123+09:30"},
      {"NST3:30", kSummerMorning, "2026-12-14T05:00:57.123-03:30"},
      {"UTC0", kSummerMorning - 123, "2026-12-14T08:30:57.000+00:00"},
      {"UTC0", 999, "1970-01-01T00:00:00.999+00:00"},
  };
  // Each ScopedTimeZone lives for one row only, so each zone is set and undone before the next
  // row.
  for (const auto& row : rows) {
    ScopedTimeZone zone(row.zone);
    EXPECT_EQ(IsoLogTimestamp(UtcMillis(row.utcMillis)), row.text) << row.zone;
  }
}

TEST(NodeLog, LineCarriesLevelComponentAndEscapedText) {
  ScopedTimeZone zone("AEST-10AEDT,M10.1.0,M4.1.0/3");
  // A line is the stamp, the level name, the component with a colon, then the text. An empty
  // component is shown as "velora", and both the component and the text are escaped, as the last
  // two rows show.
  const struct {
    tvlLogLevel level;
    std::string component;
    std::string text;
    std::string line;
  } rows[] = {
      {vllError, "harbour", "Sealing new documents failed: disk full",
       "2026-12-14T19:30:57.123+11:00 error harbour: Sealing new documents failed: disk full"},
      {vllWarning, "sunrise endpoint", "12,10.0.0.7,SOAP ERROR: bad header",
       "2026-12-14T19:30:57.123+11:00 warning sunrise endpoint: 12,10.0.0.7,SOAP ERROR: bad header"},
      {vllNotice, "node", "Stopped", "2026-12-14T19:30:57.123+11:00 notice node: Stopped"},
      {vllInfo, "harbour", "Delivery Response Acknowledged with status  ok",
       "2026-12-14T19:30:57.123+11:00 info harbour: Delivery Response Acknowledged with status  ok"},
      {vllDebug, "", "no component", "2026-12-14T19:30:57.123+11:00 debug velora: no component"},
      // A certificate name from a peer: the line break and the terminal
      // escape stay escaped within the one line.
      {vllInfo, "sunrise endpoint", "0,listener,CERTINFO: Certificate x\n<fake line>\x1b[2J",
       "2026-12-14T19:30:57.123+11:00 info sunrise endpoint: 0,listener,CERTINFO: Certificate x\\n<fake "
       "line>\\x1B[2J"},
      {vllWarning, "evil\r\nname", "t", "2026-12-14T19:30:57.123+11:00 warning evil\\r\\nname: t"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FormatLogLine(UtcMillis(kSummerMorning), row.level, row.component, row.text), row.line);
  }
}

// Names match ignoring case and surrounding spaces; an abbreviation, empty text or a number gives
// no level.
TEST(NodeLog, LevelNamesAndTheFilter) {
  const struct {
    const char* name;
    std::optional<tvlLogLevel> level;
  } rows[] = {
      {"error", vllError}, {"warning", vllWarning}, {"notice", vllNotice}, {"info", vllInfo},
      {"debug", vllDebug}, {" DEBUG ", vllDebug},   {"Warning", vllWarning}, {"warn", std::nullopt},
      {"", std::nullopt},  {"7", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(LogLevelByName(row.name), row.level) << row.name;
    if (row.level) {
      // Round trip: LogLevelName gives back the trimmed name, ignoring case.
      EXPECT_TRUE(SameText(LogLevelName(*row.level), Trim(row.name))) << row.name;
    }
  }

  test::TempDir dir;
  // With no settings file the level is info.
  EXPECT_EQ(LogLevelSetting(dir.path()), vllInfo);  // no settings file
  // The settings file holds name=value lines; only the LogLevel entry matters here.
  test::WriteFile(dir.file("velora.settings"), "OutboundBatch=2\r\nLogLevel=warning\r\n");
  EXPECT_EQ(LogLevelSetting(dir.path()), vllWarning);
  test::WriteFile(dir.file("velora.settings"), "LogLevel=loud\r\n");
  // An unknown level name also falls back to info rather than failing.
  EXPECT_EQ(LogLevelSetting(dir.path()), vllInfo);

  const std::string file = dir.file("logs/node.log");
  {
    // With notice as the threshold, error, warning and notice are written and info and debug are
    // dropped, which gives three lines.
    TvlNodeLog log(file, vllNotice);
    for (tvlLogLevel level : {vllError, vllWarning, vllNotice, vllInfo, vllDebug}) {
      log.Write(level, "harbour", std::string("at ") + LogLevelName(level));
    }
  }
  // The log was closed at the end of the block above, so every write is in the file before it is
  // read.
  const std::vector<std::string> lines = SplitLines(ReadFileBytes(file));
  ASSERT_EQ(lines.size(), 3u) << ReadFileBytes(file);
  EXPECT_TRUE(lines[0].ends_with(" error harbour: at error")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" warning harbour: at warning")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" notice harbour: at notice")) << lines[2];
  // Unlike tvlLoggingThread's CR LF, the node log ends each line with a line feed only.
  EXPECT_EQ(ReadFileBytes(file).find('\r'), std::string::npos);  // plain line feeds
}

// "-": standard error, each line led by its syslog priority for the journal,
// which keeps the levels and stamps the time itself.
TEST(NodeLog, StandardErrorLinesCarrySyslogPriorities) {
  test::TempDir dir;
  const std::string captured = dir.file("stderr");
  // Anything already buffered for stderr is written first, so it does not land in the capture
  // file.
  std::fflush(stderr);
  // The real stderr descriptor is kept for restoring; dup2 then points descriptor 2 at the capture
  // file.
  const int saved = ::dup(STDERR_FILENO);
  const int into = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(into, 0);
  ::dup2(into, STDERR_FILENO);
  ::close(into);
  {
    // "-" selects standard error; with debug as the threshold all five levels are written.
    TvlNodeLog log("-", vllDebug);
    log.Write(vllError, "harbour", "Sending queued messages failed: x\ny");
    log.Write(vllWarning, "sunrise endpoint", "refused");
    log.Write(vllNotice, "node", "Stopped");
    log.Write(vllInfo, "harbour", "ok");
    log.Write(vllDebug, "", "detail");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // Each line starts with its syslog priority, from error 3 to debug 7. No timestamp is written,
  // the embedded LF stays escaped and the empty component becomes "velora".
  EXPECT_EQ(ReadFileBytes(captured),
            "<3>harbour: Sending queued messages failed: x\\ny\n"
            "<4>sunrise endpoint: refused\n"
            "<5>node: Stopped\n"
            "<6>harbour: ok\n"
            "<7>velora: detail\n");
}

// logrotate moves the file aside and sends SIGHUP: the next line goes to a
// new file of the old name, and the old file keeps what it had.
TEST(NodeLog, ReopenAfterTheFileWasMovedAside) {
  test::TempDir dir;
  const std::string file = dir.file("velora-run.log");
  // Built with only a path, so the default threshold must let info lines through.
  TvlNodeLog log(file);
  log.Write(vllInfo, "node", "before the rotation");
  // A rename keeps the open descriptor on the same file, so the next write still lands in the .1
  // file.
  fs::rename(file, file + ".1");
  log.Write(vllInfo, "node", "still the open file");  // no reopen asked for yet
  // RequestLogReopen only marks that a reopen is due; the following Write then creates a new file
  // at the old path.
  RequestLogReopen();
  log.Write(vllInfo, "node", "after the rotation");
  const std::string old = ReadFileBytes(file + ".1");
  EXPECT_NE(old.find("before the rotation"), std::string::npos);
  EXPECT_NE(old.find("still the open file"), std::string::npos);
  EXPECT_EQ(old.find("after the rotation"), std::string::npos);
  ASSERT_TRUE(FileExists(file));
  const std::vector<std::string> lines = SplitLines(ReadFileBytes(file));
  // The new file holds just the one line written after the reopen.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" info node: after the rotation")) << lines[0];

  // The buffered log writer as well: its file is opened again, header first.
  const std::string hiLog = dir.file("hi.log");
  tvlLoggingThread writer;
  writer.WriteSeconds = 0;
  writer.LogFileHeader = "HEADER";
  writer.onLogFilename = [&](std::string& name) { name = hiLog; };
  writer.LogEvent("one", true);
  // FlushLog puts the header and the first line into the file before it is moved.
  writer.FlushLog();
  fs::rename(hiLog, hiLog + ".1");
  RequestLogReopen();
  // After the reopen the file at the old path is new again, so it gets its own header.
  writer.LogEvent("two", true);
  writer.FlushLog();
  EXPECT_EQ(ReadFileBytes(hiLog + ".1"), "HEADER\r\none\r\n");
  EXPECT_EQ(ReadFileBytes(hiLog), "HEADER\r\ntwo\r\n");
}

TEST(NodeLog, AFileThatCannotBeOpenedIsAClearError) {
  test::TempDir dir;
  test::WriteFile(dir.file("plain"), "x");
  try {
    // The path runs under a plain file and cannot be created; the constructor throws instead of
    // returning a log that cannot write.
    TvlNodeLog log(dir.file("plain/under/a/file.log"));
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write the log file"), std::string::npos) << e.what();
  }
}

TEST(EventLoop, PostTimerAndRunAndWait) {
  EventLoop loop;
  int posted = 0, ticks = 0;
  int fromWorker = 0;
  loop.Post([&] { ++posted; });
  // A 10 ms repeating timer; at least three ticks are awaited below.
  int timer = loop.StartTimer(10ms, [&] { ++ticks; });
  // RunAndWait hands the lambda to the loop's thread; fromWorker must become 1, showing it ran
  // there and not on the worker.
  std::thread worker([&] { loop.RunAndWait([&] { fromWorker = loop.IsMainThread() ? 1 : -1; }); });
  // RunUntil processes posts and timers until the condition holds or 10 s pass, and returns
  // whether it held.
  EXPECT_TRUE(loop.RunUntil([&] { return posted == 1 && ticks >= 3 && fromWorker != 0; }, 10s));
  worker.join();
  loop.StopTimer(timer);
  EXPECT_EQ(fromWorker, 1);
  // Quit is posted from another thread, so that Run, started after it, has something to end it.
  std::thread quitter([&] { loop.Post([&] { loop.Quit(); }); });
  loop.Run();  // returns once the posted Quit runs
  quitter.join();
}

}  // namespace
}  // namespace velora
