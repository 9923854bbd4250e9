// Why a file was set aside: a document refused into the "undeliverable"
// folder, a received file moved to "inbox/rejected/". The reason is kept
// beside the file in a hidden note, so that the queue tools can show it
// without the event log:
//   <folder>/.<file name>.why    CR LF lines "Time=<seconds since the epoch>"
//                                and "Reason=<text>", written whole
// The note is hidden (leading "."), so folder scans (ListQueueFiles) and the
// counts of the status never take it for a queued file. A note outlives its
// file only when the file was moved by hand; RemoveSetAsideNote drops it.
//
// Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velora {

struct TSetAsideNote {
  std::int64_t time = 0;  // when the file was set aside, seconds since the epoch
  std::string reason;     // one line, control characters replaced by "?"
};

// The note's path for the file (full path of the set-aside file).
std::string SetAsideNoteFile(const std::string& file);
// Writes the note for the file (reason cut to 4000 bytes, one line). A note
// that cannot be written is left out: the refusal itself must not fail.
void NoteSetAside(const std::string& file, const std::string& reason) noexcept;
// The note of the file; nothing when there is none or it cannot be read.
std::optional<TSetAsideNote> ReadSetAsideNote(const std::string& file);
// Removes the note of the file (none is fine).
void RemoveSetAsideNote(const std::string& file) noexcept;

}  // namespace velora
