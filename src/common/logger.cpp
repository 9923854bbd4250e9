/*
 * Provides two loggers plus helpers for log level names and ISO timestamps. TvlNodeLog formats
 * each line at once and writes it under a mutex to an append-only file, to stderr with a priority
 * prefix when the path is "-", or to a stream; it reopens its file whenever RequestLogReopen has
 * bumped the shared generation counter. tvlLoggingThread instead buffers escaped lines in memory
 * and starts a worker thread on the first LogEvent. That worker wakes each second to flush the
 * buffer into a Windows-1252 file named by the renew rate, or to close a file that has waited too
 * long.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace velora {

// ---------------------------------------------------------------------------
// The node's log lines

namespace {

// Bumped by RequestLogReopen; each open log file remembers the value it was opened under and
// reopens when it differs.
std::atomic<unsigned> gLogReopenGeneration{0};

struct TLevelName {
  tvlLogLevel level;
  const char* name;
};
constexpr TLevelName kLevelNames[] = {
    {vllError, "error"}, {vllWarning, "warning"}, {vllNotice, "notice"}, {vllInfo, "info"}, {vllDebug, "debug"},
};

// Writes all of text to fd; false on an error.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

const char* LogLevelName(tvlLogLevel level) {
  for (const auto& l : kLevelNames) {
    if (l.level == level) return l.name;
  }
  return "info";
}

std::optional<tvlLogLevel> LogLevelByName(const std::string& name) {
  const std::string wanted = Trim(name);
  for (const auto& l : kLevelNames) {
    if (SameText(wanted, l.name)) return l.level;
  }
  return std::nullopt;
}

tvlLogLevel LogLevelSetting(const std::string& home) {
  const std::string path = IncludeTrailingPathDelimiter(home) + "velora.settings";
  if (!FileExists(path)) return vllInfo;
  try {
    // A missing or unreadable file, a missing key or an unknown name all give vllInfo.
    return LogLevelByName(ValueFor(ReadAnsiLines(path), "LogLevel")).value_or(vllInfo);
  } catch (const std::exception&) {
    return vllInfo;
  }
}

std::string IsoLogTimestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero, so before 1970 the remainder is negative: -1 ms gives seconds
  // 0 and millis -1, corrected below to -1 and 999.
  std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000);
  long millis = static_cast<long>(sinceEpoch % 1000);
  if (millis < 0) {  // before 1970: the second below, and the milliseconds after it
    millis += 1000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_gmtoff is in seconds; 19800 gives 330 minutes, printed as "+05:30".
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  const long offsetMinutes = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::string FormatLogLine(std::chrono::system_clock::time_point t, tvlLogLevel level,
                          const std::string& component, const std::string& text) {
  return IsoLogTimestamp(t) + " " + LogLevelName(level) + " " +
         (component.empty() ? std::string("velora") : EscapeLogText(component)) + ": " + EscapeLogText(text);
}

void RequestLogReopen() { gLogReopenGeneration.fetch_add(1); }

unsigned LogReopenGeneration() { return gLogReopenGeneration.load(); }

TvlNodeLog::TvlNodeLog(const std::string& path, tvlLogLevel minimum) : fPath(path), fMinimum(minimum) {
  // Locked because OpenFile sets fFd and fGeneration, which Write reads under the same mutex.
  std::lock_guard lock(fWriteLock);
  OpenFile();
  if (fFd < 0) throw std::runtime_error("cannot write the log file " + path + ": " + std::strerror(errno));
}

TvlNodeLog::TvlNodeLog(std::ostream& out, tvlLogLevel minimum) : fMinimum(minimum), fStream(&out) {}

TvlNodeLog::~TvlNodeLog() {
  // Only descriptors above 2 are closed, so stderr stays open when the path was "-".
  if (fFd > 2) ::close(fFd);
}

void TvlNodeLog::OpenFile() {
  // The generation is read before reopening, so a request arriving meanwhile causes one more
  // reopen rather than being missed.
  fGeneration = LogReopenGeneration();
  if (fPath == "-") {
    fFd = STDERR_FILENO;
    return;
  }
  if (fFd > 2) ::close(fFd);
  const std::filesystem::path p(fPath);
  if (p.has_parent_path() && !DirectoryExists(p.parent_path().string())) {
    ForceDirectories(p.parent_path().string());
  }
  // O_APPEND keeps each line at the end of the file, O_NOFOLLOW refuses a symbolic link as the
  // last component, and the mode comes from the settings file, read again on each open.
  fFd = ::open(fPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
               static_cast<mode_t>(PrivateFileMode()));
}

void TvlNodeLog::Write(tvlLogLevel level, const std::string& component, const std::string& text) {
  if (!Enabled(level)) return;
  // The time is taken before waiting for the lock, so lines carry the moment of the call.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(fWriteLock);
  if (fStream != nullptr) {
    *fStream << FormatLogLine(now, level, component, text) << "\n";
    fStream->flush();
    return;
  }
  if (fPath == "-") {
    // The journal stamps the time; the priority prefix keeps the level.
    const std::string line = "<" + std::to_string(static_cast<int>(level)) + ">" +
                             (component.empty() ? std::string("velora") : EscapeLogText(component)) + ": " +
                             EscapeLogText(text) + "\n";
    WriteAll(STDERR_FILENO, line);
    return;
  }
  // A failed open leaves fFd negative, so each later line retries the open.
  if (fGeneration != LogReopenGeneration() || fFd < 0) OpenFile();
  // A line that cannot be written is lost; the node goes on (a full disk
  // must not stop the deliveries).
  if (fFd >= 0) WriteAll(fFd, FormatLogLine(now, level, component, text) + "\n");
}

// ---------------------------------------------------------------------------
// tvlLoggingThread

tvlLoggingThread::tvlLoggingThread() = default;

tvlLoggingThread::tvlLoggingThread(const std::string& folderPath) : FolderPath(folderPath) {}

tvlLoggingThread::~tvlLoggingThread() {
  Stop();
  CloseFile();
}

void tvlLoggingThread::setRenewMinutes(int minutes) {
  fRenewMinutes = minutes;
  // Zero minutes falls back to hourly files.
  RenewRate = minutes != 0 ? lfrMinutes : lfrHourly;
}

bool tvlLoggingThread::terminated() const {
  std::lock_guard lock(fCriticalSection);
  return fTerminated;
}

std::string tvlLoggingThread::LastError() const {
  std::lock_guard lock(fCriticalSection);
  return fLastError;
}

std::string tvlLoggingThread::CurrentFilename() const {
  std::lock_guard lock(fFileLock);
  return fCurrentFilename;
}

int tvlLoggingThread::RenewRateToSeconds() const {
  switch (RenewRate) {
    case lfrMinutes:
      // Example: 15 minutes gives 900 seconds; monthly uses a fixed 30 days.
      return fRenewMinutes * 60;
    case lfrHourly:
      return 3600;
    case lfrdaily:
      return 86400;
    case lfrweekly:
      return 604800;
    case lfrMonthly:
      return 2592000;
  }
  return 3600;
}

std::string tvlLoggingThread::GeneratedFilename(TDateTime t) const {
  std::string name;
  switch (RenewRate) {
    case lfrMinutes:
      name = FormatDateTime("yyyymmddhhnn", t);
      break;
    case lfrHourly:
      name = FormatDateTime("yyyymmddhh", t);
      break;
    case lfrdaily:
      name = FormatDateTime("yyyymm-dd-DDD-MMM", t);
      break;
    case lfrweekly:
      // Year, month and the week of the month (1 to 6).
      {
        DateTimeParts p = DecodeDateTime(t);
        DateTimeParts first = DecodeDateTime(EncodeDateTime(p.year, p.month, 1));
        // When the first of the month has dayOfWeek 1, days 1 to 7 are week 1 and day 8 starts
        // week 2.
        int week = (p.day + first.dayOfWeek - 2) / 7 + 1;
        name = FormatDateTime("yyyymm", t) + "-W" + std::to_string(week);
      }
      break;
    case lfrMonthly:
      name = FormatDateTime("yyyymm MMMM", t);
      break;
  }
  // No separator is added, so FolderPath needs its own trailing delimiter.
  return FolderPath + name;
}

void tvlLoggingThread::StartIfNeeded() {
  // Caller holds fCriticalSection.
  if (fTerminated) {
    // After Terminate or Stop, logging throws instead of buffering lines no thread would write.
    throw std::runtime_error("The log writer has been stopped; no more lines can be logged");
  }
  if (!fStarted) {
    fStarted = true;
    fThread = std::thread([this] { Execute(); });
  }
}

void tvlLoggingThread::LogEvent(const std::string& data, bool timeIncluded) {
  // "*" is a flush request, not a line: with no file open it goes through FlushLog, which picks
  // and opens the file; otherwise the buffer is appended to the open file without rechecking its
  // name.
  if (data == "*") {
    std::unique_lock fileLock(fFileLock);
    if (filestr == nullptr) {
      fileLock.unlock();
      FlushLog();
      return;
    }
    WriteBuffer();
    return;
  }
  std::string line;
  if (!timeIncluded) {
    std::string format;
    {
      std::lock_guard lock(fCriticalSection);
      format = DateTimeFormat;
    }
    try {
      // A format FormatDateTime rejects is replaced by "c" for good, so it fails only once; prefix
      // and data are joined with no separator.
      line = FormatDateTime(format, Now());
    } catch (const std::exception&) {
      std::lock_guard lock(fCriticalSection);
      DateTimeFormat = "c";
      line = FormatDateTime("c", Now());
    }
  }
  // Texts from peers (names, headers, ids) must not split or repaint a line.
  line += EscapeLogText(data);
  std::lock_guard lock(fCriticalSection);
  StartIfNeeded();
  fLog.push_back(std::move(line));
}

void tvlLoggingThread::ReportFailure(std::string message) {
  bool handled = false;
  // Without onLogFail a failure is silently dropped; with it, the failure throws unless the
  // handler sets handled.
  if (onLogFail) {
    onLogFail(message, handled);
    if (!handled) throw std::runtime_error(message);
  }
}

void tvlLoggingThread::WriteBuffer() {
  // Caller holds fFileLock and filestr is open.
  std::lock_guard lock(fCriticalSection);
  if (fLog.empty()) return;
  std::string out;
  for (const auto& l : fLog) {
    out += Utf8ToWin1252(l);
    out += "\r\n";
  }
  // "r+b" opens at the start of the file, so the seek puts new lines after the old ones.
  std::fseek(filestr, 0, SEEK_END);
  if (std::fwrite(out.data(), 1, out.size(), filestr) != out.size() || std::fflush(filestr) != 0) {
    std::string message = "Unable to write log file \"" + fCurrentFilename + "\"";
    // Lines stay buffered for the next flush.
    fCriticalSection.unlock();
    try {
      ReportFailure(message);
    } catch (...) {
      fCriticalSection.lock();
      throw;
    }
    fCriticalSection.lock();
    return;
  }
  fLog.clear();
}

void tvlLoggingThread::FlushLog() {
  std::string name;
  // A name from onLogFilename wins; an empty one falls back to the renew-rate name, computed
  // before taking the file lock.
  if (onLogFilename) onLogFilename(name);
  if (name.empty()) name = GeneratedFilename(Now());

  std::lock_guard fileLock(fFileLock);
  // The open file is closed when the name changes, such as at a new hour, or when a reopen was
  // requested.
  if ((name != fCurrentFilename || fOpenedGeneration != LogReopenGeneration()) && filestr != nullptr) {
    std::fclose(filestr);
    filestr = nullptr;
  }
  fCurrentFilename = name;
  if (filestr == nullptr) {
    fOpenedGeneration = LogReopenGeneration();
    // An existing file is opened without truncating and gets no new header; only a newly created
    // file starts with LogFileHeader.
    if (FileExists(name)) {
      filestr = std::fopen(name.c_str(), "r+b");
      if (filestr == nullptr) ReportFailure("Cannot open log file \"" + name + "\"");
    } else {
      std::filesystem::path p(name);
      if (p.has_parent_path()) ForceDirectories(p.parent_path().string());
      filestr = std::fopen(name.c_str(), "w+b");
      if (filestr == nullptr) {
        ReportFailure("Cannot create log file \"" + name + "\"");
      } else {
        std::string header = Utf8ToWin1252(LogFileHeader) + "\r\n";
        std::fwrite(header.data(), 1, header.size(), filestr);
      }
    }
  }
  if (filestr != nullptr) WriteBuffer();
}

void tvlLoggingThread::CloseFile() {
  std::lock_guard fileLock(fFileLock);
  if (filestr != nullptr) {
    std::fclose(filestr);
    filestr = nullptr;
  }
}

void tvlLoggingThread::Execute() {
  using Clock = std::chrono::steady_clock;
  auto lastFlush = Clock::now();
  // If the folder cannot be created, the error is recorded and the thread ends.
  if (!FolderPath.empty() && !DirectoryExists(FolderPath) && !ForceDirectories(FolderPath)) {
    std::lock_guard lock(fCriticalSection);
    fLastError = "Logging Error - the logging folder \"" + FolderPath + "\" could not be created.";
    return;
  }
  while (true) {
    bool stop;
    {
      std::unique_lock lock(fCriticalSection);
      // Waits up to a second, waking early once Terminate sets fTerminated.
      fWake.wait_for(lock, std::chrono::milliseconds(1000), [this] { return fTerminated; });
      stop = fTerminated;
    }
    auto now = Clock::now();
    auto since = std::chrono::duration_cast<std::chrono::seconds>(now - lastFlush).count();
    bool pending;
    {
      std::lock_guard lock(fCriticalSection);
      pending = !fLog.empty();
    }
    // Lines are written once more than WriteSeconds have passed since the last flush, or at once
    // when stopping, so final lines are not lost.
    if (pending && (stop || since > WriteSeconds)) {
      lastFlush = now;
      try {
        FlushLog();
      } catch (const std::exception&) {
        // The lines stay buffered; the next flush tries again.
      }
    } else if (since > RenewRateToSeconds() || since >= 7200) {
      CloseFile();
      lastFlush = now;
    }
    if (stop) return;
  }
}

void tvlLoggingThread::Terminate() {
  {
    std::lock_guard lock(fCriticalSection);
    fTerminated = true;
  }
  // The flag is set under the lock before notifying, so the waiting predicate cannot miss it.
  fWake.notify_all();
}

void tvlLoggingThread::Stop() {
  Terminate();
  // Joining after Terminate lets the worker make its final flush; the destructor then closes the
  // file.
  if (fThread.joinable()) fThread.join();
}

}  // namespace velora
