// `velora queue`: the queues of a start folder in the manner of mail-queue
// tools: list them, send undeliverable documents again, delete items.
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/cli/cli.h"
#include "app/queue.h"
#include "app/status.h"
#include "common/common.h"

namespace velora::cli {
namespace {

// The start folder of --home (else the default one), absolute, with the
// environment pointed at it so that its settings apply; empty when it is not
// a start folder.
std::string QueueHome(const Args& args) {
  // Without --home, StartDir() is used. A folder that is not a start folder gives an empty result
  // and leaves VELORA_HOME unchanged. Otherwise the path is made absolute, normalised and ended
  // with a delimiter; for example, site/../home becomes the current folder followed by home/.
  // setenv overwrites any earlier value.
  std::string home = args.get("home", "");
  if (home.empty()) home = StartDir();
  if (!IsStartFolder(home)) return {};
  home = IncludeTrailingPathDelimiter(std::filesystem::absolute(home).lexically_normal().string());
  ::setenv("VELORA_HOME", home.c_str(), 1);
  return home;
}

std::string OutcomesJson(const std::string& home, const std::vector<TvlQueueOutcome>& outcomes) {
  std::ostringstream out;
  // The output is one object, {"home":…,"results":[…]}, followed by a newline. The comma goes
  // before every entry but the first, and every string passes through JsonQuote.
  out << "{\"home\":" << JsonQuote(home) << ",\"results\":[";
  for (size_t i = 0; i < outcomes.size(); ++i) {
    out << (i ? "," : "") << "{\"id\":" << JsonQuote(outcomes[i].id)
        << ",\"done\":" << (outcomes[i].done ? "true" : "false") << ",\"text\":" << JsonQuote(outcomes[i].text) << "}";
  }
  out << "]}\n";
  return out.str();
}

// Prints the outcomes; exit 0 when every one was done, else 1.
int Report(const Args& args, const std::string& home, const std::vector<TvlQueueOutcome>& outcomes,
           const std::string& none) {
  bool allDone = true;
  // An empty list counts as all done, so it exits 0.
  for (const TvlQueueOutcome& o : outcomes) allDone = allDone && o.done;
  if (args.has("json")) {
    std::cout << OutcomesJson(home, outcomes);
  } else {
    for (const TvlQueueOutcome& o : outcomes) std::cout << (o.done ? "" : "not done: ") << o.text << "\n";
    // The none text is printed only in text mode and only when there are no outcomes. remove
    // passes an empty text, which prints an empty line.
    if (outcomes.empty()) std::cout << none << "\n";
  }
  return allDone ? kExitOk : kExitFailure;
}

int Queue(const std::vector<std::string>& argv) {
  const std::string cmd = "queue";
  Args args(argv, {"json", "all", "yes"});
  if (!args.error().empty()) return UsageError(cmd, args.error());
  std::vector<std::string> words = args.positional();
  // The first word is taken as the action only when it is retry or remove. Otherwise every word is
  // read as a queue name to list.
  const std::string action = !words.empty() && (words[0] == "retry" || words[0] == "remove") ? words[0] : "";
  if (!action.empty()) words.erase(words.begin());
  const std::string profile = args.get("profile", "");
  // --profile given without a name is refused, while an absent --profile gives the empty name used
  // for every profile.
  if (args.has("profile") && profile.empty()) return UsageError(cmd, "--profile needs a profile name");

  if (action.empty()) {
    if (args.has("all") || args.has("yes")) return UsageError(cmd, "--all and --yes go with retry and remove");
    std::vector<TvlQueueKind> queues;
    for (const std::string& word : words) {
      const auto kind = QueueKindNamed(word);
      if (!kind) return UsageError(cmd, "unknown queue " + word + " (outbox, undeliverable, rejected or inbox)");
      queues.push_back(*kind);
    }
    const std::string home = QueueHome(args);
    // Listing does not require a start folder. When QueueHome rejects the folder, the raw --home
    // (or the default) is passed on, and QueueListingVerdict chooses the exit code.
    const TvlQueueListing listing = ListQueueItems(home.empty() ? args.get("home", StartDir()) : home, profile, queues);
    std::cout << (args.has("json") ? QueueListingJson(listing) : QueueListingText(listing));
    return QueueListingVerdict(listing);
  }

  const std::string home = QueueHome(args);
  // retry and remove both need a start folder, so VELORA_HOME points at it before anything is
  // moved or deleted.
  if (home.empty()) return UsageError(cmd, "not a start folder: " + IncludeTrailingPathDelimiter(args.get("home", StartDir())));
  if (action == "retry") {
    if (args.has("yes")) return UsageError(cmd, "--yes goes with remove");
    // This requires exactly one of ids or --all. retry with neither, or retry --all with an id, is
    // a usage error.
    if (args.has("all") == !words.empty()) return UsageError(cmd, "retry takes either ids or --all");
    return Report(args, home, RetryUndeliverable(home, profile, words, args.has("all")), "No undeliverable documents.");
  }
  if (args.has("all")) return UsageError(cmd, "remove takes ids (--all goes with retry)");
  if (words.empty()) return UsageError(cmd, "remove takes the ids of the items to delete");
  // --yes is checked last, so the other usage errors are reported first, and nothing is deleted
  // without it.
  if (!args.has("yes")) return UsageError(cmd, "remove deletes for good; confirm with --yes (nothing was removed)");
  return Report(args, home, RemoveQueueItems(home, profile, words), "");
}

// The help text describes three forms: listing, retry and remove, matching the branches of Queue.
CommandRegistration queueCommand(
    {"queue", "list the queues; send undeliverable documents again; delete items",
     "usage: velora queue [--home DIR] [--profile NAME] [--json] [outbox|undeliverable|rejected|inbox]...\n"
     "       velora queue retry (ID... | --all) [--home DIR] [--profile NAME] [--json]\n"
     "       velora queue remove ID... --yes [--home DIR] [--profile NAME] [--json]\n\n"
     "Lists the items of the queues named (all four without a name) of every profile of\n"
     "the start folder DIR (else $VELORA_HOME), or of profile NAME: one block per item\n"
     "with its id, queue, profile, age and attempts, then its file, recipient and the\n"
     "reason it waits there.\n"
     "  outbox         sealed messages waiting for the receiver's answer (id: the\n"
     "                 message's invocation id; age since first queued)\n"
     "  undeliverable  documents refused before sealing, with the reason (id: file name)\n"
     "  rejected       received files that could not be read (id: file name)\n"
     "  inbox          received messages waiting to be opened (id: invocation id)\n"
     "--json prints one JSON object instead. Exit 0, 1 when undeliverable documents or\n"
     "rejected files are listed, 2 when DIR is not a start folder or a profile cannot\n"
     "be read.\n\n"
     "retry moves the undeliverable documents ID... (--all: every one) back into the\n"
     "outbound folder, where the next cycle seals and sends them as new messages. A\n"
     "document whose bytes already wait in the outbound folder or are queued in the\n"
     "outbox is left where it is, so nothing is sent twice.\n"
     "remove deletes the items ID... from whichever queue holds them (an outbox\n"
     "message is not sent; its sent copy is finished with); it does nothing without\n"
     "--yes. Both work while `velora run` runs; exit 0 when every id was done, 1 when\n"
     "one was not, 2 for bad usage.\n",
     Queue});

}  // namespace
}  // namespace velora::cli
