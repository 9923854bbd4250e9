/*
 * Lists the messages waiting in a start folder's profiles, in four queues (outbox records,
 * undeliverable and rejected set-aside files, received inbox files), and acts on them for an
 * administrator. ListQueueItems opens each profile and has ListOne turn every queue entry into a
 * TvlQueueItem with an id, age, recipient and reason; the listing then goes to QueueListingText,
 * QueueListingJson or QueueListingVerdict. RetryUndeliverable and RemoveQueueItems take a fresh
 * listing first, resolve each asked id with Pick, and report one TvlQueueOutcome per id, plus one
 * per listing error. Retry refuses a document whose bytes already wait elsewhere, so that a retry
 * never queues a second copy.
 */
#include "app/queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "app/status.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setaside.h"
#include "common/common.h"
#include "identity/profile.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// The header lines of a sent copy come before its body.
constexpr size_t kCopyHead = 16 * 1024;

// Gives the start folder with a trailing delimiter, so that the listing's home and every path
// built from it have one form.
std::string Slash(const std::string& folder) { return IncludeTrailingPathDelimiter(folder); }

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// Gives 0 when the file cannot be stat'ed, which Age then turns into an age of 0.
std::int64_t MTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// Gives 0 when since is unknown (0) or lies in the future: with now 1000 and since 400 the age is
// 600, and with since 1200 it is 0.
std::int64_t Age(std::int64_t now, std::int64_t since) { return since > 0 && now > since ? now - since : 0; }

// No control characters in what is shown.
std::string Clean(const std::string& text) {
  // Each byte below 0x20, and 0x7f, becomes '?', so "a\tb" shows as "a?b"; bytes from 0x80 up pass
  // through unchanged.
  std::string out;
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// The first `limit` bytes of a file; empty when it cannot be read.
std::string Head(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  // The buffer is cut to what was read: a shorter file gives fewer bytes, and a file that cannot
  // be opened gives none.
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// What the sent copy of a queued message says of it.
struct TCopyHeader {
  std::string document;  // the document's file name
  std::string mailbox;   // the receiver's mailbox
};
// Gives nothing when the profile cannot name the copy file or the file is absent; otherwise fields
// whose lines are missing stay empty.
std::optional<TCopyHeader> ReadCopyHeader(const tlegacyVeloraProfile& profile, const std::string& id) {
  std::string file;
  try {
    file = SentMessageFile(profile, id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!FileExists(file)) return std::nullopt;
  const std::string head = Head(file, kCopyHead);
  TCopyHeader header;
  // Only the lines before the first blank line are read, within the first kCopyHead bytes.
  for (const std::string& line : SplitLines(head.substr(0, head.find("\r\n\r\n")))) {
    if (line.rfind("To: <", 0) == 0) {
      // "To: <a@b>" gives "a@b"; a line without '>' gives an empty mailbox.
      header.mailbox = line.substr(5, line.find('>') == std::string::npos ? 0 : line.find('>') - 5);
    } else if (line.rfind("SMD File (\"", 0) == 0) {
      // The prefix is 11 characters long, so the line SMD File ("x.pdf") gives x.pdf; the last
      // closing "\")" ends the name.
      const size_t end = line.rfind("\")");
      if (end != std::string::npos && end >= 11) header.document = line.substr(11, end - 11);
    }
  }
  return header;
}

// The receiver of an outbound document: its name up to the first "_", else
// the receiver its HL7 header names.
std::string DocumentRecipient(const std::string& path) {
  // "alice_lab.xml" gives "alice"; a name without '_', or starting with it, falls back to the
  // header, and a header that cannot be read gives an empty recipient.
  const std::string name = BaseName(path);
  const size_t underscore = name.find('_');
  if (underscore != std::string::npos && underscore > 0) return name.substr(0, underscore);
  try {
    return getRecipientFromFile(path);
  } catch (const std::exception&) {
    return {};
  }
}

// name without the "-n" that MoveFileUnique adds when the name is taken.
std::string Unsuffixed(const std::string& name) {
  // Tries the whole name first, then the part before the extension: for "report-2.xml" the first
  // try fails (the text after '-' is longer than three characters), and the second gives
  // "report.xml" with n 2.
  for (size_t end : {name.size(), name.rfind('.')}) {
    if (end == std::string::npos || end < 2) continue;
    const size_t dash = name.rfind('-', end - 1);
    if (dash == std::string::npos || dash + 1 >= end || end - dash - 1 > 3) continue;
    const int n = DigitsValue(name.substr(dash + 1, end - dash - 1));
    const std::string base = name.substr(0, dash) + name.substr(end);
    // The base is taken only when SuffixedFileName rebuilds exactly this name from it, and only
    // for n above 0, so a name such as "scan-0.xml" is kept whole.
    if (n > 0 && SuffixedFileName(base, n) == name) return base;
  }
  return name;
}

bool SameBytes(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  // A differing size, or a size that cannot be read, settles the answer before any file is read
  // whole.
  if (fs::file_size(path, ec) != bytes.size() || ec) return false;
  try {
    return ReadFileBytes(path) == bytes;
  } catch (const std::exception&) {
    return false;
  }
}

std::string UndeliverableFolder(const tlegacyVeloraProfile& profile) {
  return OutboundFolder(profile) + "undeliverable/";
}
std::string RejectedFolder(const tlegacyVeloraProfile& profile) { return MailboxFolder(profile) + "inbox/rejected/"; }

// Cuts ".xml" whatever its case, so "A.XML" gives "A"; a name that is only ".xml" is kept.
std::string StemOf(const std::string& name) {
  return name.size() > 4 && SameText(name.substr(name.size() - 4), ".xml") ? name.substr(0, name.size() - 4) : name;
}

void ListOne(const tlegacyVeloraProfile& profile, const std::string& name, TvlQueueKind kind, std::int64_t now,
             std::vector<TvlQueueItem>& items) {
  // Defaults of an item: the file name as its id, and the age from the file's modification time.
  auto item = [&](const std::string& path) {
    TvlQueueItem i;
    i.profile = name;
    i.queue = kind;
    i.path = path;
    i.file = BaseName(path);
    i.id = i.file;
    i.ageSeconds = Age(now, MTime(path));
    return i;
  };
  switch (kind) {
    case TvlQueueKind::Outbox:
      for (const TOutboxRecord& r : ListOutbox(profile)) {
        TvlQueueItem i = item(r.file);
        // A record's id is its invocation id without the urn:uuid prefix, else the record file's
        // stem.
        i.id = StripUrnUuid(Trim(r.invocationId));
        if (i.id.empty()) i.id = StemOf(i.file);
        // The record file's name is no document name: the file shown is the one the sent copy
        // names, when it can be read.
        i.file.clear();
        i.recipient = r.url;
        if (auto copy = ReadCopyHeader(profile, i.id)) {
          i.file = copy->document;
          if (!copy->mailbox.empty()) i.recipient = copy->mailbox;
        }
        // The age counts from first queuing, not from the record file's last write, which each
        // attempt can change.
        if (r.firstQueued != kNoDate) i.ageSeconds = Age(now, LocalToUnix(r.firstQueued));
        i.attempts = std::max(r.attempts, 0);
        // Attempts are clamped to 0 or more, so outbox items always show a count.
        if (r.attempts <= 0) {
          i.reason = "not posted yet";
        } else {
          i.reason = "no answer from " + r.url + " yet; next attempt " +
                     (r.nextAttempt == kNoDate ? std::string("now") : FormatDateTime("yyyy-mm-dd hh:nn:ss", r.nextAttempt));
        }
        items.push_back(std::move(i));
      }
      break;
    case TvlQueueKind::Undeliverable:
    case TvlQueueKind::Rejected: {
      const bool undeliverable = kind == TvlQueueKind::Undeliverable;
      for (const std::string& path : ListQueueFiles(undeliverable ? UndeliverableFolder(profile) : RejectedFolder(profile))) {
        TvlQueueItem i = item(path);
        if (undeliverable) i.recipient = DocumentRecipient(path);
        // A set-aside note, when present, gives the reason and the time the item was set aside,
        // which replaces the file's time.
        if (auto note = ReadSetAsideNote(path)) {
          i.reason = note->reason;
          if (note->time > 0) i.ageSeconds = Age(now, note->time);
        }
        items.push_back(std::move(i));
      }
      break;
    }
    case TvlQueueKind::Inbox:
      // Only *.xml files of the inbox queue folder are listed.
      for (const std::string& path : ListQueueFiles(InboxQueueFolder(profile), "*.xml")) {
        TvlQueueItem i = item(path);
        i.id = StemOf(i.file);
        i.recipient = profile.userID;
        i.reason = "received; waits to be opened";
        items.push_back(std::move(i));
      }
      break;
  }
}

// Every item of the start folder's profiles (or the one named), all queues.
TvlQueueListing ListAll(const std::string& home, const std::string& profile) {
  // An empty queue list asks for all queues.
  return ListQueueItems(home, profile, {});
}

// The items whose id is id: ids of records compare without regard to case.
std::vector<const TvlQueueItem*> Find(const TvlQueueListing& listing, const std::string& id) {
  std::vector<const TvlQueueItem*> found;
  // Outbox and inbox ids compare with the urn:uuid prefix stripped and without regard to case;
  // undeliverable and rejected ids are file names and must match exactly as given.
  const std::string wanted = StripUrnUuid(id);
  for (const TvlQueueItem& item : listing.items) {
    const bool record = item.queue == TvlQueueKind::Outbox || item.queue == TvlQueueKind::Inbox;
    if (record ? SameText(item.id, wanted) : item.id == id) found.push_back(&item);
  }
  return found;
}

std::string Where(const TvlQueueItem& item) {
  return std::string("the ") + QueueName(item.queue) + " queue of profile " + item.profile;
}

// The places the document's bytes already wait to be sent from, as a text
// for the administrator; empty when none.
std::string AlreadyQueued(const tlegacyVeloraProfile& profile, const std::string& path) {
  // Looks in order at the outbound folder, each message folder under ".sealing/", and the outbox
  // records; a document that cannot be read gives a text too, so Retry refuses it.
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    return std::string("cannot be read: ") + e.what();
  }
  const std::string outbound = OutboundFolder(profile);
  for (const std::string& waiting : ListQueueFiles(outbound)) {
    if (SameBytes(waiting, bytes)) return "the same document waits in the outbound folder as " + BaseName(waiting);
  }
  std::error_code ec;
  // The error code makes a missing ".sealing/" folder an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(outbound + ".sealing/", ec)) {
    for (const std::string& sealing : ListQueueFiles(entry.path().string())) {
      if (SameBytes(sealing, bytes)) return "the same document is being queued as message " + entry.path().filename().string();
    }
  }
  // Only records whose copy names the same document, ignoring a "-n" suffix, have their sealed
  // document read and compared, which spares reading the rest.
  const std::string name = Unsuffixed(BaseName(path));
  for (const TOutboxRecord& r : ListOutbox(profile)) {
    const std::string id = StripUrnUuid(Trim(r.invocationId));
    const auto copy = ReadCopyHeader(profile, id);
    if (!copy || Unsuffixed(copy->document) != name) continue;
    try {
      if (SentMessageDocument(profile, id) == bytes) return "the same document is queued in the outbox as message " + id;
    } catch (const std::exception&) {
      // A damaged copy cannot tell; the record stays what it is.
    }
  }
  return {};
}

std::unique_ptr<tlegacyVeloraProfile> OpenProfile(const std::string& home, const std::string& name) {
  return std::make_unique<tlegacyVeloraProfile>(home, name, true);
}

// The outcome is done only after the move; a duplicate or any exception leaves the file where it
// was, with text saying why.
TvlQueueOutcome Retry(const std::string& home, const TvlQueueItem& item) {
  TvlQueueOutcome out{item.id, false, {}};
  try {
    const auto profile = OpenProfile(home, item.profile);
    if (const std::string queued = AlreadyQueued(*profile, item.path); !queued.empty()) {
      out.text = item.id + " is not sent again: " + queued + " (velora queue remove " + item.id + " --yes deletes it)";
      return out;
    }
    // MoveFileUnique may give the file a new name when the outbound folder already holds one; the
    // text reports the name it got.
    const std::string back = MoveFileUnique(item.path, OutboundFolder(*profile));
    // The note is removed only after the move succeeded, so a failed move keeps the reason with
    // the file.
    RemoveSetAsideNote(item.path);
    out.done = true;
    out.text = item.id + " returns to the outbound folder of profile " + item.profile + " as " + BaseName(back) +
               "; the next cycle seals and sends it";
  } catch (const std::exception& e) {
    out.text = item.id + " could not be moved back: " + e.what();
  }
  return out;
}

// Outbox records are deleted under the mailbox lock; other queues delete the file and then its
// set-aside note.
TvlQueueOutcome Remove(const std::string& home, const TvlQueueItem& item) {
  TvlQueueOutcome out{item.id, false, {}};
  try {
    if (item.queue == TvlQueueKind::Outbox) {
      const auto profile = OpenProfile(home, item.profile);
      TMailboxLock lock(MailboxFolder(*profile));
      if (::unlink(item.path.c_str()) != 0) throw std::runtime_error(std::strerror(errno));
      // The copy is finished with, so that a resend of expired messages leaves it.
      const std::string copy = SentMessageFile(*profile, item.id);
      // A missing copy is no failure; a copy that cannot be renamed still counts as done, since
      // the record is already gone, and the text names the copy.
      if (FileExists(copy) && ::rename(copy.c_str(), (copy + ".done").c_str()) != 0) {
        out.done = true;
        out.text = item.id + " removed from " + Where(item) + ", but its sent copy " + copy +
                   " could not be finished: " + std::strerror(errno);
        return out;
      }
    } else {
      if (::unlink(item.path.c_str()) != 0) throw std::runtime_error(std::strerror(errno));
      RemoveSetAsideNote(item.path);
    }
    out.done = true;
    out.text = item.id + " removed from " + Where(item);
  } catch (const std::exception& e) {
    out.text = item.id + " could not be removed from " + Where(item) + ": " + e.what();
  }
  return out;
}

// The one item of the listing with that id, or an outcome saying why not.
// wanted: the queue it must be in (nothing: any).
const TvlQueueItem* Pick(const TvlQueueListing& listing, const std::string& id, std::optional<TvlQueueKind> wanted,
                         std::vector<TvlQueueOutcome>& outcomes) {
  // A single fitting item is returned; otherwise the reason goes into outcomes and the result is
  // null.
  std::vector<const TvlQueueItem*> found = Find(listing, id);
  std::vector<const TvlQueueItem*> fitting;
  for (const TvlQueueItem* item : found) {
    if (!wanted || item->queue == *wanted) fitting.push_back(item);
  }
  if (fitting.size() == 1) return fitting[0];
  // The asked id comes from the caller and is cleaned before it is shown.
  TvlQueueOutcome out{Clean(id), false, {}};
  // With two or more fitting items only the first two are named; differing profiles can be told
  // apart with --profile, one profile cannot.
  if (fitting.size() > 1) {
    out.text = out.id + " is in " + Where(*fitting[0]) + " and in " + Where(*fitting[1]) +
               (fitting[0]->profile != fitting[1]->profile ? "; name the profile with --profile"
                                                           : "; nothing done (remove the file by hand)");
  } else if (!found.empty()) {
    out.text = out.id + " is in " + Where(*found[0]) + ", not undeliverable";
  } else {
    out.text = "no " + std::string(wanted ? QueueName(*wanted) : "queued") + " item " + out.id;
  }
  outcomes.push_back(std::move(out));
  return nullptr;
}

// The listing's errors as outcomes (nothing could be done there).
void AddErrors(const TvlQueueListing& listing, std::vector<TvlQueueOutcome>& outcomes) {
  // Listing errors belong to no id, so their outcome id is empty.
  for (const std::string& error : listing.errors) outcomes.push_back({"", false, error});
}

}  // namespace

const char* QueueName(TvlQueueKind kind) {
  switch (kind) {
    case TvlQueueKind::Outbox: return "outbox";
    case TvlQueueKind::Undeliverable: return "undeliverable";
    case TvlQueueKind::Rejected: return "rejected";
    case TvlQueueKind::Inbox: return "inbox";
  }
  // Reached only for a value outside the enumerators.
  return "outbox";
}

std::optional<TvlQueueKind> QueueKindNamed(const std::string& name) {
  for (TvlQueueKind kind : kAllQueues) {
    // The name must match exactly, in case as well.
    if (name == QueueName(kind)) return kind;
  }
  return std::nullopt;
}

TvlQueueListing ListQueueItems(const std::string& homeIn, const std::string& profile,
                               const std::vector<TvlQueueKind>& queuesIn, std::int64_t now) {
  TvlQueueListing listing;
  listing.home = Slash(homeIn);
  // A now of 0 means the current time; tests can pass a fixed one.
  if (now == 0) now = static_cast<std::int64_t>(std::time(nullptr));
  // A home that is empty or no start folder gives one error and no items.
  if (homeIn.empty() || !IsStartFolder(listing.home)) {
    listing.errors.push_back("not a start folder: " + listing.home);
    return listing;
  }
  std::vector<std::string> names = StartFolderProfiles(listing.home);
  if (!profile.empty()) {
    // A named profile must be one of the start folder's own profiles.
    if (std::find(names.begin(), names.end(), profile) == names.end()) {
      listing.errors.push_back("no profile " + Clean(profile) + " in " + listing.home);
      return listing;
    }
    names = {profile};
  }
  const std::vector<TvlQueueKind> queues =
      queuesIn.empty() ? std::vector<TvlQueueKind>(std::begin(kAllQueues), std::end(kAllQueues)) : queuesIn;
  for (const std::string& name : names) {
    try {
      const auto p = OpenProfile(listing.home, name);
      for (TvlQueueKind kind : queues) ListOne(*p, name, kind, now, listing.items);
    } catch (const std::exception& e) {
      listing.errors.push_back("profile " + name + " cannot be read: " + Clean(e.what()));
    }
  }
  return listing;
}

std::string QueueListingText(const TvlQueueListing& listing) {
  std::ostringstream out;
  std::map<std::string, int> counts;
  for (const TvlQueueItem& i : listing.items) {
    ++counts[QueueName(i.queue)];
    out << Clean(i.id) << "  " << QueueName(i.queue) << "  " << i.profile << "  " << DurationText(i.ageSeconds);
    // Attempts are shown only when set to 0 or more, which ListOne does for outbox items.
    if (i.attempts >= 0) out << "  " << i.attempts << (i.attempts == 1 ? " attempt" : " attempts");
    out << "\n";
    // The file line is left out when it would repeat the id.
    if (!i.file.empty() && i.file != i.id) out << "    file: " << Clean(i.file) << "\n";
    if (!i.recipient.empty()) out << "    recipient: " << Clean(i.recipient) << "\n";
    out << "    reason: " << (i.reason.empty() ? "not recorded" : Clean(i.reason)) << "\n";
  }
  if (listing.items.empty()) {
    out << "No queued items.\n";
  } else {
    // The summary counts only queues that have items, in kAllQueues order, as in "3 items: outbox
    // 2, rejected 1".
    out << listing.items.size() << (listing.items.size() == 1 ? " item" : " items");
    const char* separator = ": ";
    for (TvlQueueKind kind : kAllQueues) {
      if (counts[QueueName(kind)] == 0) continue;
      out << separator << QueueName(kind) << " " << counts[QueueName(kind)];
      separator = ", ";
    }
    out << "\n";
  }
  for (const std::string& e : listing.errors) out << "error: " << e << "\n";
  return out.str();
}

std::string QueueListingJson(const TvlQueueListing& listing) {
  std::ostringstream out;
  const int verdict = QueueListingVerdict(listing);
  out << "{\"home\":" << JsonQuote(listing.home) << ",\"status\":"
      << JsonQuote(HealthName(static_cast<TvlHealth>(verdict))) << ",\"counts\":{";
  // Every queue gets a count, 0 included, so the counts object always has all keys.
  for (size_t k = 0; k < std::size(kAllQueues); ++k) {
    const TvlQueueKind kind = kAllQueues[k];
    const auto n = std::count_if(listing.items.begin(), listing.items.end(),
                                 [kind](const TvlQueueItem& i) { return i.queue == kind; });
    out << (k ? "," : "") << "\"" << QueueName(kind) << "\":" << n;
  }
  out << "},\"items\":[";
  for (size_t n = 0; n < listing.items.size(); ++n) {
    const TvlQueueItem& i = listing.items[n];
    out << (n ? "," : "") << "{\"id\":" << JsonQuote(i.id) << ",\"queue\":\"" << QueueName(i.queue)
        << "\",\"profile\":" << JsonQuote(i.profile) << ",\"file\":" << JsonQuote(i.file)
        << ",\"recipient\":" << JsonQuote(i.recipient) << ",\"ageSeconds\":" << i.ageSeconds
        << ",\"attempts\":" << i.attempts << ",\"reason\":" << JsonQuote(i.reason) << "}";
  }
  out << "],\"errors\":[";
  for (size_t n = 0; n < listing.errors.size(); ++n) out << (n ? "," : "") << JsonQuote(listing.errors[n]);
  out << "]}\n";
  return out.str();
}

int QueueListingVerdict(const TvlQueueListing& listing) {
  // Any listing error makes it Failing; any undeliverable or rejected item makes it Warning;
  // outbox and inbox items alone stay Healthy.
  if (!listing.errors.empty()) return static_cast<int>(TvlHealth::Failing);
  for (const TvlQueueItem& i : listing.items) {
    if (i.queue == TvlQueueKind::Undeliverable || i.queue == TvlQueueKind::Rejected) {
      return static_cast<int>(TvlHealth::Warning);
    }
  }
  return static_cast<int>(TvlHealth::Healthy);
}

std::vector<TvlQueueOutcome> RetryUndeliverable(const std::string& home, const std::string& profile,
                                                const std::vector<std::string>& ids, bool all) {
  std::vector<TvlQueueOutcome> outcomes;
  const TvlQueueListing listing = ListAll(home, profile);
  AddErrors(listing, outcomes);
  // With all, ids are ignored and every undeliverable item of the listing is retried.
  if (all) {
    for (const TvlQueueItem& item : listing.items) {
      if (item.queue == TvlQueueKind::Undeliverable) outcomes.push_back(Retry(listing.home, item));
    }
    return outcomes;
  }
  for (const std::string& id : ids) {
    if (const TvlQueueItem* item = Pick(listing, id, TvlQueueKind::Undeliverable, outcomes)) {
      outcomes.push_back(Retry(listing.home, *item));
    }
  }
  return outcomes;
}

std::vector<TvlQueueOutcome> RemoveQueueItems(const std::string& home, const std::string& profile,
                                              const std::vector<std::string>& ids) {
  std::vector<TvlQueueOutcome> outcomes;
  const TvlQueueListing listing = ListAll(home, profile);
  AddErrors(listing, outcomes);
  // Removal takes an item from any queue, so an id found in two queues is refused as ambiguous.
  for (const std::string& id : ids) {
    if (const TvlQueueItem* item = Pick(listing, id, std::nullopt, outcomes)) {
      outcomes.push_back(Remove(listing.home, *item));
    }
  }
  return outcomes;
}

}  // namespace velora
