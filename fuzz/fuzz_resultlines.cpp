// The result lists verdicts are shown as: whatever names and values are set
// or appended (line breaks, control characters, any bytes), the text holds
// exactly one CR LF ended line per entry (a signer certificate's PEM lines
// apart), no other control character, and reads back to the same text. A plain model of the list's rules checks the
// setting and removing; the details-list form (SetResult) must agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"
#include "security/security.h"

namespace {

struct Entry {
  std::string name;
  std::string value;
};

// The rules of a result list, written the slow and obvious way.
void ModelSet(std::vector<Entry>& model, const std::string& name, const std::string& value) {
  bool kept = false;
  for (size_t i = 0; i < model.size();) {
    if (!velora::SameText(model[i].name, name)) {
      ++i;
    } else if (!kept && !value.empty()) {
      model[i] = {name, value};
      kept = true;
      ++i;
    } else {
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!kept && !value.empty()) model.push_back({name, value});
}

std::string ModelText(const std::vector<Entry>& model) {
  std::string text;
  for (const auto& entry : model) text += velora::ResultLineText(entry.name, entry.value) + "\r\n";
  return text;
}

// Every line ends with CR LF, and no other control character is left.
bool OnlyWholeLines(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      return false;
    }
  }
  return text.empty() || text.back() == '\n';
}

// The next piece of the input up to a NUL (or its end).
std::string Piece(std::string_view& input) {
  const size_t end = input.find('\0');
  std::string piece(input.substr(0, end));
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return piece;
}

// A name as the code gives them: short, printable, without "=".
std::string AsName(const std::string& piece) {
  std::string name;
  for (const char c : piece) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '=' && byte >= 0x20 && byte != 0x7F) name += c;
  }
  return name.substr(0, 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  velora::TvlResultList list;
  std::vector<Entry> model;
  std::vector<std::string> details;
  bool appended = false;
  for (int steps = 0; !input.empty() && steps < 64; ++steps) {
    const char op = input.front();
    input.remove_prefix(1);
    const std::string rawName = Piece(input);
    const std::string name = AsName(rawName);
    const std::string value = Piece(input);
    if ((op & 1) == 0) {
      list.Set(name, value);
      ModelSet(model, name, value);
      velora::SetResult(details, name, value);
    } else {
      list.Append(name, value);
      if (!value.empty()) model.push_back({name, value});
      appended = true;
    }
    const std::string line = velora::ResultLineText(rawName, value);
    if (!OnlyWholeLines(line + "\r\n")) __builtin_trap();
    // Only a certificate's PEM lines may stand below its name.
    if (line.find_first_of("\r\n") != std::string::npos && !velora::SameText(rawName, velora::kCertificateLineName)) {
      __builtin_trap();
    }
  }
  const std::string text = list.Text();
  if (text != ModelText(model) || !OnlyWholeLines(text)) __builtin_trap();
  // One line per entry (a certificate's PEM lines apart), and the text reads
  // back to itself.
  size_t expected = 0;
  for (const auto& entry : model) {
    const std::string line = velora::ResultLineText(entry.name, entry.value);
    ++expected;
    for (size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at + 2)) ++expected;
  }
  const std::vector<std::string> lines = velora::SplitLines(text);
  if (lines.size() != expected) __builtin_trap();
  if (velora::TvlResultList(lines).Text() != text) __builtin_trap();
  // Without appends the details-list form holds the same lines.
  if (!appended) {
    std::string joined;
    for (const auto& detail : details) joined += detail + "\r\n";
    if (joined != text) __builtin_trap();
  }
  // Lines read from any text come out whole.
  if (!OnlyWholeLines(velora::TvlResultList(velora::SplitLines(std::string_view(reinterpret_cast<const char*>(data), size))).Text())) {
    __builtin_trap();
  }
  return 0;
}
