/*
 * Builds the message history by reading a start folder and writing nothing. For each profile that
 * has a mailbox, a TDirectory first maps the profile's receiver records to names and HPI-Os.
 * LoadSent then reads the head of every sent copy and works out its state against the outbox
 * records, and LoadReceived lists waiting and filed deliver requests and links each one to its
 * delivered document. Problem items come from the queue listing, and all three lists are sorted
 * newest first. Exceptions from a profile become error lines of the history.
 */
#include "app/messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "app/status.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "common/common.h"
#include "identity/aci.h"
#include "identity/profile.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Header lines of a sent copy (stamped lines included) come before its body;
// the sender organisation of a deliver request sits in its first kilobytes
// (envelope header with the signature, then the metadata).
constexpr size_t kCopyHead = 16 * 1024;
constexpr size_t kRequestHead = 64 * 1024;

// A failed stat gives 0, so a file that cannot be read sorts as the oldest item.
std::int64_t MTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// Reads at most limit bytes. gcount tells how many arrived, so a short or missing file yields a
// shorter or empty string rather than one padded with NULs.
std::string Head(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// No control characters in what is shown; values from peers are cut short.
std::string Clean(const std::string& text, size_t limit = 500) {
  std::string out;
  // The text is cut to limit first, then each control byte becomes '?', so "A\tB" becomes "A?B".
  // Bytes of 0x80 and above pass unchanged because c is unsigned.
  for (unsigned char c : text.substr(0, limit)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// The value of the first header line starting with name (letter case ignored).
std::string Header(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    // The first matching line wins. Callers pass the colon in name, so "x-delivered-time:" does
    // not match an "x-delivered-text:" line.
    if (line.size() >= name.size() && SameText(line.substr(0, name.size()), name)) {
      return Trim(line.substr(name.size()));
    }
  }
  return {};
}

// "2026-12-05T04:03:09.120Z" as seconds since the epoch; 0 when it is not one.
std::int64_t UtcSeconds(const std::string& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fractional seconds and the trailing "Z" are ignored. Fewer than six fields give 0. For
  // "2026-12-05T04:03:09.120Z" the fields are 2026, 12, 5, 4, 3 and 9, and timegm reads them as
  // UTC.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return 0;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string UpperStem(const std::string& name) {
  // The stem runs up to the first dot, so "abc.eml.done" gives "ABC". Ids from outbox records,
  // copies and delivered files are all compared in this upper-case form.
  std::string stem = name.substr(0, name.find('.'));
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return stem;
}

// What the profile's receiver records say of organisations: by HPI-O and by
// mailbox (the record's file name without ".aci", lower case).
struct TDirectory {
  struct Entry {
    std::string name, hpio;
  };
  std::map<std::string, Entry> byMailbox;
  std::map<std::string, std::string> nameByHpio;

  // Each record that fails to load is skipped, so one bad file leaves the other entries intact.
  void Load(const std::string& folder) {
    for (const std::string& file : ListQueueFiles(folder, "*.aci")) {
      try {
        TVeloraClientInformationFile aci(nullptr, file);
        aci.Load();
        Entry e{Clean(aci.Values("Name")), Clean(aci.Values("ORG.HPIO"))};
        if (e.name.empty()) e.name = Clean(aci.Values("ORG.NAME"));
        const std::string stem = fs::path(file).stem().string();
        // The key is lower-cased, so LoadSent's lookup with LowerCase(recipientMailbox) matches
        // whatever case the copy used.
        byMailbox[LowerCase(stem)] = e;
        // emplace keeps the first name seen for an HPI-O. A record without a name or without an
        // HPI-O is reachable only by mailbox.
        if (!e.hpio.empty() && !e.name.empty()) nameByHpio.emplace(e.hpio, e.name);
      } catch (const std::exception&) {
        // A damaged record names nobody; the history still loads.
      }
    }
  }
};

// "<mailbox>"Organisation"" of a copy's "To:" line.
void SplitTo(const std::string& to, std::string& mailbox, std::string& organisation) {
  // For `<abc>"Harbour"` the mailbox is abc and the organisation is Harbour. The quote search
  // starts at '>', so quotes inside the mailbox are ignored. When no pair of quotes is found,
  // organisation is left as it was.
  const size_t open = to.find('<');
  const size_t close = to.find('>');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    mailbox = to.substr(open + 1, close - open - 1);
  }
  const size_t q1 = to.find('"', close == std::string::npos ? 0 : close);
  const size_t q2 = q1 == std::string::npos ? q1 : to.find('"', q1 + 1);
  if (q2 != std::string::npos) organisation = to.substr(q1 + 1, q2 - q1 - 1);
}

void LoadSent(const tlegacyVeloraProfile& profile, const std::string& name, const TDirectory& directory,
              std::int64_t now, TvlMessageHistory& history) {
  std::map<std::string, int> outbox;  // upper-case id → attempts
  for (const TOutboxRecord& r : ListOutbox(profile)) {
    // The outbox id is trimmed, stripped of its urn:uuid prefix and upper-stemmed, so it can be
    // compared with the copy's id, which is normalised the same way at the lookup below. Negative
    // attempt counts become 0.
    outbox[UpperStem(StripUrnUuid(Trim(r.invocationId)))] = std::max(r.attempts, 0);
  }
  // nowText is later compared as text with the copy's x-expiry-time. That ordering holds only
  // while both use the same fixed-width UTC form.
  const std::string nowText = UTCTimestamp(UnixToLocal(now));
  const std::string sent = GetSentFolderName(profile, "");
  std::error_code ec;
  const double expiryHours = CurrentMessageExpiryTime();
  for (const auto& bucket : fs::directory_iterator(sent, ec)) {
    const std::string bucketName = bucket.path().filename().string();
    // Hidden entries and plain files are skipped. ec keeps a listing failure from throwing, and a
    // failure simply ends the loop.
    if (bucketName.empty() || bucketName[0] == '.' || !bucket.is_directory(ec)) continue;
    std::vector<std::string> files = ListQueueFiles(bucket.path().string(), "*.eml");
    // Open copies and finished ones (".eml.done") are read alike. Only the ".done" suffix tells
    // them apart below.
    for (std::string& f : ListQueueFiles(bucket.path().string(), "*.eml.done")) files.push_back(std::move(f));
    for (const std::string& file : files) {
      const std::string head = Head(file, kCopyHead);
      // The header ends at the first blank line. When none falls within kCopyHead, find gives npos
      // and the whole head is treated as header lines.
      const size_t end = head.find("\r\n\r\n");
      const std::vector<std::string> lines = SplitLines(head.substr(0, end));
      TvlSentMessage m;
      m.profile = name;
      m.path = file;
      m.messageId = Clean(Header(lines, "message-id:"), 100);
      // A copy without a Message-ID header takes its id from its file name, for example "abc.eml"
      // gives "ABC".
      if (m.messageId.empty()) m.messageId = UpperStem(fs::path(file).filename().string());
      for (const std::string& line : lines) {
        // The prefix `SMD File ("` is 11 characters long, so substr(11) starts right after the
        // quote. The close >= 11 check keeps the length from going negative.
        if (line.rfind("SMD File (\"", 0) == 0) {
          const size_t close = line.rfind("\")");
          if (close != std::string::npos && close >= 11) m.file = Clean(line.substr(11, close - 11));
          break;
        }
      }
      std::string organisation;
      SplitTo(Header(lines, "To:"), m.recipientMailbox, organisation);
      m.recipientMailbox = Clean(m.recipientMailbox, 200);
      m.recipientName = Clean(organisation, 200);
      if (auto it = directory.byMailbox.find(LowerCase(m.recipientMailbox)); it != directory.byMailbox.end()) {
        // The record's name, when it has one, replaces the name from the To: line. The HPI-O comes
        // only from the record.
        if (!it->second.name.empty()) m.recipientName = it->second.name;
        m.recipientHpio = it->second.hpio;
      }
      const std::string expiry = Header(lines, "x-expiry-time:");
      const std::int64_t expires = UtcSeconds(expiry);
      // The queue time is the expiry minus the expiry period. For example, an expiry at 10:00 with
      // 24 hours gives 10:00 the day before. Without an expiry header, the file's modification
      // time is used.
      m.time = expires > 0 ? expires - static_cast<std::int64_t>(std::llround(expiryHours * 3600)) : MTime(file);
      const std::string deliveredTime = Header(lines, "x-delivered-time:");
      m.responseClass = Clean(Header(lines, "x-delivered-class:"), 40);
      m.responseText = Clean(Header(lines, "x-delivered-text:"));
      const bool done = file.size() > 5 && file.compare(file.size() - 5, 5, ".done") == 0;
      const auto queued = outbox.find(UpperStem(m.messageId));
      // The checks run in this order: a delivered stamp wins, then an Error or Warning class, then
      // a waiting outbox record, then expiry, then the ".done" suffix. A copy that is still queued
      // past its expiry therefore shows as queued, not expired.
      if (!deliveredTime.empty()) {
        m.state = TvlSentState::Delivered;
      } else if (m.responseClass == "Error" || m.responseClass == "Warning") {
        m.state = TvlSentState::Error;
      } else if (queued != outbox.end()) {
        m.state = TvlSentState::Queued;
        if (m.responseText.empty()) {
          // With 0 attempts the text is "not posted yet"; with 3 it is "posted 3 times; no answer
          // yet". A stamped response text is never replaced.
          m.responseText = queued->second == 0 ? "not posted yet"
                                               : "posted " + std::to_string(queued->second) + " times; no answer yet";
        }
      } else if (!expiry.empty() && nowText >= expiry) {
        m.state = TvlSentState::Expired;
      } else if (done) {
        m.state = TvlSentState::Error;
        if (m.responseText.empty()) m.responseText = "not delivered; sent again as a new message, or removed";
      } else {
        m.state = TvlSentState::Transmitted;
        if (m.responseText.empty()) m.responseText = "taken by the receiver; no transport response yet";
      }
      history.sent.push_back(std::move(m));
    }
  }
}

// The sender organisation's identifier of a deliver request, from its head.
std::string SenderOf(const std::string& path) {
  const std::string head = Head(path, kRequestHead);
  const size_t at = head.find("senderOrganisation>");
  if (at == std::string::npos) return {};
  // 19 is the length of "senderOrganisation>". A value longer than 300 bytes, or one with no
  // closing '<', gives an empty sender.
  const size_t start = at + 19;
  const size_t end = head.find('<', start);
  if (end == std::string::npos || end - start > 300) return {};
  return Clean(IdentityFromURI(Trim(head.substr(start, end - start))).identifier, 100);
}

bool MonthFolder(const std::string& name) {
  // Accepts names like "2026-12": seven characters with a dash at index 4, and digits or dashes
  // elsewhere.
  return name.size() == 7 && name[4] == '-' &&
         std::all_of(name.begin(), name.end(), [](char c) { return c == '-' || std::isdigit(static_cast<unsigned char>(c)); });
}

void LoadReceived(const tlegacyVeloraProfile& profile, const std::string& name, const TDirectory& directory,
                  TvlMessageHistory& history) {
  // The delivered documents by message id: the delivery folder first, then
  // the copies (the clinical software may have taken the document).
  std::map<std::string, std::string> delivered;
  const std::string mailbox = MailboxFolder(profile);
  // The copies are listed first and the delivery folder last, so when both hold the same id the
  // delivery folder's file wins in delivered.
  std::vector<std::string> folders{mailbox + "copies/"};
  if (!profile.HealthMessageFolder().empty()) folders.push_back(IncludeTrailingPathDelimiter(profile.HealthMessageFolder()));
  for (const std::string& folder : folders) {
    for (const std::string& file : ListQueueFiles(folder)) delivered[UpperStem(fs::path(file).filename().string())] = file;
  }
  std::vector<std::string> requests = ListQueueFiles(InboxQueueFolder(profile), "*.xml");
  // The first `waiting` entries come from the inbox queue and are marked as waiting. The entries
  // appended from month folders after them are filed ones.
  const size_t waiting = requests.size();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(mailbox + "inbox/", ec)) {
    if (!entry.is_directory(ec) || !MonthFolder(entry.path().filename().string())) continue;
    // Filed under the delivered document's name: "<id>.<its extension>".
    for (std::string& f : ListQueueFiles(entry.path().string())) requests.push_back(std::move(f));
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& path = requests[i];
    TvlReceivedMessage m;
    m.profile = name;
    m.waiting = i < waiting;
    m.path = path;
    m.time = MTime(path);
    // The id is the request's file stem in upper case, the same key used in delivered, so
    // "abc.pdf" in a month folder finds "ABC.pdf" among the delivered files.
    m.messageId = UpperStem(fs::path(path).filename().string());
    m.senderHpio = SenderOf(path);
    if (auto it = directory.nameByHpio.find(m.senderHpio); it != directory.nameByHpio.end()) m.senderName = it->second;
    if (auto it = delivered.find(m.messageId); it != delivered.end()) m.file = it->second;
    history.received.push_back(std::move(m));
  }
}

bool Contains(const std::string& haystack, const std::string& word) {
  // word is already lower case from AllWords, so only the haystack is lowered here.
  return LowerCase(haystack).find(word) != std::string::npos;
}

bool AllWords(std::initializer_list<const std::string*> fields, const std::string& search) {
  auto matches = [&](const std::string& w) {
    for (const std::string* f : fields) {
      if (Contains(*f, w)) return true;
    }
    return false;
  };
  // The search is split on single spaces and blank pieces are skipped, so an empty search returns
  // true. Every remaining word must appear in at least one field.
  for (const std::string& w : SplitString(LowerCase(search), ' ')) {
    if (!Trim(w).empty() && !matches(Trim(w))) return false;
  }
  return true;
}

}  // namespace

const char* SentStateName(TvlSentState state) {
  switch (state) {
    case TvlSentState::Queued: return "queued";
    case TvlSentState::Transmitted: return "transmitted";
    case TvlSentState::Delivered: return "delivered";
    case TvlSentState::Error: return "error";
    case TvlSentState::Expired: return "expired";
  }
  // Reached only for a value outside the enum's named cases.
  return "";
}

TvlMessageHistory LoadMessageHistory(const std::string& home, const std::string& profileName, std::int64_t now) {
  TvlMessageHistory history;
  if (now == 0) now = static_cast<std::int64_t>(std::time(nullptr));
  const std::string folder = IncludeTrailingPathDelimiter(home);
  std::vector<std::string> names = StartFolderProfiles(folder);
  if (!profileName.empty()) {
    // An unknown profile name gives a single error and an otherwise empty history.
    if (std::find(names.begin(), names.end(), profileName) == names.end()) {
      history.errors.push_back("no profile " + profileName + " in " + folder);
      return history;
    }
    names = {profileName};
  }
  for (const std::string& name : names) {
    std::unique_ptr<tlegacyVeloraProfile> profile;
    try {
      profile = std::make_unique<tlegacyVeloraProfile>(folder, name, true);
    } catch (const std::exception& e) {
      history.errors.push_back("profile " + name + ": " + e.what());
      continue;
    }
    // A profile with no user id has no mailbox, so it adds neither sent nor received items.
    if (profile->userID.empty()) continue;  // no mailbox: nothing sent or received
    try {
      TDirectory directory;
      // The receiver records are read from the folder that holds the profile's own ACI file.
      if (profile->ACI && !profile->ACI->Filename.empty()) {
        directory.Load(fs::path(profile->ACI->Filename).parent_path().string());
      }
      LoadSent(*profile, name, directory, now, history);
      LoadReceived(*profile, name, directory, history);
    } catch (const std::exception& e) {
      history.errors.push_back("profile " + name + ": " + e.what());
    }
  }
  // Problem items are listed once for the start folder. An empty profileName lists every profile.
  TvlQueueListing problems =
      ListQueueItems(folder, profileName, {TvlQueueKind::Undeliverable, TvlQueueKind::Rejected}, now);
  for (std::string& error : problems.errors) history.errors.push_back(std::move(error));
  for (TvlQueueItem& item : problems.items) {
    TvlProblemMessage p;
    p.profile = item.profile;
    p.queue = item.queue;
    p.id = item.id;
    // The time is rebuilt from the age, so an item 600 seconds old at now 1000000 gets time
    // 999400.
    p.time = now - item.ageSeconds;
    p.file = item.file;
    p.recipient = Clean(item.recipient, 200);
    p.reason = Clean(item.reason, 1000);
    p.path = item.path;
    history.problems.push_back(std::move(p));
  }
  // The sorts are stable, so items with equal times keep their load order.
  auto newest = [](const auto& a, const auto& b) { return a.time > b.time; };
  std::stable_sort(history.sent.begin(), history.sent.end(), newest);
  std::stable_sort(history.received.begin(), history.received.end(), newest);
  std::stable_sort(history.problems.begin(), history.problems.end(), newest);
  return history;
}

bool MatchesSearch(const TvlSentMessage& m, const std::string& search) {
  return AllWords({&m.recipientName, &m.recipientHpio, &m.recipientMailbox, &m.file, &m.messageId, &m.profile}, search);
}
bool MatchesSearch(const TvlReceivedMessage& m, const std::string& search) {
  return AllWords({&m.senderName, &m.senderHpio, &m.file, &m.messageId, &m.profile}, search);
}
bool MatchesSearch(const TvlProblemMessage& m, const std::string& search) {
  return AllWords({&m.recipient, &m.file, &m.id, &m.reason, &m.profile}, search);
}

TvlQueueOutcome RetryProblem(const std::string& home, const TvlProblemMessage& item) {
  if (item.queue != TvlQueueKind::Undeliverable) {
    // Rejected items are refused here; they can only be removed.
    return {item.id, false, item.id + " is a received file; only undeliverable documents are sent again"};
  }
  std::vector<TvlQueueOutcome> outcomes = RetryUndeliverable(home, item.profile, {item.id}, false);
  // When the queue no longer holds the id, no outcome comes back, and one is made up saying so.
  if (outcomes.empty()) return {item.id, false, item.id + " is no longer undeliverable"};
  return outcomes.front();
}

TvlQueueOutcome RemoveProblem(const std::string& home, const TvlProblemMessage& item) {
  std::vector<TvlQueueOutcome> outcomes = RemoveQueueItems(home, item.profile, {item.id});
  if (outcomes.empty()) return {item.id, false, item.id + " is no longer queued"};
  return outcomes.front();
}

}  // namespace velora
