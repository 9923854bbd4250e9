/*
 * Renders name=value result lines so that no name or value can add or split a line, with one
 * exception: a PEM certificate value keeps its own lines. TvlResultList keeps its lines in a
 * vector and holds a lower-case name index of their positions. Set marks duplicate lines removed
 * instead of erasing them, so every stored position stays valid, and every reader skips removed
 * lines. SetResult applies the same replace-or-drop rules to a plain vector of lines that are
 * already rendered.
 */
#include "common/common.h"
#include "security/security.h"

namespace velora {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and above pass through unchanged, so UTF-8 text is kept as it is.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        // High nibble, then low nibble: byte 0x1B becomes "\x1B".
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        break;
    }
  }
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// One certificate in PEM as the crypto library writes it: the BEGIN line,
// lines of Base64 (padding only at the end of the last), the END line; line
// breaks CR LF or LF, one after the END line allowed. The lines, or none.
std::vector<std::string_view> CertificatePemLines(std::string_view value) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < value.size()) {
    // Splitting at LF and dropping one trailing CR accepts both CR LF and LF; a final break after
    // the END line adds no empty line, but a second break would, and the check below would then
    // reject it.
    const size_t end = value.find('\n', at);
    std::string_view line = value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (lines.size() < 3 || lines.front() != "-----BEGIN CERTIFICATE-----" ||
      lines.back() != "-----END CERTIFICATE-----") {
    return {};
  }
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    const bool last = i + 2 == lines.size();
    size_t padding = 0;
    // At most two '=' are removed, and only from the last Base64 line; an '=' on any other line
    // fails the character check.
    while (last && !line.empty() && line.back() == '=' && padding < 2) {
      line.remove_suffix(1);
      ++padding;
    }
    // The limit of 76 counts the padding, so a last line of 74 characters plus "==" passes.
    if (line.empty() || line.size() + padding > 76) return {};
    for (const char c : line) {
      if (!IsBase64Char(c)) return {};
    }
  }
  return lines;
}

}  // namespace

std::string ResultLineText(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 1);
  AppendEscaped(line, name);
  line += '=';
  // The signer's certificate in PEM is shown on its own lines, the form
  // DetachCertificate reads back.
  if (SameText(name, kCertificateLineName)) {
    const std::vector<std::string_view> pem = CertificatePemLines(value);
    for (size_t i = 0; i < pem.size(); ++i) {
      if (i > 0) line += "\r\n";
      line += pem[i];
    }
    if (!pem.empty()) return line;
  }
  AppendEscaped(line, value);
  return line;
}

void SetResult(std::vector<std::string>& list, std::string_view name, std::string_view value) {
  std::string shownName;
  AppendEscaped(shownName, name);
  // Every line of the name: the first keeps its place, the others go.
  int first = -1;
  for (size_t i = 0; i < list.size();) {
    const size_t eq = list[i].find('=');
    // The escaped name is compared because the stored lines were written by ResultLineText, which
    // escapes names.
    if (eq != std::string::npos && SameText(std::string_view(list[i]).substr(0, eq), shownName)) {
      // An empty value leaves first unset, so every line of the name is erased and nothing is
      // added.
      if (first < 0 && !value.empty()) {
        first = static_cast<int>(i);
        ++i;
      } else {
        // Nothing follows the erase that moves i forward, because the next line has shifted into
        // place i.
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      }
      continue;
    }
    ++i;
  }
  if (value.empty()) return;
  std::string line = ResultLineText(name, value);
  if (first >= 0) {
    list[static_cast<size_t>(first)] = std::move(line);
  } else {
    list.push_back(std::move(line));
  }
}

TvlResultList::TvlResultList(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    // Without a value the line names nothing, but is kept as it stands.
    if (eq == std::string::npos || eq + 1 == line.size()) {
      // The whole line is stored as the name; Text escapes it and writes it back, so "a=" shows
      // again as "a=".
      lines_.push_back({line, {}, true, false});
    } else {
      Append(std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1));
    }
  }
}

void TvlResultList::Set(std::string_view name, std::string_view value) {
  auto found = index_.find(LowerCase(name));
  if (found != index_.end()) {
    std::vector<size_t>& positions = found->second;
    // The loop starts at 0 when removing and at 1 when replacing, so only the first line survives
    // a replacement; for example, lines "A=1" and "a=2" with Set("A","3") leave "A=3", and the
    // second line is flagged removed.
    for (size_t i = value.empty() ? 0 : 1; i < positions.size(); ++i) lines_[positions[i]].removed = true;
    if (value.empty()) {
      index_.erase(found);
      return;
    }
    // Each index entry therefore holds at least one position, which is what lets Get call front()
    // without checking.
    positions.resize(1);
    // The line takes the spelling of the name given to this call.
    lines_[positions.front()].name = std::string(name);
    lines_[positions.front()].value = std::string(value);
    return;
  }
  if (!value.empty()) Append(name, value);
}

void TvlResultList::Append(std::string_view name, std::string_view value) {
  if (value.empty()) return;  // a name without a value is not listed
  // The position is taken before push_back, so it is the index of the new line.
  index_[LowerCase(name)].push_back(lines_.size());
  lines_.push_back({std::string(name), std::string(value), false, false});
}

void TvlResultList::Append(const TvlResultList& other) {
  for (const Line& line : other.lines_) {
    if (line.removed) continue;
    // Bare lines are copied without being indexed; named lines go through Append, which gives them
    // positions in this list.
    if (line.bare) {
      lines_.push_back(line);
    } else {
      Append(line.name, line.value);
    }
  }
}

std::string TvlResultList::Get(std::string_view name) const {
  const auto found = index_.find(LowerCase(name));
  return found == index_.end() ? std::string() : lines_[found->second.front()].value;
}

bool TvlResultList::Has(std::string_view name) const { return index_.count(LowerCase(name)) != 0; }

std::string TvlResultList::Text() const {
  std::string text;
  for (const Line& line : lines_) {
    if (line.removed) continue;
    if (line.bare) {
      std::string escaped;
      AppendEscaped(escaped, line.name);
      text += escaped;
    } else {
      text += ResultLineText(line.name, line.value);
    }
    // CR LF also ends the last line.
    text += "\r\n";
  }
  return text;
}

}  // namespace velora
