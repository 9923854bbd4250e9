// String cutting helpers and name=value line lists.
#include <algorithm>
#include <cctype>

#include "common/common.h"

namespace velora {

namespace {
// Only A–Z and a–z are mapped; every other byte, UTF-8 bytes included, passes unchanged whatever
// the locale.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

// Removes every occurrence of any character of chars, not only at the ends: ("a-b c", "- ") gives
// "abc".
std::string StripAnyOf(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (chars.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

std::string leftofchars(std::string_view text, std::string_view sub) {
  size_t p = text.find(sub);
  return std::string(p == std::string_view::npos ? text : text.substr(0, p));
}

// Returns empty when sub is absent, whereas leftofchars returns the whole text.
std::string rightofchars(std::string_view text, std::string_view sub) {
  size_t p = text.find(sub);
  if (p == std::string_view::npos) return {};
  return std::string(text.substr(p + sub.size()));
}

// n counts from 1: field("a;b;c", ';', 2) gives "b", n of 4 gives empty, and an empty field
// between two separators also gives empty.
std::string field(std::string_view line, char separator, int n) {
  if (n < 1 || line.empty() || separator == '\0') return {};
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    size_t p = line.find(separator, start);
    if (p == std::string_view::npos) return {};
    start = p + 1;
  }
  size_t end = line.find(separator, start);
  return std::string(line.substr(start, end == std::string_view::npos ? line.size() - start : end - start));
}

int countoccurrence(std::string_view text, std::string_view sub) {
  if (sub.empty()) return 0;
  int count = 0;
  // The search resumes after each match, so matches do not overlap: "aa" occurs once in "aaa".
  for (size_t p = text.find(sub); p != std::string_view::npos; p = text.find(sub, p + sub.size())) {
    ++count;
  }
  return count;
}

// Takes the text between the first from and the next to after it: lop("x[ab]y", "[", "]") gives
// "ab"; it is empty when either is missing.
std::string lop(std::string_view text, std::string_view from, std::string_view to) {
  size_t a = text.find(from);
  if (a == std::string_view::npos) return {};
  a += from.size();
  size_t b = text.find(to, a);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(a, b - a));
}

std::string RemoveFileExtn(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  size_t sep = fileName.find_last_of("/\\");
  // A dot before the last path separator belongs to a folder, so "dir.v2/file" is returned whole.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    return std::string(fileName);
  }
  return std::string(fileName.substr(0, dot));
}

// Drops everything up to and including the first colon: "ns:Name" gives "Name".
std::string removePrefix(std::string_view nodeName) {
  size_t p = nodeName.find(':');
  return std::string(p == std::string_view::npos ? nodeName : nodeName.substr(p + 1));
}

bool SameNameSpace(std::string_view ns1, std::string_view ns2) {
  std::string a(ns1), b(ns2);
  // Both names get a trailing slash before a case-insensitive compare, so "urn:a" and "URN:A/"
  // count as the same.
  if (a.empty() && b.empty()) return true;
  if (a.empty() || a.back() != '/') a.push_back('/');
  if (b.empty() || b.back() != '/') b.push_back('/');
  return SameText(a, b);
}

std::string Trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && static_cast<unsigned char>(text[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(text[b - 1]) <= ' ') --b;
  return std::string(text.substr(a, b - a));
}

int DigitsValue(std::string_view text) {
  // At most nine digits keeps the value within int (999999999 at most); empty text, a sign or any
  // other non-digit gives -1.
  if (text.empty() || text.size() > 9) return -1;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

size_t FindNoCase(std::string_view haystack, std::string_view needle, size_t from) {
  // An empty needle is found at from whenever from lies within the text.
  if (needle.empty()) return from <= haystack.size() ? from : std::string_view::npos;
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    // A cheap check of the first byte skips most positions before the full comparison.
    if (LowerAscii(haystack[i]) != LowerAscii(needle[0])) continue;
    if (SameText(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool ContainsText(std::string_view haystack, std::string_view needle) {
  return FindNoCase(haystack, needle) != std::string_view::npos;
}

bool StartsText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// The result always has at least one element: "" gives {""}, and "a,,b" gives {"a", "", "b"}.
std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = text.find(separator, start);
    if (p == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, p - start));
    start = p + 1;
  }
}

// CR, LF and CRLF each end one line; a final line end adds no empty line, but blank lines inside
// are kept: "a\r\n\nb" gives {"a", "", "b"}.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// The split is at the first '=', so a value may itself contain '=': "k=a=b" has name "k" and value
// "a=b"; a line with no '=' is all name with an empty value.
std::string NameOf(std::string_view line) {
  size_t p = line.find('=');
  return std::string(p == std::string_view::npos ? line : line.substr(0, p));
}

std::string ValueOf(std::string_view line) {
  size_t p = line.find('=');
  return p == std::string_view::npos ? std::string() : std::string(line.substr(p + 1));
}

// Only lines that contain '=' are considered; names compare without regard to case, and the first
// match wins.
int IndexOfName(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    size_t p = l.find('=');
    if (p != std::string::npos && SameText(std::string_view(l).substr(0, p), name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string ValueFor(const std::vector<std::string>& lines, std::string_view name) {
  int i = IndexOfName(lines, name);
  return i < 0 ? std::string() : ValueOf(lines[static_cast<size_t>(i)]);
}

// A replaced line keeps its position but takes the name in the casing given here.
void SetValue(std::vector<std::string>& lines, std::string_view name, std::string_view value) {
  int i = IndexOfName(lines, name);
  std::string line = std::string(name) + "=" + std::string(value);
  if (i < 0) {
    lines.push_back(std::move(line));
  } else {
    lines[static_cast<size_t>(i)] = std::move(line);
  }
}

TtextValuePair getIndexedStringPair(int index, const std::vector<std::string>& list) {
  if (index < 0 || index >= static_cast<int>(list.size())) return {};
  const std::string& l = list[static_cast<size_t>(index)];
  return {NameOf(l), ValueOf(l)};
}

// ---------------------------------------------------------------------------
// Log text

namespace {

// Length of the well-formed UTF-8 sequence at the start of s and its code
// point; 0 when the bytes there are not one (overlong forms, surrogates, code
// points past U+10FFFF and cut sequences included).
size_t Utf8Sequence(std::string_view s, char32_t& cp) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // EscapeLogText only calls this with a non-empty view, so reading the first byte is valid.
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t min = 0;
  // Lead bytes C0, C1 and F5–FF are refused up front: C0 and C1 could only start overlong two-byte
  // forms, and F5 and above would exceed U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected here, before any continuation byte is
  // read.
  if (s.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The min check catches overlong forms: E0 80 80 decodes to 0, which is below 0x800, so it is
  // refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// Characters that move the cursor, end a line or reorder text on screens and
// in viewers, though they are not ASCII controls: the C1 controls (NEL among
// them), the line and paragraph separators and the bidirectional overrides.
bool HiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Writes the given number of hex digits, most significant first: 0x1B with 2 digits gives "1B".
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // For ASCII, tab is kept, newline and CR become \n and \r, and other controls and DEL become
    // \xNN, so ESC is written as "\x1B".
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t length = Utf8Sequence(text.substr(i), cp);
    if (length == 0) {
      // Each invalid byte is escaped on its own, so the next byte is examined afresh and valid
      // text after a bad byte survives unchanged.
      AppendHex(out, "\\x", c, 2);  // a byte that is no character of UTF-8
      ++i;
    } else if (HiddenControl(cp)) {
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
      i += length;
    } else {
      // A valid character that is not hidden is copied as its original bytes, so accented letters
      // and other scripts stay readable.
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace velora
