// The node's log lines (TvlNodeLog) and tvlLoggingThread, a background writer
// that collects log lines in memory and appends them to a time-named log file
// every few seconds.
//
// A node's log line: "2026-12-14T19:30:57.123+11:00 warning harbour: text",
// the local time in ISO 8601 with milliseconds and the offset from UTC, the
// level, the component (a profile, an endpoint, a step of the cycle) and the
// text. Written to standard error for the journal, a line is "<4>harbour: text"
// instead: the syslog priority first, the time left to the journal.
//
// SIGHUP: RequestLogReopen tells every log file the node holds to open its
// file again by name before its next line, so that a log moved aside (by
// logrotate) is followed by a new file of the old name.
//
// Threads: LogEvent may be called from any thread and never waits for the
// disk. The writer thread runs the flushes; the file-name and failure
// callbacks are called on the thread that runs a flush (normally the writer
// thread) and must not touch the user interface. Properties are set before
// the first LogEvent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"

namespace velora {

// The levels of the node's log lines, numbered as the syslog priorities.
enum tvlLogLevel { vllError = 3, vllWarning = 4, vllNotice = 5, vllInfo = 6, vllDebug = 7 };

// "error", "warning", "notice", "info", "debug".
const char* LogLevelName(tvlLogLevel level);
// The level of a name (any letter case, blanks around it ignored); nothing
// for a name that is not a level.
std::optional<tvlLogLevel> LogLevelByName(const std::string& name);
// The level of the setting "LogLevel" of "velora.settings" in the folder
// home; info when the file or the setting is missing or not a level.
tvlLogLevel LogLevelSetting(const std::string& home);

// "2026-12-14T19:30:57.123+11:00": local time, milliseconds, offset from UTC.
std::string IsoLogTimestamp(std::chrono::system_clock::time_point t);
// One log line without its line end: time stamp, level, component ("velora"
// when empty) and text. Component and text pass through EscapeLogText, so a
// value from a peer can neither split the line nor send escape sequences.
std::string FormatLogLine(std::chrono::system_clock::time_point t, tvlLogLevel level,
                          const std::string& component, const std::string& text);

// Asks every log file of the process to be opened again by its name before
// its next line (SIGHUP). Safe from any thread; not from a signal handler.
void RequestLogReopen();
// Counts the requests: a writer that saw another value opens its file again.
unsigned LogReopenGeneration();

// The node's own log: lines of FormatLogLine appended to a file, or, for the
// path "-", lines with syslog priority prefixes to standard error. Lines below
// the minimum level are dropped. Each line is one write to a file opened for
// appending, and the file is opened again by name after RequestLogReopen.
// Thread-safe: Write may be called from any thread.
class TvlNodeLog {
 public:
  // Opens (creates, PrivateFileMode within the umask) the file path, its folder
  // made first, or standard error for "-". Throws std::runtime_error with the
  // reason when the file cannot be opened.
  explicit TvlNodeLog(const std::string& path, tvlLogLevel minimum = vllInfo);
  // Lines of FormatLogLine to a stream the caller owns (standard output of a
  // command); never reopened.
  TvlNodeLog(std::ostream& out, tvlLogLevel minimum = vllInfo);
  ~TvlNodeLog();
  TvlNodeLog(const TvlNodeLog&) = delete;
  TvlNodeLog& operator=(const TvlNodeLog&) = delete;

  void Write(tvlLogLevel level, const std::string& component, const std::string& text);
  bool Enabled(tvlLogLevel level) const { return level <= fMinimum; }
  tvlLogLevel Minimum() const { return fMinimum; }
  // The file written to; "-" for standard error, empty for a stream.
  const std::string& Path() const { return fPath; }

 private:
  void OpenFile();  // caller holds fWriteLock

  const std::string fPath;
  const tvlLogLevel fMinimum;
  std::ostream* fStream = nullptr;
  std::mutex fWriteLock;  // guards fFd, fGeneration and writes
  int fFd = -1;
  unsigned fGeneration = 0;
};

enum tlfRenewRate { lfrMinutes, lfrHourly, lfrdaily, lfrweekly, lfrMonthly };

// In/out file name: a callback may set the name of the file to use.
using tvllogFilenameEvent = std::function<void(std::string& fileName)>;
// In/out error message and handled flag: a callback that sets handled keeps
// the error from being raised again.
using tvlLogFileFailEvent = std::function<void(std::string& message, bool& handled)>;

class tvlLoggingThread {
 public:
  tvlLoggingThread();
  explicit tvlLoggingThread(const std::string& folderPath);
  // Stops the thread, writes the lines still buffered, waits for it to end.
  ~tvlLoggingThread();
  tvlLoggingThread(const tvlLoggingThread&) = delete;
  tvlLoggingThread& operator=(const tvlLoggingThread&) = delete;

  // Buffers one line: the time stamp (unless timeIncluded) followed directly
  // by data, which is written through EscapeLogText: line breaks and other
  // control characters in it stay inside the one line, escaped. The first
  // event starts the writer. Data "*" writes the buffer. Throws
  // std::runtime_error after Terminate.
  void LogEvent(const std::string& data, bool timeIncluded = false);
  // Writes the buffer to the current file, opening or creating it first.
  void FlushLog();
  // Tells the writer to stop; it writes what is buffered, then ends.
  void Terminate();
  // Terminate and wait for the thread to end.
  void Stop();

  bool terminated() const;
  // The error that ended the writer thread, if any.
  std::string LastError() const;
  // The full name of the file currently in use.
  std::string CurrentFilename() const;

  // Seconds in one renewal period of the rate.
  int RenewRateToSeconds() const;
  // The generated file name for the moment t (FolderPath + time-based name).
  std::string GeneratedFilename(TDateTime t) const;

  std::string DateTimeFormat = "yyyy-mm-dd hh:nn:ss";
  tvllogFilenameEvent onLogFilename;
  std::string FolderPath;
  tlfRenewRate RenewRate = lfrHourly;
  int WriteSeconds = 5;
  tvlLogFileFailEvent onLogFail;
  std::string LogFileHeader;
  // Setting a non-zero value selects lfrMinutes; 0 selects lfrHourly.
  void setRenewMinutes(int minutes);
  int RenewMinutes() const { return fRenewMinutes; }

 private:
  void Execute();
  void StartIfNeeded();
  // Writes buffered lines to the open file; false when the write failed.
  void WriteBuffer();
  void CloseFile();
  void ReportFailure(std::string message);

  mutable std::mutex fCriticalSection;  // guards fLog, fStarted, fTerminated, fLastError
  std::condition_variable fWake;
  std::vector<std::string> fLog;
  bool fStarted = false;
  bool fTerminated = false;
  std::string fLastError;
  std::thread fThread;

  mutable std::mutex fFileLock;  // guards filestr and fCurrentFilename
  std::FILE* filestr = nullptr;
  std::string fCurrentFilename;
  unsigned fOpenedGeneration = 0;  // LogReopenGeneration when filestr was opened
  int fRenewMinutes = 0;
};

}  // namespace velora
