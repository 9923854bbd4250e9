/*
 * Seals outbound documents for a receiver, queues each as an outbox record, posts records over a
 * secure SOAP client with timed retries, and settles each exchange from its reply. EncryptMessage
 * checks the document, the sender's signing certificate and the receiver's record, certificate,
 * endpoint and service category, then seals the payload into a deliver request. It moves the
 * document into a hidden sealing folder and writes the record and a sent copy; LetGoQueued deletes
 * the document and posts the record only after a folder flush succeeds. An outbox record holds
 * four CR LF lines (id, URL, attempt count, next attempt time), an empty line, then the request.
 * TvlSender runs recovery, due records and a batch of new documents in that order, and tracks each
 * posted client as an exchange.
 */
#include "client/sending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/els.h"
#include "client/mailbox.h"
#include "client/sentstore.h"
#include "client/setaside.h"
#include "common/common.h"
#include "common/constants.h"
#include "common/nodemetrics.h"
#include "identity/aci.h"
#include "identity/credentials.h"
#include "identity/profile.h"
#include "payload/filetype.h"
#include "payload/tracking.h"
#include "pki/truststore.h"
#include "soap/payload.h"
#include "soap/templates.h"
#include "soap/validation.h"
#include "xml/textxml.h"

namespace fs = std::filesystem;

namespace velora {

namespace {

// Record lines and log lines both end in this pair; ReadRecordLines and FirstLines split only on
// it, while TextLines also accepts a lone CR or LF.
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view NS_SEALED_MESSAGE = "http://ns.electronichealth.net.au/smd/xsd/SealedMessage/2010";
constexpr std::string_view NS_SMD_SERVICE = "http://ns.electronichealth.net.au/smd/svc/SealedMessageDelivery/2010";
// An identifier root: when the HL7 receiving field contains it, getRecipientFromFile looks for an
// HPI-O component instead of a mail address.
constexpr const char* kHpioRoot = "1.2.36.1.2001.1003.0.";

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// A bare file name has an empty parent, which becomes "." so paths built from it stay relative to
// the working directory; the result goes through IncludeTrailingPathDelimiter so callers append
// names to it directly.
std::string FolderOfFile(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return IncludeTrailingPathDelimiter(parent.empty() ? std::string(".") : parent.string());
}

// Copies only the user id, tracking folder and profile path that the tracking calls take.
TTrackingProfile TrackingProfileOf(const tlegacyVeloraProfile& profile) {
  return TTrackingProfile{profile.userID, profile.Folders.tracking, profile.FilePath};
}

// Tracking never stops the sending steps: a failure is logged.
void Track(std::string& log, const std::function<void()>& write) {
  // Only std::exception is caught; its text goes into the caller's log with a CR LF end, and the
  // caller goes on.
  try {
    write();
  } catch (const std::exception& e) {
    log += std::string("Tracking could not be written: ") + e.what() + std::string(kCRLF);
  }
}

// Lines of a text as a TStringList would load them (CR LF, LF or CR ends).
std::vector<std::string> TextLines(const std::string& text) {
  // Example: "a\r\nb\rc\n" gives {"a","b","c"}; "a\n\nb" keeps the empty middle line as
  // {"a","","b"}; a final line end adds no empty line, and an unterminated last line is kept only
  // when it is not empty.
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// Puts CR LF between lines and none after the last; with TextLines it rewrites any mix of line
// ends as CR LF.
std::string JoinCRLF(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += kCRLF;
    text += lines[i];
  }
  return text;
}

// The mailbox name is joined into a path under the ACI folder, so a slash, backslash, ".." or any
// control character below 0x20 makes getRecipientACI give up instead of building the path.
bool IsUnsafeMailboxName(const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos) return true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// The record's lines; throws when it cannot be read.
std::vector<std::string> ReadRecordLines(const std::string& record, std::string* text = nullptr) {
  // Splits only on CR LF: "a\r\n\r\nR" gives {"a","","R"}, and a trailing CR LF adds no empty
  // element. Past the first four elements come the empty line and the request's own lines, which
  // callers do not use.
  const std::string bytes = ReadFileBytes(record);
  // Handing back the whole bytes lets SendEncryptedMessage cut the request out of the same read it
  // took the lines from.
  if (text != nullptr) *text = bytes;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos <= bytes.size()) {
    const size_t eol = bytes.find(kCRLF, pos);
    if (eol == std::string::npos) {
      if (pos < bytes.size()) lines.push_back(bytes.substr(pos));
      break;
    }
    lines.push_back(bytes.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

// The hidden folder of the outbound folder where a document waits while it is
// queued: ".sealing/<invocation id>/<its own name>".
std::string SealingFolder(const std::string& outboundFolder) { return outboundFolder + ".sealing/"; }

// Takes the document out of its folder into its sealing folder; returns its
// new path. Throws std::runtime_error (the document then stays).
std::string ClaimDocument(const std::string& file, const std::string& invocationId) {
  // Example: "/out/a.pdf" with id X is moved to "/out/.sealing/X/a.pdf". The sealing folder sits
  // inside the document's own folder, so the claim is a rename rather than a copy.
  const std::string folder = SealingFolder(FolderOfFile(file)) + invocationId + "/";
  if (!ForceDirectories(folder)) throw std::runtime_error("cannot create " + folder);
  const std::string claimed = folder + BaseName(file);
  if (::rename(file.c_str(), claimed.c_str()) != 0) {
    // errno is saved first because the rmdir below may change it; the rmdir removes the invocation
    // folder just made and does nothing if it is not empty.
    const int err = errno;
    ::rmdir(folder.c_str());
    throw std::runtime_error(std::strerror(err));
  }
  return claimed;
}

// Puts a claimed document back into folder under its own name (or the first
// free suffixed one) and removes its sealing folder; returns its path.
std::string ReleaseClaim(const std::string& claimed, const std::string& folder) {
  // The rmdir only succeeds on an empty folder, so the invocation folder goes once its only
  // document has left.
  const std::string path = MoveFileUnique(claimed, folder);
  ::rmdir(FolderOfFile(claimed).c_str());
  return path;
}

// Returns -1 for anything but an optional minus sign and digits of at most 9 characters after
// trimming, which keeps stoi within int range: "12" gives 12, "-3" gives -3, "-", "" or "1a" give
// -1. A negative count later makes RetryIntervalMinutes return -1.
int ParseAttempts(const std::string& text) {
  const std::string t = Trim(text);
  if (t.empty() || t.size() > 9) return -1;
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size()) return -1;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
  }
  return std::stoi(t);
}

// Reasons of the refused counter for documents refused before any
// certificate or receiver was looked at.
constexpr const char* kRefusedDocumentSize = "document_size";
// These texts are shared by the refusals that EncryptMessage and DocumentSizeRefusal build and by
// RefusalReason, so the reason matching stays in step with the wording.
constexpr const char* kRefusedEmptyDocument = "empty_document";
constexpr std::string_view kEmptyDocument = ": empty document";
constexpr std::string_view kTooLarge = " is too large to send: ";

// The reason a refused document is counted under, from the start of the
// refusal's text.
const char* RefusalReason(const std::string& text) {
  // The order matters: the size and empty-document tests must run before the general "Document "
  // test further down, which would otherwise take them. Example: "Document x.pdf: no Suitable
  // service category ..." matches neither and is counted under the service-category reason; an
  // unmatched text such as a sealing error goes under the sealing reason.
  if (StartsText(text, "Document ") && text.find(kTooLarge) != std::string::npos) return kRefusedDocumentSize;
  if (StartsText(text, "Document ") && text.size() >= kEmptyDocument.size() &&
      text.compare(text.size() - kEmptyDocument.size(), kEmptyDocument.size(), kEmptyDocument) == 0) {
    return kRefusedEmptyDocument;
  }
  if (StartsText(text, "The sender's")) return kRefusedSenderCertificate;
  if (StartsText(text, "An encryption certificate") || StartsText(text, "The encryption certificate")) {
    return kRefusedReceiverCertificate;
  }
  if (StartsText(text, "Recipient for message") || StartsText(text, "The receiver's")) return kRefusedRecipient;
  if (StartsText(text, "Document ")) return kRefusedServiceCategory;
  return kRefusedSealing;
}

// The first bytes of a queued record: enough for its four lines and the
// deliver request's metadata, which come before the sealed payload.
constexpr size_t kRecordHeadBytes = 64 * 1024;

// Up to `limit` bytes from the start of the file; throws when it cannot be
// read.
std::string ReadHead(const std::string& path, size_t limit) {
  // A file shorter than the limit gives what it has, e.g. a 10 KB record read with a 64 KiB limit
  // gives 10 KB; gcount is clamped at 0 before the resize.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string head(limit, '\0');
  in.read(head.data(), static_cast<std::streamsize>(limit));
  head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

// The first n CR LF lines of a text (fewer when it has fewer).
std::vector<std::string> FirstLines(const std::string& text, size_t n) {
  // Stops after n lines so a head cut off inside the request is not split further; an unterminated
  // tail counts as a line. Example: "id\r\nu\r\n0\r\nt\r\n\r\n<req" with n=4 gives
  // {"id","u","0","t"}.
  std::vector<std::string> lines;
  size_t pos = 0;
  while (lines.size() < n && pos < text.size()) {
    const size_t eol = text.find(kCRLF, pos);
    if (eol == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 2;
  }
  return lines;
}

// Seconds since the epoch of a UTC timestamp "yyyy-mm-ddThh:nn:ss[.fff]Z";
// -1 when the text is not one.
int64_t UtcTimestampSeconds(std::string_view text) {
  // Only the first 19 characters are parsed; the length test of at least 20 leaves room for the
  // "Z" without checking it or any fraction. A text shorter than 20 characters, or with another
  // character where 'T' stands, gives -1.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char t = 0;
  if (text.size() < 20 || std::sscanf(std::string(text.substr(0, 19)).c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &year,
                                      &month, &day, &t, &hour, &minute, &second) != 7 || t != 'T') {
    return -1;
  }
  TDateTime utc = 0;
  // TryEncodeDateTime refuses out-of-range fields such as a month of 13. TDateTime counts days, so
  // the day offset is taken away and days are scaled by 86400 seconds, rounded to the nearest
  // second.
  if (!TryEncodeDateTime(year, month, day, hour, minute, second, 0, utc)) return -1;
  return static_cast<int64_t>(std::llround((utc - 25569.0) * 86400.0));
}

// When the deliver request in the record's head was made (local time), from
// its smsg:creationTime; kNoDate when it has none.
TDateTime RequestCreationTime(const std::string& head) {
  // Matches the first ":creationTime>" in the head, whatever its namespace prefix; a value longer
  // than 64 characters is refused before parsing, and the UTC seconds are turned into local time
  // by UnixToLocal.
  const size_t tag = head.find(":creationTime>");
  if (tag == std::string::npos) return kNoDate;
  const size_t start = tag + std::strlen(":creationTime>");
  const size_t end = head.find('<', start);
  if (end == std::string::npos || end - start > 64) return kNoDate;
  const int64_t seconds = UtcTimestampSeconds(Trim(std::string_view(head).substr(start, end - start)));
  return seconds < 0 ? kNoDate : UnixToLocal(seconds);
}

// The name a receiver's record is known by: its file name without ".aci".
std::string RecipientName(const TVeloraClientInformationFile& aci) {
  const std::string stem = fs::path(aci.Filename).stem().string();
  return stem.empty() ? std::string("(unnamed)") : stem;
}

// The service categories the receiver's record lists, ", "-separated;
// "none" when it lists none.
std::string ListedCategories(const TVeloraClientInformationFile& aci) {
  // Example: lines "ServiceCategory=A" and "ServiceCategory2= B" give "A, B"; lines without '='
  // and empty values are skipped.
  std::string listed;
  for (const std::string& line : aci.Lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !StartsText(line, "ServiceCategory")) continue;
    const std::string value = Trim(line.substr(eq + 1));
    if (value.empty()) continue;
    listed += (listed.empty() ? "" : ", ") + value;
  }
  return listed.empty() ? std::string("none") : listed;
}

// Why a receiver's record does not take a category, and the command that
// adds it.
std::string NotAccepted(const TVeloraClientInformationFile& aci, const std::string& category) {
  // This text ends up inside the GetServiceCategory error that EncryptMessage puts into the
  // refusal, so the user sees the record's categories and the command to add one.
  return "recipient " + RecipientName(aci) + " does not accept category " + category + " (its record lists: " +
         ListedCategories(aci) + "; `velora recipient add --category " + category + "` adds it)";
}

std::string HttpStatusText(int status) {
  // Only the listed 4xx codes get a phrase: 404 gives "404 Not Found", while 418 or 500 give just
  // "418" or "500".
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {400, "Bad Request"},       {401, "Unauthorized"},
      {403, "Forbidden"},         {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {410, "Gone"},              {411, "Length Required"},
      {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {431, "Request Header Fields Too Large"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return std::to_string(status) + " " + phrase;
  }
  return std::to_string(status);
}

// True for an HTTP status that a later attempt would meet again: a client
// error, except 408 (timeout) and 429 (too many requests).
bool PermanentHttpStatus(int status) { return status >= 400 && status <= 499 && status != 408 && status != 429; }

// The line of an attempt that did not deliver the message of the record:
// message id, URL, attempt n of N, the error and the next attempt time.
std::string RetryLine(const std::string& record, const std::string& url, const std::string& error) {
  // Reads only the record's head. When the record is gone the id falls back to the file stem and
  // the attempt count shows "?". SendEncryptedMessage raised the count and moved the next time
  // before posting, so the line names the attempt just made and when the next one is due.
  std::vector<std::string> lines;
  try {
    lines = FirstLines(ReadHead(record, kRecordHeadBytes), 4);
  } catch (const std::exception&) {
    // the record is gone; the line still names what is known
  }
  const std::string id = !lines.empty() ? lines[0] : fs::path(record).stem().string();
  const int attempts = lines.size() > 2 ? ParseAttempts(lines[2]) : -1;
  const TDateTime next = lines.size() > 3 ? RecordTextToDateTime(lines[3]) : kNoDate;
  std::string line = "Message " + id + " to " + url + ": attempt " +
                     (attempts < 0 ? std::string("?") : std::to_string(attempts)) + " of " +
                     std::to_string(kMaxDeliverAttempts) + " failed: " + error;
  // At or past kMaxDeliverAttempts no next time is shown, because the following run finds the
  // retries used up.
  if (attempts >= kMaxDeliverAttempts) {
    line += "; no attempts left: it expires at the next run";
  } else if (next != kNoDate) {
    line += "; next attempt at " + FormatDateTime("yyyy-mm-dd hh:nn:ss", next);
  }
  return line;
}

// The document of a message, from its sent copy, written into the
// undeliverable folder; the copy is finished. Returns the document's new
// path, or a text in brackets saying why it stays in the sent store.
std::string ReturnToUndeliverable(const tlegacyVeloraProfile& profile, const std::string& invocationId) {
  // The document name is cut from the sent copy's head between `SMD File ("` and `")`, and
  // filename() drops any folders in it. An empty, hidden or control-character name falls back to
  // the invocation id without its urn:uuid part plus ".dat". After writing, the copy is renamed
  // with ".done" while the mailbox lock is held. Any exception becomes a bracketed text, which
  // RefuseDeliverByHttpStatus recognises by its leading '('.
  try {
    const std::string copy = SentMessageFile(profile, invocationId);
    if (!FileExists(copy)) return "(no waiting sent copy)";
    std::string name = fs::path(lop(ReadHead(copy, kRecordHeadBytes), "SMD File (\"", "\")")).filename().string();
    const bool control =
        std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    if (name.empty() || name[0] == '.' || control) name = StripUrnUuid(invocationId) + ".dat";
    const std::string path = CreateQueueFileUnique(OutboundFolder(profile) + "undeliverable/", name,
                                                   SentMessageDocument(profile, invocationId));
    TMailboxLock lock(MailboxFolder(profile));
    std::error_code ec;
    if (FileExists(copy)) fs::rename(copy, copy + ".done", ec);
    return path;
  } catch (const std::exception& e) {
    return std::string("(") + e.what() + ")";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Document size

int MaxDocumentMB() {
  // Settings outside 1 to 1024 fall back to the default, and fractions are cut off: 2.7 gives 2.
  const double mb = VeloraNumberSetting("MaxDocumentMB", kDefaultMaxDocumentMB);
  return mb >= 1 && mb <= 1024 ? static_cast<int>(mb) : kDefaultMaxDocumentMB;
}

// Shifting by 20 turns MiB into bytes: 10 gives 10485760.
std::uint64_t MaxDocumentBytes() { return static_cast<std::uint64_t>(MaxDocumentMB()) << 20; }

std::string DocumentSizeRefusal(const std::string& file, std::uint64_t size) {
  char mb[32];
  // The size is shown in MiB with one decimal: 15728640 bytes gives "15.0".
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / (1 << 20));
  return "Document " + file + std::string(kTooLarge) + std::to_string(size) + " bytes (" + mb +
         " MB); the limit is " + std::to_string(MaxDocumentBytes()) + " bytes (MaxDocumentMB=" +
         std::to_string(MaxDocumentMB()) + " in velora.settings)";
}

// ---------------------------------------------------------------------------
// Folders

std::string getOutboxFolderName(const tlegacyVeloraProfile& profile) { return MailboxFolder(profile) + "outbox/"; }

// Outbox records live here as "<invocation id>.xml"; ListOutbox, RunOnce and
// RecoverInterruptedSealing all look in this folder.
std::string OutboxQueueFolder(const tlegacyVeloraProfile& profile) {
  return getOutboxFolderName(profile) + "unprocessed/";
}

// The SOAP client writes one log file per post into this folder, named by a fresh unique
// identifier.
std::string ClientLogFolder() { return defaultLogFolder() + "VELORA_CLIENT/"; }

// ---------------------------------------------------------------------------
// Receiver

std::string getRecipientFromFile(const std::string& file) {
  // Only HL7 files are read; line ends are first rewritten as CR LF. Prefixing "\r" lets an MSH
  // segment at the very start of the text match, and the segment runs to the next CR. An
  // unreadable file gives an empty result.
  if (FileType(file) != vlftHL7) return {};
  std::string text;
  try {
    text = JoinCRLF(TextLines(ReadFileBytes(file)));
  } catch (const std::exception&) {
    return {};
  }
  std::string segment = lop("\r" + text, "\rMSH|", "\r");
  if (segment.empty()) segment = lop("\n" + text, "\nMSH|", "\r");
  if (segment.empty()) return {};
  // field(...,6) is taken from the segment with "MSH|" put back, and its components are split at
  // both '~' and '^'.
  const std::string receiving = field("MSH|" + segment, '|', 6);
  std::vector<std::string> components;
  std::string current;
  for (char c : receiving) {
    if (c == '~' || c == '^') {
      components.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  components.push_back(current);
  if (ContainsText(receiving, kHpioRoot)) {
    for (const std::string& c : components) {
      if (c.size() == 16 && c.find("800362") != std::string::npos) return c;
    }
    return {};
  }
  for (const std::string& c : components) {
    if (c.find('@') != std::string::npos && c.find('.') != std::string::npos && c[0] != '@') return c;
  }
  return {};
}

std::unique_ptr<TVeloraClientInformationFile> getRecipientACI(const std::string& file,
                                                              const tlegacyVeloraProfile& profile) {
  // The mailbox comes from the file name before its first '_' ("abc_report.hl7" gives "abc"), else
  // from the HL7 receiving field. The lookup order is the exact "<mailbox>.aci", then "<stem>@<own
  // domain>.aci" and "<stem>.aci", where stem is what leftofchars takes before '@', then a prefix
  // scan of every .aci file.
  const std::string base = BaseName(file);
  std::string mailbox;
  if (const size_t underscore = base.find('_'); underscore != std::string::npos) mailbox = base.substr(0, underscore);
  if (mailbox.empty()) mailbox = getRecipientFromFile(file);
  if (mailbox.empty() || IsUnsafeMailboxName(mailbox) || !profile.ACI) return nullptr;

  const std::string aciFolder = FolderOfFile(profile.ACI->Filename);
  std::string found;
  if (FileExists(aciFolder + mailbox + ".aci")) {
    found = aciFolder + mailbox + ".aci";
  } else {
    const std::string stem = leftofchars(mailbox, "@");
    for (const std::string& candidate : {stem + "@" + profile.DomainName() + ".aci", stem + ".aci"}) {
      if (!stem.empty() && FileExists(aciFolder + candidate)) {
        found = aciFolder + candidate;
        break;
      }
    }
    if (found.empty() && !stem.empty()) {
      std::vector<std::string> matches;
      for (const std::string& path : ListQueueFiles(aciFolder, "*.aci")) {
        const std::string name = BaseName(path);
        if (name.compare(0, stem.size(), stem) == 0) matches.push_back(path);
      }
      // The prefix scan with stem "abc" matches both "abc.aci" and "abcd.aci"; two or more matches
      // throw TAmbiguousRecipient instead of picking one, and none gives nullptr.
      if (matches.size() > 1) {
        throw TAmbiguousRecipient("Recipient for message " + file + " is ambiguous: " +
                                  std::to_string(matches.size()) + " ACI records match " + stem);
      }
      if (matches.size() == 1) found = matches[0];
    }
  }
  if (found.empty()) return nullptr;
  // The receiver's record is opened read-only with the sender's folder setting before Load, so its
  // values and certificates resolve relative to the same folder.
  auto aci = std::make_unique<TVeloraClientInformationFile>(nullptr, found);
  aci->VeloraFolder = profile.ACI->VeloraFolder;
  aci->ReadOnly = true;
  aci->Load();
  return aci;
}

// A name prefix before '_' decides alone: when it is not HPI-O text the result is empty and the
// HL7 content is not consulted.
std::string RecipientHPIOOfFile(const std::string& file) {
  const std::string base = BaseName(file);
  const size_t underscore = base.find('_');
  if (underscore != std::string::npos) {
    const std::string stem = base.substr(0, underscore);
    return IsHpioText(stem) ? stem : std::string();
  }
  const std::string named = getRecipientFromFile(file);
  return IsHpioText(named) ? named : std::string();
}

// Builds the candidate list handed to ResolveRecipientByHPIO: the type's own category or, for HL7,
// every category whose line names the message's descriptor, in file order and without duplicates.
// The catch-all category is always appended last, so an unknown type or an unreadable HL7 file
// still gives a one-element list.
std::vector<std::string> DocumentServiceCategories(const std::string& file) {
  std::vector<std::string> categories;
  switch (FileType(file)) {
    case vlftMSExcel:
      categories.push_back(kXlsServiceCategory);
      break;
    case vlftPDF:
      categories.push_back(kPdfServiceCategory);
      break;
    case vlftXML:
    case vlftCDA:
      categories.push_back(kCdaServiceCategory);
      break;
    case vlftHL7: {
      std::string descriptor;
      try {
        descriptor = HL7Version(ReadFileBytes(file));
      } catch (const std::exception&) {
      }
      if (!ContainsText(descriptor, "HL7")) break;
      for (const std::string& line : CURRENT_SERVICE_CATEGORIES()) {
        const size_t pos = line.find(descriptor);
        if (pos == std::string::npos) continue;
        const std::string candidate = field(line, ',', 1);
        // The same filter as GetServiceCategory, so the categories asked of the ELS match those
        // the receiver is later checked for.
        if (pos + 1 + descriptor.size() < candidate.size()) continue;
        if (std::find(categories.begin(), categories.end(), candidate) == categories.end()) {
          categories.push_back(candidate);
        }
      }
      break;
    }
    default:
      break;
  }
  categories.push_back(kAnyServiceCategory);
  return categories;
}

// Returns either a category or a text containing "ERROR", which EncryptMessage tests with
// ContainsText. fallback takes the test category when the receiver's encryption certificate is a
// test one, before even checking the catch-all. Example: a PDF for a receiver without the PDF
// category but with the catch-all gets the catch-all.
std::string GetServiceCategory(const TVeloraClientInformationFile& aci, const std::string& file) {
  // For types with a category of their own (candidate), else the catch-all.
  auto fallback = [&](const char* candidate) -> std::string {
    if (aci.Credentials.EncryptionCertificate().IsTestCertificate) return kTestServiceCategory;
    if (aci.SupportsCategory(kAnyServiceCategory) == tscsSupported) return kAnyServiceCategory;
    return "ERROR: Unsupported Document Type: " +
           NotAccepted(aci, candidate != nullptr ? candidate : kAnyServiceCategory);
  };
  auto candidateOr = [&](const char* candidate) -> std::string {
    return aci.SupportsCategory(candidate) == tscsSupported ? std::string(candidate) : fallback(candidate);
  };
  switch (FileType(file)) {
    case vlftMSExcel:
      return candidateOr(kXlsServiceCategory);
    case vlftPDF:
      return candidateOr(kPdfServiceCategory);
    case vlftXML:
    case vlftCDA:
      return candidateOr(kCdaServiceCategory);
    case vlftHL7:
      break;
    default:
      return fallback(nullptr);
  }
  std::string text;
  try {
    text = ReadFileBytes(file);
  } catch (const std::exception& e) {
    return std::string("ERROR: NON-COMPLIANT HL7: ") + e.what();
  }
  // Lines are tried in file order and the first category the receiver supports wins; when none is
  // supported the error names the first candidate found, and when no line names the descriptor it
  // asks for a line in service.categories.txt.
  const std::string descriptor = HL7Version(text);
  if (!ContainsText(descriptor, "HL7")) {
    return "ERROR: NON-COMPLIANT HL7: no MSH segment ended by a carriage return";
  }
  // The first line whose category names the key; the first of them that the
  // receiver supports is taken.
  std::string listed;
  for (const std::string& line : CURRENT_SERVICE_CATEGORIES()) {
    const size_t pos = line.find(descriptor);
    if (pos == std::string::npos) continue;
    const std::string candidate = field(line, ',', 1);
    if (pos + 1 + descriptor.size() < candidate.size()) continue;
    if (aci.SupportsCategory(candidate) == tscsSupported) return candidate;
    if (listed.empty()) listed = candidate;
  }
  if (listed.empty()) {
    return "ERROR: UNSUPPORTED HL7 Format: no service category for HL7 key " + descriptor +
           " (add a line to service.categories.txt)";
  }
  return "ERROR: UNSUPPORTED HL7 Format: " + NotAccepted(aci, listed);
}

// ---------------------------------------------------------------------------
// EncryptMessage

std::string EncryptMessage(const std::string& file, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                           const TSOAPMessageInterface& templates, const TSendHooks& hooks) {
  // The queuing runs inside a TFolderSyncGroup whose Flush must return 0. The group's scope closes
  // before LetGoQueued runs, so no document is deleted and no record posted until the flush
  // outcome is known.
  std::vector<TQueuedDocument> queued;
  std::string log;
  bool flushed = false;
  {
    TFolderSyncGroup group;
    log = EncryptMessage(file, profile, trust, templates, queued);
    flushed = group.Flush() == 0;
  }
  for (const TQueuedDocument& q : queued) log += LetGoQueued(q, flushed, profile, trust, templates, hooks);
  return log;
}

std::string LetGoQueued(const TQueuedDocument& queued, bool flushed, tlegacyVeloraProfile& profile,
                        TvlTrustStore* trust, const TSOAPMessageInterface& templates, const TSendHooks& hooks) {
  std::string log;
  auto logLine = [&log](const std::string& line) { log += line + std::string(kCRLF); };
  const std::string folder = FolderOfFile(queued.file);
  if (!flushed || (::unlink(queued.claimed.c_str()) != 0 && errno != ENOENT)) {
    // Keeping the record would send the document twice.
    const std::string reason = flushed ? std::strerror(errno) : "its folders could not be flushed";
    ::unlink(queued.record.c_str());
    ::unlink(queued.copy.c_str());
    try {
      ReleaseClaim(queued.claimed, folder);
    } catch (const std::exception& e) {
      logLine("Document " + queued.claimed + " could not be put back into " + folder + ": " + e.what());
    }
    logLine("Message " + queued.file + " could not be queued for transmission: " + reason);
    return log;
  }
  ::rmdir(FolderOfFile(queued.claimed).c_str());
  log += SendEncryptedMessage(queued.record, profile, trust, templates, hooks);
  logLine("Sending " + queued.file + " as Message # " + queued.invocationId + " to " + queued.url);
  return log;
}

std::string EncryptMessage(const std::string& file, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                           const TSOAPMessageInterface& templates, std::vector<TQueuedDocument>& queued) {
  // Profile-level faults throw rather than refuse the document, so RunOnce logs them and adds the
  // file to skipped_.
  const std::string profileName = profile.ProfileName().empty() ? std::string("default") : profile.ProfileName();
  if (profile.SenderTransportURL().empty()) {
    throw std::runtime_error("No Transport Delivery Response Endpoint configured in profile " + profileName);
  }
  const std::string ownOrganisation = profile.ACI->fullyQualifiedOrganisation();
  if (ownOrganisation.empty()) throw std::runtime_error("No Organisation configured for profile " + profileName);

  std::string log;
  auto logLine = [&log](const std::string& line) { log += line + std::string(kCRLF); };

  ForceDirectories(ClientLogFolder());
  // The undeliverable folder is a subfolder of the document's own outbound folder.
  const std::string undeliverableFolder = FolderOfFile(file) + "undeliverable/";
  std::string invocationId;
  std::string receiverIdentity;
  // After a put-back the document may carry a suffixed name, so the undeliverable lambda moves
  // whatever path source holds.
  std::string source = file;  // where the document is (another name after a put-back)
  // Each refusal records undeliverable tracking, logs the reason, counts it under RefusalReason,
  // then moves the document with a set-aside note; it returns the log so callers write `return
  // undeliverable(...)`.
  auto undeliverable = [&](const std::string& reason) {
    Track(log, [&] {
      CreateTracking(vltUndeliverable, TrackingProfileOf(profile), invocationId, source, receiverIdentity);
    });
    logLine(reason);
    CountNodeEvent(kMetricRefused, profile.ProfileName(), "reason", RefusalReason(reason));
    try {
      NoteSetAside(MoveFileUnique(source, undeliverableFolder), reason);
    } catch (const std::exception&) {
      logLine("File " + source + "cannot be removed from the outbound queue!");
    }
    return log;
  };

  // The document: no larger than a receiver like this node opens (checked
  // before it is read whole), and not empty.
  struct stat st {};
  // The size is checked by stat before the whole file is read into memory, and only for regular
  // files; when stat fails, the read below decides.
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) > MaxDocumentBytes()) {
    return undeliverable(DocumentSizeRefusal(file, static_cast<std::uint64_t>(st.st_size)));
  }
  std::string document;
  // A read failure leaves the document in place with no refusal counted; RunOnce then finds it
  // still present and skips it.
  try {
    document = ReadFileBytes(file);
  } catch (const std::exception&) {
    logLine("File " + file + " cannot be loaded.");
    return log;
  }
  // Checked again on the bytes actually read, as the file may have changed since the stat.
  if (document.size() > MaxDocumentBytes()) return undeliverable(DocumentSizeRefusal(file, document.size()));
  if (document.empty()) return undeliverable("Document " + file + std::string(kEmptyDocument));

  // The sender's own signing certificate.
  uvlCredentials& own = profile.ACI->Credentials;
  TvlCredential& signing = own.SigningCertificate();
  // The signing credential must be loaded with a certificate; SetCertificateCredentials is called
  // before its Validity is compared with cvalOK.
  if (!signing.isLoaded || signing.Certificate() == nullptr) {
    return undeliverable("The Sender's Signing Certificate could not be found.");
  }
  SetCertificateCredentials(signing);
  if (!(signing.Validity == tvlCertificateValidityStatus{cvalOK})) {
    return undeliverable("The sender's  certificate is not valid - " + signing.ValidityText());
  }

  // The receiver: by HPI-O (a record naming it, else the ELS), else by the
  // mailbox search.
  std::unique_ptr<TVeloraClientInformationFile> receiver;
  // The ELS lookup is verified against the passed trust store, or the sender's own when none is
  // passed.
  TvlTrustStore* elsTrust = trust != nullptr ? trust : own.TrustCertPointer;
  // The HPI-O route runs only when there is an HPI-O and a trust store. A Wait state leaves the
  // document where it is with no refusal; a Found record that fails to load drops through to the
  // mailbox search below.
  if (const std::string hpio = RecipientHPIOOfFile(file); !hpio.empty() && elsTrust != nullptr) {
    const TElsResolved resolved = ResolveRecipientByHPIO(hpio, DocumentServiceCategories(file), profile, *elsTrust);
    for (const std::string& line : resolved.log) logLine(line);
    if (resolved.state == TElsResolution::Wait) {
      logLine("Document " + file + " waits for its recipient: " + resolved.reason);
      return log;
    }
    if (resolved.state == TElsResolution::Undeliverable) {
      return undeliverable("Recipient for message " + file + " cannot be located: " + resolved.reason);
    }
    if (resolved.state == TElsResolution::Found) {
      try {
        receiver = std::make_unique<TVeloraClientInformationFile>(nullptr, resolved.record);
        receiver->VeloraFolder = profile.ACI->VeloraFolder;
        receiver->ReadOnly = true;
        receiver->Load();
      } catch (const std::exception&) {
        receiver.reset();
      }
    }
  }
  try {
    // Errors from getRecipientACI other than ambiguity count as no receiver found.
    if (!receiver) receiver = getRecipientACI(file, profile);
  } catch (const TAmbiguousRecipient&) {
    return undeliverable("Recipient for message " + file + " cannot be located: ambiguous recipient");
  } catch (const std::exception&) {
    receiver.reset();
  }
  if (!receiver) return undeliverable("Recipient for message " + file + " cannot be located");
  // A provisional identity for tracking any refusal before the encryption certificate is read: the
  // record's ORG.HPIO, else its mailbox name; it is replaced by Identity() once the certificate is
  // loaded.
  receiverIdentity = receiver->Values("ORG.HPIO");
  if (receiverIdentity.empty()) receiverIdentity = receiver->MailboxName();
  receiver->LoadPublicCertificates();
  const std::string receiverOrganisation = receiver->fullyQualifiedOrganisation();
  const std::string receiverName = receiverOrganisation.empty() ? receiver->MailboxName() : receiverOrganisation;
  TvlCredential& encryption = receiver->Credentials.EncryptionCertificate();
  if (!encryption.isLoaded || encryption.Certificate() == nullptr) {
    return undeliverable("An encryption certificate for " + receiverName + " could not be found");
  }
  SetCertificateCredentials(encryption);
  receiverIdentity = receiver->Identity();
  if (!(encryption.Validity == tvlCertificateValidityStatus{cvalOK})) {
    return undeliverable("The encryption certificate for " + receiverName + " is not valid - " +
                         encryption.ValidityText());
  }
  // The receiver's organisation fills the receiverOrganisation tag of the request, and is checked
  // only after both certificate checks.
  if (receiverOrganisation.empty()) {
    return undeliverable("The receiver's Fully Qualified Organisation name could not be determined for file " + file);
  }
  const std::string url = receiver->Values("URL");
  if (url.empty()) return undeliverable("The receiver's Delivery Endpoint could not be located for message " + file);

  const std::string category = GetServiceCategory(*receiver, file);
  if (ContainsText(category, "ERROR")) {
    return undeliverable("Document " + file + ": no Suitable service category for recipient. " + category);
  }

  // Seal.
  std::string sealed;
  // Only TvlSealingError becomes a refusal; any other exception leaves EncryptMessage and reaches
  // the caller.
  try {
    std::istringstream in(document);
    sealed = getEncryptedPayloadMessage(in, own, receiver->Credentials);
  } catch (const TvlSealingError& e) {
    return undeliverable(e.what());
  }

  // Build the deliver request.
  const TDateTime now = ClientNow();
  // The invocation id exists only from here, so refusals before this point track with an empty id.
  invocationId = getUniqueIdentifier();
  // CurrentMessageExpiryTime is divided by 24 before being added to the TDateTime day count: 48
  // gives now plus 2 days.
  const std::string expiry = UTCTimestamp(now + CurrentMessageExpiryTime() / 24.0);
  const std::string p = templates.TagTextfor(NS_SEALED_MESSAGE, "smsg", "");
  const std::vector<std::string> tags = {
      p + "creationTime=" + UTCTimestamp(now),
      p + "expiryTime=" + expiry,
      p + "invocationId=" + invocationId,
      p + "receiverOrganisation=" + receiverOrganisation,
      p + "senderOrganisation=" + ownOrganisation,
      p + "serviceCategory=" + category,
      p + "serviceInterface=http://ns.electronichealth.net.au/smd/intf/SealedMessageDelivery/TLS/2010",
      p + "sendIntermediateResponses=false",
      "els:target=" + ownOrganisation,
      "els:serviceCategory=http://ns.electronichealth.net.au/smd/sc/TransportResponseDelivery/2010",
      "els:serviceInterface=http://ns.electronichealth.net.au/smd/intf/TransportResponseDelivery/TLS/2010",
      "els:serviceEndpoint=" + profile.SenderTransportURL(),
      "els:serviceProvider=" + ownOrganisation,
      "wsa:To=" + url,
  };
  // The request is built from the tags with its encrypted-payload node holding the "--ENCRYPTED
  // PAYLOAD--" placeholder, which Replacenode then swaps for the sealed payload.
  std::string request = templates.ConstructMessage("0101", tags, {}, nullptr, smctFinal);
  // The payload goes in as an element: no XML declaration in the middle of the request.
  std::string payload = RemoveXMLDefNodeStrict(sealed);
  // A declaration still at the start after the first strip is cut off after its "?>" and stripped
  // again.
  if (payload.rfind("<?xml", 0) == 0) payload = RemoveXMLDefNodeStrict(rightofchars(payload, "?>"));
  request = Replacenode(request, "ep:encryptedPayload", payload);
  // A placeholder left in the request means the replacement did not take place.
  if (request.find("--ENCRYPTED PAYLOAD--") != std::string::npos || sealed.empty()) {
    return undeliverable("Message " + file + " could not be queued for transmission");
  }

  // Queue it. The document first moves into its sealing folder, so that a
  // stop or crash before it is gone for good neither loses it nor queues it
  // twice (RecoverInterruptedSealing finishes or undoes the queuing).
  std::string claimed;
  try {
    // A failed claim leaves the document in its folder with no refusal counted, and RunOnce then
    // finds it still present.
    claimed = ClaimDocument(file, invocationId);
  } catch (const std::exception& e) {
    logLine("Message " + file + " could not be queued for transmission: " + e.what());
    return log;
  }
  // The put-back updates source, so a later undeliverable move takes the document under its
  // possibly suffixed name.
  auto putBack = [&] {
    try {
      source = ReleaseClaim(claimed, FolderOfFile(file));
    } catch (const std::exception& e) {
      logLine("Document " + claimed + " could not be put back into " + FolderOfFile(file) + ": " + e.what());
    }
  };
  // The record starts with attempt count "0" and next time now; SendEncryptedMessage posts any
  // count-0 record regardless of its time.
  const std::string record = OutboxQueueFolder(profile) + invocationId + ".xml";
  const std::string recordText = invocationId + std::string(kCRLF) + url + std::string(kCRLF) + "0" +
                                 std::string(kCRLF) + DateTimeToRecordText(now) + std::string(kCRLF) +
                                 std::string(kCRLF) + request;
  try {
    // Written with mode 0600, like every rewrite of the record in SendEncryptedMessage.
    WriteQueueFile(record, recordText, 0600);
  } catch (const std::exception&) {
    putBack();
    return undeliverable("Message " + file + " could not be queued for transmission");
  }
  std::string copy;
  try {
    copy = SentMessageFile(profile, invocationId);
    // The sent copy is stored from the claimed path. When that fails the record is deleted first
    // and the document put back, logged without a refusal.
    StoreSentMessage(claimed, invocationId, expiry, profile, receiver.get());
  } catch (const std::exception& e) {
    ::unlink(record.c_str());
    putBack();
    logLine("Message " + file + " could not be queued for transmission: " + e.what());
    return log;
  }
  Track(log, [&] {
    CreateTracking(vltQueued, TrackingProfileOf(profile), invocationId, claimed, receiverIdentity);
  });
  // The document goes, and its record is posted, once what was written for
  // it is on disk.
  queued.push_back({file, claimed, record, copy, url, invocationId});
  return log;
}

// ---------------------------------------------------------------------------
// Interrupted queuing

std::string RecoverInterruptedSealing(const tlegacyVeloraProfile& profile) {
  // Each UUID-named folder under .sealing is one interrupted queuing; symlinks and other entries
  // are skipped. A record and copy that both exist mean only the document's deletion was left to
  // do. Otherwise any half-written record and copy are deleted and the documents return to the
  // outbound folder under unique names. The rmdir only removes emptied folders, so one whose
  // document could not move back, or whose copy path threw, stays for the next run.
  std::string log;
  const std::string outbound = OutboundFolder(profile);
  const std::string sealing = SealingFolder(outbound);
  std::error_code ec;
  if (!fs::is_directory(sealing, ec)) return log;
  for (const auto& entry : fs::directory_iterator(sealing, ec)) {
    const std::string id = entry.path().filename().string();
    if (!entry.is_directory(ec) || entry.is_symlink(ec) || !IsStrictUUID(id)) continue;
    const std::string folder = IncludeTrailingPathDelimiter(entry.path().string());
    const std::vector<std::string> documents = ListQueueFiles(folder);
    const std::string record = OutboxQueueFolder(profile) + id + ".xml";
    std::string copy;
    try {
      copy = SentMessageFile(profile, id);
    } catch (const std::exception&) {
      continue;
    }
    if (FileExists(record) && FileExists(copy)) {
      // Queued in full: only the document's removal was left to do.
      for (const std::string& document : documents) ::unlink(document.c_str());
      if (!documents.empty()) {
        log += "Message " + id + " was queued before an interruption; its document is removed" + std::string(kCRLF);
      }
    } else if (!documents.empty()) {
      // Not queued in full: undone, and the document is sealed again.
      ::unlink(record.c_str());
      ::unlink(copy.c_str());
      for (const std::string& document : documents) {
        try {
          const std::string back = MoveFileUnique(document, outbound);
          log += "Document " + back + " returns to the outbound folder: its queuing as message " + id +
                 " was interrupted" + std::string(kCRLF);
        } catch (const std::exception& e) {
          log += "Document " + document + " could not return to the outbound folder: " + e.what() +
                 std::string(kCRLF);
        }
      }
    }
    ::rmdir(folder.c_str());
  }
  return log;
}

// ---------------------------------------------------------------------------
// SendEncryptedMessage

int RetryIntervalMinutes(int n) {
  // n is the number of posts already made: 0 to 4 wait 1 minute, 5 to 9 wait 5, 10 to 14 wait 10,
  // 15 to 19 wait 30, and 20 to 25 wait 60. A negative count or one above 25 gives -1, which
  // SendEncryptedMessage treats as expired. Example: n = 7 schedules the next attempt 5 minutes
  // after this post.
  if (n < 0 || n > 25) return -1;
  if (n <= 4) return 1;
  if (n <= 9) return 5;
  if (n <= 14) return 10;
  if (n <= 19) return 30;
  return 60;
}

std::string SendEncryptedMessage(const std::string& record, tlegacyVeloraProfile& profile, TvlTrustStore* trust,
                                 const TSOAPMessageInterface& /*templates*/, const TSendHooks& hooks,
                                 bool* posted) {
  // posted becomes true only after PostMessage returns without throwing; RunOnce reads it together
  // with whether the record still exists.
  if (posted != nullptr) *posted = false;
  std::string log;
  auto logLine = [&log](const std::string& line) { log += line + std::string(kCRLF); };
  std::string text;
  std::vector<std::string> lines;
  try {
    lines = ReadRecordLines(record, &text);
  } catch (const std::exception&) {
    logLine("Unable to Open Encrypted message in outbound queue " + record);
    return log;
  }
  // A record with fewer than four lines is deleted; RunOnce sees it unposted and gone and counts a
  // failure.
  if (lines.size() < 4) {
    ::unlink(record.c_str());
    logLine("Discarded the damaged outbox record " + record);
    return log;
  }
  const int n = ParseAttempts(lines[2]);
  const int interval = RetryIntervalMinutes(n);
  // Expiry deletes the record and counts it refused, with undeliverable tracking under the id from
  // the first line.
  if (interval < 0) {
    logLine("Retry Period for an Encrypted Message has expired");
    CountNodeEvent(kMetricRefused, profile.ProfileName(), "reason", kRefusedRetriesExpired);
    Track(log, [&] { CreateTracking(vltUndeliverable, TrackingProfileOf(profile), lines[0]); });
    ::unlink(record.c_str());
    return log;
  }
  const TDateTime now = ClientNow();
  // An unreadable time line makes the record due at once.
  TDateTime next = RecordTextToDateTime(lines[3]);
  if (next == kNoDate) next = now;
  // The first post always goes; later ones wait for their time unless postNow is set. A record
  // turned away here or by admit keeps its attempt count.
  if (n > 0 && now < next && !hooks.postNow) return log;  // not due yet
  if (hooks.admit && !hooks.admit(lines[1])) return log;  // its peer has no slot free

  // The request follows the four lines and the empty line.
  size_t pos = 0;
  // After four CR LFs pos should sit on the empty line's CR LF; if it does not, the first blank
  // line is searched instead. Trace: "id\r\nu\r\n0\r\nt\r\n\r\nR" leaves pos at the fifth CR LF,
  // pos -= 2 points at "\r\n\r\n", and substr(pos + 4) gives "R".
  for (int i = 0; i < 4 && pos != std::string::npos; ++i) {
    pos = text.find(kCRLF, pos);
    if (pos != std::string::npos) pos += 2;
  }
  if (pos == std::string::npos || text.compare(pos, 2, kCRLF) != 0) pos = text.find("\r\n\r\n");
  else pos -= 2;
  const std::string request = pos == std::string::npos ? std::string() : text.substr(pos + 4);
  // The raised count and next time are written before posting, so a post that never completes
  // still uses up an attempt instead of being sent again at once.
  lines[2] = std::to_string(n + 1);
  lines[3] = DateTimeToRecordText(now + interval / 1440.0);
  std::string updated;
  for (size_t i = 0; i < 4; ++i) updated += lines[i] + std::string(kCRLF);
  updated += std::string(kCRLF) + request;
  // If the rewrite fails nothing is posted this run and the record keeps its old count.
  try {
    WriteQueueFile(record, updated, 0600);
  } catch (const std::exception& e) {
    logLine("Outbox record " + record + " could not be updated; not sent: " + e.what());
    return log;
  }

  // setRelatestTo ties the client to the record path; the completion reads it back with RelatestTo
  // to find, update or delete the record.
  auto client = std::make_unique<TvlSecureSoapClient>();
  ForceDirectories(ClientLogFolder());
  client->setLogFileName(ClientLogFolder() + getUniqueIdentifier() + ".xml");
  client->setTransmittingProfileName(profile.FilePath);
  client->setRelatestTo(record);
  client->setCertificateKind(vlckSign);
  client->setCredentials(&profile.ACI->Credentials);
  // A failed connection is reported once, by the completion's line that
  // says when the next attempt is: the client's "Connection error" lines are
  // held back and handed on with the outcome.
  auto held = std::make_shared<std::string>();
  client->setCompleteOnConnectionError(true);
  client->setOnLogEvent([held, onLog = hooks.onLog](const std::string& message, TvlSecureSoapClient& c) {
    if (StartsText(message, "Connection error ")) {
      *held = message;
    } else if (onLog) {
      onLog(message, c);
    }
  });
  if (hooks.onDone) {
    client->setOnMessageDone([held, onDone = hooks.onDone](std::iostream& stream, const std::string& message,
                                                           bool& handled, TvlSecureSoapClient& c) {
      if (c.Terminated()) return;  // stopped by its owner: the record waits for the next run
      // A client stopped by its owner reports nothing, so its record waits. Otherwise a held
      // connection error that differs from the final message leads it as "<held> (<message>)", and
      // the message stands alone when nothing was held.
      onDone(stream, held->empty() || *held == message ? message : *held + " (" + message + ")", handled, c);
    });
  }
  client->setURL(lines[1]);
  // CRL checking is switched off when the sender's signing certificate is a test certificate.
  client->setenableCRL(!profile.ACI->Credentials.SigningCertificate().IsTestCertificate);
  client->setTrustCertificateStore(trust);
  client->setMainThread(hooks.mainThread);
  client->setSynchroniseEvents(true);
  client->setSynchronisedLogs(true);
  if (hooks.socketTimeout.count() > 0) client->setSocketTimeout(hooks.socketTimeout);
  // With an adopt hook the sender owns and joins the client, so the client must not free itself on
  // terminate.
  client->setFreeOnTerminate(!hooks.adopt);
  try {
    // A throwing post leaves the raised count in the record, so the failed try counts as an
    // attempt.
    client->PostMessage(request);
  } catch (const std::exception& e) {
    logLine("Message " + lines[0] + " could not be posted: " + e.what());
    return log;
  }
  if (posted != nullptr) *posted = true;
  // A count of 0 means this was the first post and is counted as sent; later posts are counted as
  // retries.
  if (n == 0) CountNodeEvent(kMetricSent, profile.ProfileName());
  else CountNodeEvent(kMetricRetries, profile.ProfileName(), "record", "deliver_request");
  if (hooks.adopt) {
    hooks.adopt(std::move(client));
  } else {
    client.release();  // frees itself when its thread ends
  }
  return log;
}

// ---------------------------------------------------------------------------
// HandleDeliverResponse

std::string HandleDeliverResponse(const std::string& response, const std::string& /*outcome*/,
                                  TvlSecureSoapClient& client, const tlegacyVeloraProfile& profile) {
  // Both "ok" and "duplicate" settle the message: the record is deleted and counted delivered. The
  // returned "Deliver response for message " prefix is what CompleteDeliverExchange uses to tell
  // delivery from refusal.
  const std::string record = client.RelatestTo();
  std::string invocationId;
  try {
    const std::vector<std::string> lines = ReadRecordLines(record);
    if (!lines.empty()) invocationId = lines[0];
  } catch (const std::exception&) {
    // the record may be gone already; the reply is still reported
  }
  std::string trackingLog;

  const std::string statusNode = TextParseNode("status", NS_SMD_SERVICE, response);
  // The status value is the text right of '=' in the parsed node, trimmed.
  const std::string status = Trim(rightofchars(TextParseValues(statusNode, kTvoNoDescription), "="));
  if (status == "ok" || status == "duplicate") {
    if (!invocationId.empty()) {
      Track(trackingLog, [&] { UpdateTracking(vltTransmitted, TrackingProfileOf(profile), invocationId); });
    }
    ::unlink(record.c_str());
    CountNodeEvent(kMetricDelivered, profile.ProfileName());
    return "Deliver response for message " + invocationId + " - Status OK" +
           (trackingLog.empty() ? std::string() : std::string(kCRLF) + Trim(trackingLog));
  }

  // The Fault is searched in the SOAP 1.2 envelope namespace, then the service namespace, then the
  // same two inside Body.
  std::string fault = TextParseNode("Fault", NS_SOAP12_ENV, response);
  if (fault.empty()) fault = TextParseNode("Fault", NS_SMD_SERVICE, response);
  if (fault.empty()) {
    const std::string body = TextParseNode("Body", NS_SOAP12_ENV, response);
    fault = TextParseNode("Fault", NS_SOAP12_ENV, body);
    if (fault.empty()) fault = TextParseNode("Fault", NS_SMD_SERVICE, body);
  }
  std::vector<std::string> collected;
  // Each non-empty value line becomes ">>  " plus its text right of '='.
  for (const std::string& line : SplitLines(TextParseValues(fault))) {
    if (line.empty()) continue;
    collected.push_back(">>  " + rightofchars(line, "="));
  }
  const std::string details = JoinCRLF(collected);
  // Only servicePermanentUnavailable deletes the record; any other fault keeps it for the timed
  // retry.
  if (ContainsText(details, "servicePermanentUnavailable")) {
    if (!invocationId.empty()) {
      Track(trackingLog, [&] { UpdateTracking(vltUndeliverable, TrackingProfileOf(profile), invocationId); });
    }
    ::unlink(record.c_str());
    CountNodeEvent(kMetricRefused, profile.ProfileName(), "reason", kRefusedPermanentFault);
    return "Permanent failure in Deliver Request.  Message is undeliverable." + std::string(kCRLF) + details;
  }
  return "Unexpected Response for a Deliver Request.  Transmission will auto-retry no action required." +
         std::string(kCRLF) + details;
}

// ---------------------------------------------------------------------------
// Completion of an exchange

std::string RefuseDeliverByHttpStatus(int status, TvlSecureSoapClient& client, const tlegacyVeloraProfile& profile) {
  // The refused message's record is deleted and its document rebuilt from the sent copy into the
  // undeliverable folder. A set-aside note is written only when a path came back rather than a
  // bracketed reason. Example: 404 gives "... with HTTP status 404 Not Found; it is not sent
  // again".
  const std::string record = client.RelatestTo();
  std::string invocationId;
  try {
    const std::vector<std::string> lines = FirstLines(ReadHead(record, kRecordHeadBytes), 1);
    if (!lines.empty()) invocationId = lines[0];
  } catch (const std::exception&) {
    // the record may be gone already; the refusal is still reported
  }
  std::string trackingLog;
  if (!invocationId.empty()) {
    Track(trackingLog, [&] { UpdateTracking(vltUndeliverable, TrackingProfileOf(profile), invocationId); });
  }
  ::unlink(record.c_str());
  CountNodeEvent(kMetricRefused, profile.ProfileName(), "reason", kRefusedPermanentFault);
  const std::string document = invocationId.empty() ? std::string("(unknown message)")
                                                    : ReturnToUndeliverable(profile, invocationId);
  const std::string refusal = client.URL() + " answered message " + invocationId + " with HTTP status " +
                              HttpStatusText(status) + "; it is not sent again";
  if (!document.empty() && document[0] != '(') NoteSetAside(document, refusal);
  return "Permanent failure in Deliver Request.  Message is undeliverable. " + refusal + ". Document: " + document +
         (trackingLog.empty() ? std::string() : std::string(kCRLF) + Trim(trackingLog));
}

std::string CompleteDeliverExchange(std::iostream& stream, const std::string& outcome, TvlSecureSoapClient& client,
                                    const tlegacyVeloraProfile& profile, TDeliverOutcome* result) {
  TDeliverOutcome settled = TDeliverOutcome::Retry;
  std::string log;
  const int status = client.ResponseStatus();
  // No response start or a fatal client error is a retry; the ELS records for this URL are marked
  // to be looked up again.
  if (client.StartOfResponse() < 0 || client.FatalError()) {
    log = RetryLine(client.RelatestTo(), client.URL(), outcome.empty() ? "no response" : outcome);
    for (const std::string& record : NoteElsEndpointFailure(profile, client.URL())) {
      log += std::string(kCRLF) + "The discovered record " + record + " is looked up again at the next document";
    }
  } else {
    // clear resets eof or fail flags left by earlier reads so the seek takes effect.
    stream.clear();
    stream.seekg(client.StartOfResponse());
    // A negative document size gives an empty buffer, and the reply shrinks to what the stream
    // actually gave.
    std::string reply(static_cast<size_t>(std::max<int64_t>(client.SizeofDocument(), 0)), '\0');
    stream.read(reply.data(), static_cast<std::streamsize>(reply.size()));
    reply.resize(static_cast<size_t>(std::max<std::streamsize>(stream.gcount(), 0)));
    std::string failure;
    const std::string verdict = ValidateSoapRequest(reply, client.URL(), failure, false, false);
    // A non-empty failure text, or a verdict beginning with '<', counts as no SOAP reply.
    const std::string notSoap = !failure.empty() ? failure : !verdict.empty() && verdict[0] == '<' ? verdict : "";
    if (notSoap.empty()) {
      log = HandleDeliverResponse(reply, outcome, client, profile);
      // HandleDeliverResponse deletes the record when it settles the message, so a record still
      // present means the fault was not final and the timed retry stands.
      if (!FileExists(client.RelatestTo())) {
        settled = StartsText(log, "Deliver response for message ") ? TDeliverOutcome::Delivered
                                                                     : TDeliverOutcome::Refused;
      } else {
        log += std::string(kCRLF) + RetryLine(client.RelatestTo(), client.URL(), "the receiver's fault above");
      }
    } else if (PermanentHttpStatus(status)) {
      log = RefuseDeliverByHttpStatus(status, client, profile);
      settled = TDeliverOutcome::Refused;
      for (const std::string& record : NoteElsEndpointFailure(profile, client.URL())) {
        log += std::string(kCRLF) + "The discovered record " + record + " is looked up again at the next document";
      }
    } else {
      log = RetryLine(client.RelatestTo(), client.URL(),
                      "HTTP status " + HttpStatusText(status) + ", no SOAP reply: " + notSoap);
    }
  }
  if (result != nullptr) *result = settled;
  return log;
}

// ---------------------------------------------------------------------------
// Outbox listing

std::vector<TOutboxRecord> ListOutbox(const tlegacyVeloraProfile& profile) {
  // Records that cannot be read or have fewer than four head lines are left out silently.
  // firstQueued comes from the request's creationTime because the record's own time line holds the
  // next attempt.
  std::vector<TOutboxRecord> result;
  for (const std::string& file : ListQueueFiles(OutboxQueueFolder(profile), "*.xml")) {
    try {
      const std::string head = ReadHead(file, kRecordHeadBytes);
      const std::vector<std::string> lines = FirstLines(head, 4);
      if (lines.size() < 4) continue;
      TOutboxRecord r;
      r.file = file;
      r.invocationId = lines[0];
      r.url = lines[1];
      r.attempts = ParseAttempts(lines[2]);
      r.nextAttempt = RecordTextToDateTime(lines[3]);
      r.firstQueued = RequestCreationTime(head);
      result.push_back(std::move(r));
    } catch (const std::exception&) {
      continue;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// TvlSender

struct TvlSender::Exchange {
  // The watcher blocks until the client ends and then sets ended; Idle and Shutdown join it before
  // the Exchange goes.
  std::unique_ptr<TvlSecureSoapClient> client;
  std::thread watcher;
  std::atomic<bool> ended{false};
};

// Without OutboundBatch the batch equals MaxExchanges clamped to 1..256, e.g. unset gives 16 and
// 500 gives 256; the chosen value is then clamped to 1..10000. settleSeconds is clamped to
// 0..3600.
TvlSender::TvlSender(tlegacyVeloraProfile& profile, TvlTrustStore* trust, const TSOAPMessageInterface& templates,
                     MainThread& mainThread, TLogLine log)
    : profile_(profile), trust_(trust), templates_(templates), mainThread_(mainThread), log_(std::move(log)) {
  // Unset, the batch is the exchange slots (MaxExchanges): one run seals as
  // many documents as may be in flight at once.
  const double slots = VeloraNumberSetting("MaxExchanges", 16);
  const double documents =
      VeloraNumberSetting("OutboundBatch", slots < 1 ? 1 : slots > 256 ? 256 : static_cast<int>(slots));
  batch = documents < 1 ? 1 : documents > 10000 ? 10000 : static_cast<int>(documents);
  const double settle = VeloraNumberSetting("OutboundSettleSeconds", 5);
  settleSeconds = settle < 0 ? 0 : settle > 3600 ? 3600 : settle;
}

// Stops every client and joins every watcher, so no thread outlives the sender.
TvlSender::~TvlSender() { Shutdown(); }

// Completion, logging and ownership are routed back to this sender; admit and postNow are left as
// TSendHooks makes them.
TSendHooks TvlSender::Hooks() {
  TSendHooks hooks;
  hooks.mainThread = &mainThread_;
  hooks.onLog = [this](const std::string& message, TvlSecureSoapClient&) { log_(message); };
  hooks.onDone = [this](std::iostream& stream, const std::string& message, bool& handled,
                        TvlSecureSoapClient& client) { OnDone(stream, message, handled, client); };
  hooks.adopt = [this](std::unique_ptr<TvlSecureSoapClient> client) { Adopt(std::move(client)); };
  hooks.socketTimeout = socketTimeout;
  return hooks;
}

// The raw pointer used by the watcher stays valid because the Exchange stays in exchanges_ until
// its watcher has been joined.
void TvlSender::Adopt(std::unique_ptr<TvlSecureSoapClient> client) {
  auto exchange = std::make_unique<Exchange>();
  exchange->client = std::move(client);
  Exchange* raw = exchange.get();
  exchange->watcher = std::thread([raw] {
    raw->client->WaitFor();
    raw->ended = true;
  });
  exchanges_.push_back(std::move(exchange));
}

void TvlSender::OnDone(std::iostream& stream, const std::string& message, bool& handled,
                       TvlSecureSoapClient& client) {
  // handled is set first so the client treats the completion as taken even if settling throws.
  handled = true;
  try {
    TDeliverOutcome outcome = TDeliverOutcome::Retry;
    for (const std::string& line : SplitLines(CompleteDeliverExchange(stream, message, client, profile_, &outcome))) {
      if (!line.empty()) log_(line);
    }
    // Every outcome other than Delivered, and any exception, adds to failures_.
    if (outcome != TDeliverOutcome::Delivered) ++failures_;
  } catch (const std::exception& e) {
    log_(std::string("Deliver Response: ") + e.what());
    ++failures_;
  }
  // The client's data file is released and it is marked finished with its thread once the outcome
  // is logged.
  client.releaseDataFile();
  client.setFinishedWithThread(true);
}

// Recovery runs first so interrupted documents are back in the outbound folder before it is
// listed; due records are posted before new documents are sealed, and ended exchanges are dropped
// last.
void TvlSender::RunOnce() {
  const TSendHooks hooks = Hooks();
  auto report = [this](const std::string& text) {
    for (const std::string& line : SplitLines(text)) {
      if (!line.empty()) log_(line);
    }
  };
  report(RecoverInterruptedSealing(profile_));
  // Queued records: every due one is posted.
  for (const std::string& record : ListQueueFiles(OutboxQueueFolder(profile_), "*.xml")) {
    if (skipped_.count(record) != 0) continue;
    try {
      bool posted = false;
      report(SendEncryptedMessage(record, profile_, trust_, templates_, hooks, &posted));
      // Unposted and gone means the record expired or was damaged; unposted but present (not due,
      // no slot, or not rewritten) is not counted.
      if (!posted && !FileExists(record)) ++failures_;  // expired or damaged
    } catch (const std::exception& e) {
      log_("Outbox record " + record + " skipped: " + e.what());
      skipped_.insert(record);
      ++failures_;
    }
  }
  // New documents: up to the batch is sealed; refusals do not count.
  int sealed = 0;
  const std::string outbound = OutboundFolder(profile_);
  const auto wallNow = std::chrono::system_clock::now();
  for (const std::string& file : ListQueueFiles(outbound)) {
    if (sealed >= batch) break;
    if (skipped_.count(file) != 0) continue;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    // Example: with settleSeconds 5 and a file modified 2.3 s ago, age 2.3 gives "waiting 3 s"
    // from ceil(2.7).
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const double age = std::chrono::duration<double>(wallNow - modified).count();
    if (age < settleSeconds) {  // still being written
      log_("File " + file + ": waiting " + std::to_string(static_cast<int>(std::ceil(settleSeconds - age))) +
           " s for the file to settle");
      continue;
    }
    try {
      const std::string log = EncryptMessage(file, profile_, trust_, templates_, hooks);
      report(log);
      // A document still in place was neither queued nor refused, so it goes into skipped_, which
      // RunOnce checks before each file.
      if (FileExists(file)) {
        log_("File " + file + " stays in the outbound folder; it is retried in a later run.");
        skipped_.insert(file);
        ++failures_;
      } else if (log.find("Sending " + file + " as Message # ") != std::string::npos) {
        ++sealed;
      } else {
        ++failures_;  // refused into the undeliverable folder
      }
    } catch (const std::exception& e) {
      log_(std::string(e.what()));
      skipped_.insert(file);
      ++failures_;
    }
  }
  // Forget exchanges that have ended.
  Idle();
}

// Joins and drops every exchange whose watcher has finished; returns true only when none is left
// running.
bool TvlSender::Idle() {
  bool idle = true;
  for (auto it = exchanges_.begin(); it != exchanges_.end();) {
    if ((*it)->ended) {
      if ((*it)->watcher.joinable()) (*it)->watcher.join();
      it = exchanges_.erase(it);
    } else {
      idle = false;
      ++it;
    }
  }
  return idle;
}

// Asks each client to stop; the completion wrapper skips terminated clients, so their records wait
// for a later run.
void TvlSender::Terminate() {
  for (auto& e : exchanges_) e->client->Terminate();
}

// Joins each watcher, which returns once its client's WaitFor does, before the exchanges and their
// clients are freed.
void TvlSender::Shutdown() {
  Terminate();
  for (auto& e : exchanges_) {
    if (e->watcher.joinable()) e->watcher.join();
  }
  exchanges_.clear();
}

}  // namespace velora
