#include "client/sentstore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "client/journal.h"
#include "client/mailbox.h"
#include "identity/aci.h"
#include "identity/profile.h"
#include "pki/certinfo.h"

namespace fs = std::filesystem;

namespace velora {

namespace {

const char* const kCRLF = "\r\n";

// Function-local statics are built on first use, so the clock and its mutex exist before any
// caller, whatever the order of static initialisation.
std::mutex& ClockMutex() {
  static std::mutex m;
  return m;
}
TClientClock& ClockSlot() {
  static TClientClock clock;
  return clock;
}

// The identifier that names a copy: the canonical form of the message
// identifier (no "urn:uuid:", upper case), so that a peer answering in another
// letter case finds the copy.
std::string CopyId(const std::string& invocationId) {
  // The check comes before normalising, so every path builder below throws for a non-UUID before
  // any folder or file name is formed from it.
  if (!IsStrictUUID(invocationId)) {
    throw std::runtime_error("\"" + invocationId + "\" is not a message identifier");
  }
  return NormaliseSMDMessageID(invocationId);
}

// The value after "name" on the line that starts with it, to the line's end
// (CR or LF); found: whether such a line exists.
std::string HeaderValue(const std::string& text, std::string_view name, bool* found = nullptr) {
  // The scan stops at the first blank line, so the Base64 body is never searched. The returned
  // value is not trimmed: for "message-id: X" and name "message-id:", the result is " X" with its
  // leading space.
  size_t pos = 0;
  const size_t headerEnd = text.find("\r\n\r\n");
  while (pos < text.size() && (headerEnd == std::string::npos || pos <= headerEnd)) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    if (StartsText(line, name)) {
      if (found != nullptr) *found = true;
      return std::string(line.substr(name.size()));
    }
    // Moves on past the next LF. A line ended by a lone CR is joined with the following line for
    // matching purposes.
    pos = text.find('\n', eol);
    if (pos == std::string::npos) break;
    ++pos;
  }
  if (found != nullptr) *found = false;
  return {};
}

// The document name of a copy: the base name between "SMD File (\"" and
// "\")"; empty when missing or not usable as a file name.
std::string StoredDocumentName(const std::string& text) {
  // Example: a line SMD File ("in/report.hl7") yields "report.hl7"; rfind means a name that itself
  // holds "\")" ends at the last occurrence.
  std::string value = HeaderValue(text, "SMD File (\"");
  const size_t end = value.rfind("\")");
  if (end == std::string::npos) return {};
  value.resize(end);
  const size_t slash = value.find_last_of("/\\");
  if (slash != std::string::npos) value.erase(0, slash + 1);
  // A leading dot refuses hidden names as well as "." and "..", so a restored document can never
  // land outside the outbound folder or hide from folder scans.
  if (value.empty() || value[0] == '.') return {};
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  }
  return value;
}

// The stored document, decoded and inflated; throws when damaged.
std::string DecodeBody(std::string_view body) {
  std::string packed;
  if (!Base64Decode(body, packed)) throw std::runtime_error("The stored document is not Base64");
  // Inflation is capped at kMaxStoredDocument, so a small damaged or hostile body cannot grow
  // without limit in memory.
  return ZlibInflate(packed, kMaxStoredDocument);
}

// Everything after the first CR LF CR LF; a copy without a blank line, such as one created by
// StampSentMessage from delivery lines alone, has an empty body.
std::string BodyOf(const std::string& text) {
  const size_t sep = text.find("\r\n\r\n");
  return sep == std::string::npos ? std::string() : text.substr(sep + 4);
}

bool IsDelivered(const std::string& text) { return !Trim(HeaderValue(text, "x-delivered-time: ")).empty(); }

// Renames the copy to "<file>.done" (replacing an earlier finished copy).
void Complete(const std::string& file) {
  std::error_code ec;
  fs::rename(file, file + ".done", ec);
  if (ec) throw std::runtime_error("Cannot finish " + file + ": " + ec.message());
}

// Report matches an empty list, ResendExpired matches "*", and ResendListed matches a list of
// identifiers in CheckExpiredMessages.
enum class TScan { Report, ResendExpired, ResendListed };

// Checks one copy; appends to result what it requeued or reports. Errors
// propagate to the caller, which skips the copy.
void CheckOne(const tlegacyVeloraProfile& profile, const std::string& file, TScan mode, std::string& result) {
  // The lock is taken per copy, and existence is checked again under it, because another thread
  // may have finished or renamed the copy after it was listed.
  TMailboxLock lock(MailboxFolder(profile));
  if (!FileExists(file)) return;
  const std::string text = ReadFileBytes(file);
  // Delivered copies are finished in every mode, including Report, so even a report-only scan
  // renames them.
  if (IsDelivered(text)) {
    Complete(file);
    return;
  }
  const std::string expiry = HeaderValue(text, "x-expiry-time: ");
  const std::string entryId = HeaderValue(text, "message-id:");
  // The expiry is compared as text. An absent "x-expiry-time:" line gives an empty value, which
  // counts as expired.
  const bool expired = IsMessageExpired(expiry);
  if (mode == TScan::Report) {
    if (expired) result += StoredDocumentName(text) + " (" + entryId + ")" + kCRLF;
    return;
  }
  if (mode == TScan::ResendExpired && !expired) return;
  const std::string body = Trim(BodyOf(text));
  // A copy with nothing to restore is finished without requeueing and without an entry in the
  // result.
  if (body.empty()) {
    Complete(file);
    return;
  }
  const std::string name = StoredDocumentName(text);
  if (name.empty()) throw std::runtime_error(file + " names no document");
  const std::string document = DecodeBody(body);
  // The copy is finished only after the document is queued. A decoding or queueing failure throws
  // before Complete, so the copy stays live for a later scan.
  CreateQueueFileUnique(OutboundFolder(profile), name, document);
  result += name + " (" + entryId + ")" + kCRLF;
  Complete(file);
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock and settings

void SetClientClock(TClientClock clock) {
  std::lock_guard<std::mutex> guard(ClockMutex());
  ClockSlot() = std::move(clock);
}

// The mutex is held while the clock function runs. A clock that itself calls ClientNow or
// SetClientClock would lock the same non-recursive mutex twice.
TDateTime ClientNow() {
  std::lock_guard<std::mutex> guard(ClockMutex());
  return ClockSlot() ? ClockSlot()() : Now();
}

std::string VeloraSetting(const std::string& name) {
  // The file is read again on each call, so edits take effect without a restart; a missing file
  // gives empty, and so the caller's default applies.
  const std::string settings = StartDir() + "velora.settings";
  if (!FileExists(settings)) return {};
  try {
    return Trim(ValueFor(ReadAnsiLines(settings), name));
  } catch (const std::exception&) {
    return {};  // an unreadable settings file leaves the defaults in force
  }
}

double VeloraNumberSetting(const std::string& name, double fallback) {
  const std::string text = VeloraSetting(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  // The whole text must parse: "12" gives 12 and "1e3" gives 1000, but "12h" stops at 'h' and
  // "inf" or "nan" fail isfinite, so each of those gives the fallback.
  const double value = std::strtod(text.c_str(), &end);
  return end != nullptr && *end == '\0' && std::isfinite(value) ? value : fallback;
}

double CurrentMessageExpiryTime() {
  const double hours = VeloraNumberSetting("CurrentMessageExpiryTime", kDefaultMessageExpiryHours);
  // Accepted range is above 0 and up to 87840 hours (ten years of 366 days). Out-of-range values
  // are not clamped: "0", "-5" and "100000" all give 200.
  return hours > 0 && hours <= 24.0 * 366 * 10 ? hours : kDefaultMessageExpiryHours;
}

// ---------------------------------------------------------------------------
// Store

std::string GetSentFolderName(const tlegacyVeloraProfile& profile, const std::string& invocationId) {
  std::string folder = MailboxFolder(profile) + "sent/";
  // An empty identifier gives the sent root itself, which the scans iterate. Otherwise the first
  // four characters of the canonical identifier name the bucket, spreading copies over many small
  // folders.
  if (!invocationId.empty()) folder += CopyId(invocationId).substr(0, 4) + "/";
  return folder;
}

std::string SentMessageFile(const tlegacyVeloraProfile& profile, const std::string& invocationId) {
  return GetSentFolderName(profile, invocationId) + CopyId(invocationId) + ".eml";
}

std::string SentMessageText(const std::string& document, const std::string& documentName,
                            const std::string& invocationId, const std::string& expiryTime,
                            const std::string& toLine, const std::string& fromLine) {
  std::string text;
  text += "x-expiry-time: " + expiryTime + kCRLF;
  text += toLine + kCRLF;
  text += fromLine + kCRLF;
  text += "SMD File (\"" + documentName + "\")" + kCRLF;
  text += "message-id: " + invocationId + kCRLF;
  text += std::string("Content-Encoding: deflate") + kCRLF;
  text += std::string("Content-Type: text/plain") + kCRLF;
  // The blank line separates headers from body; HeaderValue and BodyOf both rely on it. The body
  // is written as one line with no final CR LF.
  text += kCRLF;
  // The fastest level: the copy is written for every document sent, on the
  // sending path, and read back rarely; any level inflates the same way.
  text += Base64Encode(ZlibCompress(document, 1));
  return text;
}

void StoreSentMessage(const std::string& documentFile, const std::string& invocationId,
                      const std::string& expiryTime, const tlegacyVeloraProfile& profile,
                      TVeloraClientInformationFile* receiver) {
  // The document is read and the text built before the lock is taken, so the lock covers only the
  // write.
  const std::string document = ReadFileBytes(documentFile);
  std::string mailbox = "Unknown@smd";
  std::string organisation = "Unknown Recipient";
  if (receiver != nullptr) {
    mailbox = receiver->MailboxName();
    organisation = receiver->fullyQualifiedOrganisation();
  }
  // A profile without an ACI object gives an empty own organisation in the From line rather than
  // failing.
  const std::string own = profile.ACI ? profile.ACI->fullyQualifiedOrganisation() : std::string();
  const std::string text =
      SentMessageText(document, fs::path(documentFile).filename().string(), invocationId, expiryTime,
                      "To: <" + mailbox + ">\"" + organisation + "\"",
                      "From: <" + profile.userID + "> \"" + own + "\"");
  const std::string file = SentMessageFile(profile, invocationId);
  TMailboxLock lock(MailboxFolder(profile));
  WriteQueueFile(file, text, 0600);
}

bool IsMessageExpired(const std::string& expiryTime) {
  if (expiryTime.empty()) return true;
  // Text comparison gives the time order only while both sides use the same fixed-width timestamp
  // form. Equality counts as expired.
  return UTCTimestamp(ClientNow()) >= expiryTime;
}

bool StampSentMessage(const tlegacyVeloraProfile& profile, const std::string& invocationId,
                      const std::vector<std::string>& lines, bool createIfMissing) {
  std::string top;
  // Every line is checked before any file is touched, so a bad line writes nothing.
  for (const std::string& line : lines) {
    if (line.find_first_of("\r\n") != std::string::npos) {
      throw std::runtime_error("A delivery line of a sent copy may not hold a line end");
    }
    top += line + kCRLF;
  }
  const std::string file = SentMessageFile(profile, invocationId);
  TMailboxLock lock(MailboxFolder(profile));
  std::string target = file;
  // The live copy wins when both exist. When neither exists, target stays the live path, so a
  // created copy is a live ".eml" holding only the lines.
  if (!FileExists(target) && FileExists(file + ".done")) target = file + ".done";
  std::string text;
  if (FileExists(target)) {
    // The copy is read under the lock, so stamps from two threads both survive: each puts its
    // lines on top of what the other wrote.
    text = ReadFileBytes(target);
  } else if (!createIfMissing) {
    return false;
  }
  WriteQueueFile(target, top + text, 0600);
  return true;
}

std::string CheckExpiredMessages(const tlegacyVeloraProfile& profile, const std::string& list) {
  std::string result;
  const std::string sent = GetSentFolderName(profile, "");
  if (!DirectoryExists(sent)) return result;
  const std::string trimmed = Trim(list);
  // Only an exact "*" after trimming selects the full requeue. Any other non-empty text is read as
  // a list of identifiers.
  if (!trimmed.empty() && trimmed != "*") {
    for (const std::string& raw : SplitLines(list)) {
      const std::string id = Trim(raw);
      if (!IsStrictUUID(id)) continue;
      try {
        // Entries follow list order. A duplicate identifier finds its copy already renamed to
        // ".done" by the first pass, so it adds nothing the second time.
        CheckOne(profile, SentMessageFile(profile, id), TScan::ResendListed, result);
      } catch (const std::exception&) {
        // a damaged copy stays for the operator; the others are still checked
      }
    }
    return result;
  }
  const TScan mode = trimmed.empty() ? TScan::Report : TScan::ResendExpired;
  std::error_code ec;
  std::vector<std::string> buckets;
  // With the error-code overload, an unreadable or missing sent folder ends iteration at once
  // instead of throwing. Hidden entries and plain files at the root are skipped.
  for (const auto& entry : fs::directory_iterator(sent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && name[0] != '.' && entry.is_directory(ec)) buckets.push_back(entry.path().string());
  }
  // Sorting the bucket paths makes the walk, and so the order of result entries, stable from run
  // to run.
  std::sort(buckets.begin(), buckets.end());
  for (const std::string& bucket : buckets) {
    for (const std::string& file : ListQueueFiles(bucket, "*.eml")) {
      try {
        CheckOne(profile, file, mode, result);
      } catch (const std::exception&) {
        // as above
      }
    }
  }
  return result;
}

std::string ResendExpiredMessages(const tlegacyVeloraProfile& profile, const std::string& list) {
  // Only an empty or blank list is turned into "*"; a non-empty list passes through unchanged,
  // including its own line ends.
  return CheckExpiredMessages(profile, Trim(list).empty() ? std::string("*") : list);
}

std::vector<TSentMessageInfo> ListSentMessages(const tlegacyVeloraProfile& profile, bool includeDone) {
  std::vector<TSentMessageInfo> result;
  const std::string sent = GetSentFolderName(profile, "");
  std::error_code ec;
  std::vector<std::string> files;
  // No mailbox lock is taken: the listing reads a snapshot that a concurrent stamp or finish may
  // change right after.
  for (const auto& entry : fs::directory_iterator(sent, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.' || !entry.is_directory(ec)) continue;
    for (const std::string& f : ListQueueFiles(entry.path().string(), "*.eml")) files.push_back(f);
    if (includeDone) {
      for (const std::string& f : ListQueueFiles(entry.path().string(), "*.eml.done")) files.push_back(f);
    }
  }
  for (const std::string& file : files) {
    std::string text;
    try {
      // A copy that cannot be read is left out of the list rather than ending it.
      text = ReadFileBytes(file);
    } catch (const std::exception&) {
      continue;
    }
    TSentMessageInfo info;
    info.file = file;
    info.invocationId = Trim(HeaderValue(text, "message-id:"));
    info.documentName = StoredDocumentName(text);
    info.to = HeaderValue(text, "To: ");
    info.expiryTime = HeaderValue(text, "x-expiry-time: ");
    info.deliveredTime = Trim(HeaderValue(text, "x-delivered-time: "));
    info.deliveredClass = Trim(HeaderValue(text, "x-delivered-class: "));
    // The flag comes from the file name alone; the file's content plays no part in it.
    info.done = file.size() > 5 && file.compare(file.size() - 5, 5, ".done") == 0;
    result.push_back(std::move(info));
  }
  return result;
}

std::string SentMessageDocument(const tlegacyVeloraProfile& profile, const std::string& invocationId) {
  std::string file = SentMessageFile(profile, invocationId);
  // The live copy is preferred; the finished one is the fallback, so a requeued or delivered
  // message can still be restored.
  if (!FileExists(file)) file += ".done";
  if (!FileExists(file)) throw std::runtime_error("No sent copy of message " + invocationId);
  const std::string body = Trim(BodyOf(ReadFileBytes(file)));
  if (body.empty()) throw std::runtime_error("The sent copy of message " + invocationId + " holds no document");
  return DecodeBody(body);
}

}  // namespace velora
