/*
 * Turns UTF-8 and UTF-16 text into code points and back into UTF-8, so callers can count and cut
 * text by character rather than by byte. CodePoints does the decoding that FirstCharacters relies
 * on. FirstCharacters and Utf16ToUtf8 build their output through AppendUtf8.
 */
#include "identity/internal/text.h"

#include "common/common.h"

namespace velora::identity_internal {

std::vector<char32_t> CodePoints(std::string_view text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes, for example 0xC3 gives 1 and 0xE2
    // gives 2. The value 99 marks a byte that cannot start a sequence: 0x80 to 0xBF, or 0xF8 and
    // up.
    size_t extra = b < 0x80 ? 0 : b < 0xC0 ? 99 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : 99;
    bool ok = extra != 99 && i + extra < text.size();
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // On failure only the lead byte is consumed, as its own value, and decoding resumes at the
    // next byte; a lone 0xE9 becomes U+00E9.
    if (!ok) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(cp);
      i += 1 + extra;
    }
  }
  return out;
}

std::string FirstCharacters(std::string_view text, size_t count) {
  std::vector<char32_t> cps = CodePoints(text);
  // Text already within the limit is returned with its original bytes.
  if (cps.size() <= count) return std::string(text);
  std::string out;
  for (size_t i = 0; i < count; ++i) AppendUtf8(out, cps[i]);
  return out;
}

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unit = [&](size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char32_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
  };
  // A trailing odd byte is dropped, since each unit needs two bytes.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? U'?' : u);
  }
  return out;
}

}  // namespace velora::identity_internal
