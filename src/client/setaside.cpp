/*
 * Records, reads and removes the hidden note that says why a file was set aside, kept next to that
 * file. NoteSetAside writes the note through WriteQueueFile and swallows every failure, so setting
 * a file aside never fails because of its note. ReadSetAsideNote bounds the size before reading
 * and turns an absent or unreadable note into nothing. Reasons pass through OneLine both when
 * written and when read.
 */
#include "client/setaside.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "client/mailbox.h"
#include "common/common.h"

namespace velora {
namespace {

constexpr size_t kMaxReason = 4000;
constexpr size_t kMaxNote = 8192;

std::string OneLine(const std::string& text) {
  std::string out;
  // Cuts to 4000 bytes first, then replaces each control byte, including CR and LF, with '?', so a
  // reason can never add a line to the note.
  for (unsigned char c : text.substr(0, kMaxReason)) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

}  // namespace

std::string SetAsideNoteFile(const std::string& file) {
  const std::filesystem::path path(file);
  return IncludeTrailingPathDelimiter(path.parent_path().string()) + "." + path.filename().string() + ".why";
}

void NoteSetAside(const std::string& file, const std::string& reason) noexcept {
  try {
    const std::string text = "Time=" + std::to_string(static_cast<long long>(std::time(nullptr))) +
                             "\r\nReason=" + OneLine(reason) + "\r\n";
    WriteQueueFile(SetAsideNoteFile(file), text, 0600);
  } catch (...) {
    // Without the note the queue tools show no reason; the file is set aside all the same.
  }
}

std::optional<TSetAsideNote> ReadSetAsideNote(const std::string& file) {
  const std::string path = SetAsideNoteFile(file);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Size is checked before reading, so a note over 8192 bytes, or one whose size cannot be
  // learned, is treated as absent and never loaded.
  if (ec || size > kMaxNote) return std::nullopt;
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  TSetAsideNote note;
  for (const std::string& line : SplitLines(bytes)) {
    const std::string name = NameOf(line);
    if (SameText(name, "Time")) {
      // A non-numeric Time gives 0. When a name repeats, the last line wins.
      note.time = std::strtoll(ValueOf(line).c_str(), nullptr, 10);
    } else if (SameText(name, "Reason")) {
      note.reason = OneLine(ValueOf(line));
    }
  }
  return note;
}

void RemoveSetAsideNote(const std::string& file) noexcept {
  try {
    ::unlink(SetAsideNoteFile(file).c_str());
  } catch (...) {
    // Out of memory for a path: the note stays, which only shows a stale reason.
  }
}

}  // namespace velora
