/*
 * Table and assertion tests for the string helpers of common.h: field splitting, cutting between
 * markers, namespace comparison and name=value lists.
 */
#include <gtest/gtest.h>

#include "common/common.h"

namespace velora {
namespace {

TEST(Strings, FieldTable) {
  // field counts from 1. Zero, a number past the last field and an empty field between separators
  // all give empty text. A NUL separator finds nothing, and a line without the separator is its
  // own first field.
  struct Case {
    const char* line;
    char sep;
    int n;
    const char* expected;
  } cases[] = {
      {"a,b,,d", ',', 3, ""}, {"a,b,,d", ',', 4, "d"}, {"a,b,,d", ',', 5, ""},
      {"a,b,,d", ',', 1, "a"}, {"a,b,,d", ',', 0, ""}, {"", ',', 1, ""},
      {"a,b", '\0', 1, ""},    {"abc", ',', 1, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(c.line, c.sep, c.n), c.expected) << c.line << " " << c.n;
}

TEST(Strings, CuttingHelpers) {
  // lop returns the text between the start marker and the end marker; with no "=" the result is
  // empty.
  EXPECT_EQ(lop(std::string("status=ok") + kSentinel, "=", std::string(1, kSentinel)), "ok");
  EXPECT_EQ(lop(std::string("status") + kSentinel, "=", std::string(1, kSentinel)), "");
  EXPECT_EQ(lop("a<b>c", "<", ">"), "b");
  // When the mark is missing, rightofchars gives empty text and leftofchars the whole string; with
  // several marks both cut at the first.
  EXPECT_EQ(rightofchars("abc", "x"), "");
  EXPECT_EQ(leftofchars("abc", "x"), "abc");
  EXPECT_EQ(leftofchars("a=b=c", "="), "a");
  EXPECT_EQ(rightofchars("a=b=c", "="), "b=c");
  // Occurrences are counted without overlap, so "aaaa" holds "aa" twice; an empty pattern counts
  // as zero.
  EXPECT_EQ(countoccurrence("aaaa", "aa"), 2);
  EXPECT_EQ(countoccurrence("aaaa", ""), 0);
  EXPECT_EQ(StripAnyOf("a-b_c-d", "-_"), "abcd");
  // Only the last path part loses its extension; the dot in the folder name stays.
  EXPECT_EQ(RemoveFileExtn("/x.y/file.txt"), "/x.y/file");
  EXPECT_EQ(RemoveFileExtn("/x.y/file"), "/x.y/file");
  EXPECT_EQ(removePrefix("wsa:To"), "To");
  EXPECT_EQ(removePrefix("To"), "To");
}

TEST(Strings, SameNameSpace) {
  // Compared ignoring case and a trailing slash; an empty name matches only an empty one.
  EXPECT_TRUE(SameNameSpace("http://a/B", "HTTP://A/b/"));
  EXPECT_TRUE(SameNameSpace("", ""));
  EXPECT_FALSE(SameNameSpace("http://a", "http://b"));
  EXPECT_FALSE(SameNameSpace("", "http://a"));
}

TEST(Strings, NameValueLists) {
  std::vector<std::string> lines = {"ERROR=first", "error=second", "plain line", "Key=a=b"};
  // Names match ignoring case and the first match wins; the value is everything after the first
  // "=", and a line without "=" has none.
  EXPECT_EQ(ValueFor(lines, "Error"), "first");
  EXPECT_EQ(ValueFor(lines, "key"), "a=b");
  EXPECT_EQ(ValueFor(lines, "plain line"), "");
  // SetValue replaces the matching line whole, with the new name as given.
  SetValue(lines, "KEY", "c");
  EXPECT_EQ(lines[3], "KEY=c");
  EXPECT_EQ(getIndexedStringPair(0, lines), (TtextValuePair{"ERROR", "first"}));
  // An index out of range, above or below, gives an empty pair.
  EXPECT_EQ(getIndexedStringPair(9, lines), TtextValuePair{});
  EXPECT_EQ(getIndexedStringPair(-1, lines), TtextValuePair{});
}

}  // namespace
}  // namespace velora
