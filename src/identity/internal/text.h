// Character-level text helpers of the identity files (UTF-8 in memory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velora::identity_internal {

// Code points of UTF-8 text; a byte that does not start a valid sequence
// stands for itself (so Latin-1 bytes survive).
std::vector<char32_t> CodePoints(std::string_view text);
// The first `count` characters of UTF-8 text.
std::string FirstCharacters(std::string_view text, size_t count);
// UTF-16 bytes (without their byte-order mark) as UTF-8; unpaired surrogates become "?".
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian);

}  // namespace velora::identity_internal
