// tvlLoggingThread: a background writer that collects log lines in memory and
// appends them to a time-named log file every few seconds.
//
// Threads: LogEvent may be called from any thread and never waits for the
// disk. The writer thread runs the flushes; the file-name and failure
// callbacks are called on the thread that runs a flush (normally the writer
// thread) and must not touch the user interface. Properties are set before
// the first LogEvent.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"

namespace velora {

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
  int fRenewMinutes = 0;
};

}  // namespace velora
