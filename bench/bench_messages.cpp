// Loading the message history of a busy start folder, as the window's
// "Messages" tab does on each refresh: 10,000 sent copies (a third of them
// stamped with a transport response, a tenth still queued), 2,000 received
// requests with their delivered documents and 500 undeliverable documents,
// then one search over all of them. Reports the load time per history and
// items per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/installdata.h"
#include "app/messages.h"
#include "client/mailbox.h"
#include "client/receiving.h"
#include "client/sending.h"
#include "client/sentstore.h"
#include "client/setaside.h"
#include "common/common.h"
#include "identity/profile.h"
#include "identity/teststart.h"
#include "pki/testpki.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// These counts both shape the folder and serve as the totals that a full load must return, so
// changing one keeps the check in BM_LoadMessageHistory consistent.
constexpr int kSent = 10000;
constexpr int kReceived = 2000;
constexpr int kUndeliverable = 500;

// Builds a throwaway start folder under the temp directory and points VELORA_HOME at it. The
// destructor deletes the whole tree, including the PKI.
class BusyFolder {
 public:
  BusyFolder() {
    // The process id keeps runs that happen at the same time apart. The trailing slash matters
    // because every path below is built by plain concatenation.
    root_ = (fs::temp_directory_path() / ("velora-bench-messages-" + std::to_string(::getpid()))).string() + "/";
    home_ = root_ + "home/";
    ForceDirectories(home_);
    ::setenv("VELORA_HOME", home_.c_str(), 1);
    InstallDefaultData(home_);
    const std::vector<TestOrganisation> orgs = DefaultTestOrganisations();
    MakeTestPKI(root_ + "pki/", orgs);
    // The start folder is given the PKI folder written by the call above, so that call must come
    // first.
    MakeTestStartFolder(home_, orgs[0], root_ + "pki/");
    tlegacyVeloraProfile profile(home_, orgs[0].mailbox, true);
    const std::string expiry = UTCTimestamp(Now() + 8);
    for (int i = 0; i < kSent; ++i) {
      const std::string id = getUniqueIdentifier();
      std::string text = SentMessageText(std::string(2000, 'x'), "lab@harbour.example_" + std::to_string(i) + ".hl7",
                                         id, expiry, "To: <lab@harbour.example>\"Harbour\"", "From: <me> \"Me\"");
      // Indices 0, 3, 6 and so on get these transport-response headers in front of the text, so
      // 3,334 of the 10,000 copies carry a delivery result.
      if (i % 3 == 0) text = "x-delivered-class: Success\r\nx-delivered-time: 2026-12-14T09:00:00.000Z\r\n" + text;
      const std::string copy = SentMessageFile(profile, id);
      ForceDirectories(fs::path(copy).parent_path().string());
      WriteFileAtomic(copy, text);
      // Indices 1, 11, 21 and so on also get a queue file named by the id without its urn prefix,
      // which makes 1,000 queued copies.
      if (i % 10 == 1) {
        WriteFileAtomic(OutboxQueueFolder(profile) + StripUrnUuid(id) + ".xml",
                        id + "\r\nhttps://127.0.0.1:9/smd\r\n0\r\n0\r\n\r\n<Envelope/>");
      }
    }
    const std::string month = MailboxFolder(profile) + "inbox/2026-12/";
    const std::string delivery = IncludeTrailingPathDelimiter(profile.HealthMessageFolder());
    ForceDirectories(month);
    ForceDirectories(delivery);
    for (int i = 0; i < kReceived; ++i) {
      // One stripped id names both the inbox envelope and its delivered document, so the two pair
      // up.
      const std::string id = StripUrnUuid(getUniqueIdentifier());
      WriteFileAtomic(month + id + ".hl7", "<Envelope><smsg:senderOrganisation>http://ns.electronichealth.net.au/id/hi/"
                                           "hpio/1.0/8003629900000015</smsg:senderOrganisation>" +
                                               std::string(8000, ' ') + "</Envelope>");
      WriteFileAtomic(delivery + id + ".hl7", "MSH|");
    }
    const std::string undeliverable = OutboundFolder(profile) + "undeliverable/";
    ForceDirectories(undeliverable);
    for (int i = 0; i < kUndeliverable; ++i) {
      const std::string file = undeliverable + "nobody@nowhere.example_" + std::to_string(i) + ".hl7";
      WriteFileAtomic(file, "MSH|");
      // Each undeliverable document is recorded with a reason, as well as being placed in the
      // undeliverable folder.
      NoteSetAside(file, "Recipient for message cannot be located");
    }
  }
  ~BusyFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const std::string& home() const { return home_; }

 private:
  std::string root_, home_;
};

// One folder for every benchmark of the program; removed at exit.
const BusyFolder& Folder() {
  // This function-local static is built on the first call by either benchmark, so the folder's
  // setup cost stays out of both timed loops. It is destroyed at program exit, which removes the
  // tree.
  static BusyFolder folder;
  return folder;
}

void BM_LoadMessageHistory(benchmark::State& state) {
  const BusyFolder& folder = Folder();
  size_t items = 0;
  for (auto _ : state) {
    const TvlMessageHistory history = LoadMessageHistory(folder.home());
    // A history short of any count means files were skipped, so its time would not be comparable
    // and the run stops with an error.
    if (history.sent.size() != kSent || history.received.size() != kReceived ||
        history.problems.size() != kUndeliverable) {
      state.SkipWithError("the history does not hold every item");
      return;
    }
    // A full history adds 12,500 items per iteration, so five iterations report 62,500 items
    // processed.
    items += history.sent.size() + history.received.size() + history.problems.size();
    benchmark::DoNotOptimize(history);
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
// The run is fixed at five loads, because each load reads every file written above.
BENCHMARK(BM_LoadMessageHistory)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SearchMessageHistory(benchmark::State& state) {
  const BusyFolder& folder = Folder();
  // The history is loaded once, outside the loop, so only the matching is timed.
  const TvlMessageHistory history = LoadMessageHistory(folder.home());
  for (auto _ : state) {
    size_t found = 0;
    for (const TvlSentMessage& m : history.sent) found += MatchesSearch(m, "harbour 77") ? 1 : 0;
    for (const TvlReceivedMessage& m : history.received) found += MatchesSearch(m, "harbour 77") ? 1 : 0;
    for (const TvlProblemMessage& m : history.problems) found += MatchesSearch(m, "harbour 77") ? 1 : 0;
    // Keeping the count alive stops the matching loops from being dropped as unused.
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_SearchMessageHistory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velora
