/*
 * Pins down the edge cases of the string helpers: strict prefixes, in-place moves and
 * replacements, splitting of lists, lines and command lines, lower-casing, and the escaping and
 * shortening of text for display. Helpers that take a string by reference edit it in place, so in
 * those tests a step works on the result of the one before unless s is assigned anew.
 */
#include "stringutils.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StringUtilsTest, Prefixes) {
  EXPECT_FALSE(StartsWith("abc", "abc"));  // strictly longer only
  EXPECT_TRUE(StartsWith("abcd", "abc"));
  EXPECT_TRUE(StartsWith("x", ""));
  EXPECT_FALSE(StartsWith("", ""));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  std::string s = "--name";
  EXPECT_TRUE(RemovePrefix(s, "--"));
  EXPECT_EQ(s, "name");
  s = "--";
  // Nothing would remain after the prefix, so it is not removed and the string stays whole.
  EXPECT_FALSE(RemovePrefix(s, "--"));
  EXPECT_EQ(s, "--");
}

TEST(StringUtilsTest, MoveSubstring) {
  std::string s = "abcdef";
  // The substring is taken out first, leaving "abef", and then inserted at the index, so 0 gives
  // "cdabef".
  EXPECT_TRUE(MoveSubstring(s, "cd", 0));
  EXPECT_EQ(s, "cdabef");
  EXPECT_TRUE(MoveSubstring(s, "cd", 4));  // index into the shortened string
  EXPECT_EQ(s, "abefcd");
  EXPECT_FALSE(MoveSubstring(s, "zz", 0));
  // With "cd" taken out four characters remain, so 4 is the last valid index and 5 throws.
  EXPECT_THROW(MoveSubstring(s, "cd", 5), std::out_of_range);
  EXPECT_EQ(s, "abefcd");  // unchanged after the throw
}

TEST(StringUtilsTest, ReplaceAll) {
  std::string s = "aba";
  // The replacement contains the search text, so inserted text must not be searched again;
  // otherwise this call would never end.
  ReplaceAll(s, "a", "aa");
  EXPECT_EQ(s, "aabaa");
  s = "C:\\dir\\file";
  ReplaceAll(s, "/", "\\");
  EXPECT_EQ(s, "C:\\dir\\file");
  s = "a..b..";
  ReplaceAll(s, "..", ".");
  EXPECT_EQ(s, "a.b.");
  ReplaceAll(s, "", "x");  // no-op, terminates
  EXPECT_EQ(s, "a.b.");
}

TEST(StringUtilsTest, Split) {
  // The last argument says whether empty pieces are kept; here one lies between the two semicolons
  // and one after the last.
  EXPECT_THAT(Split("a;;b;", ";", true), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(Split("a;;b;", ";", false), ElementsAre("a", "b"));
  EXPECT_THAT(Split(";a", ";", true), ElementsAre("", "a"));
  EXPECT_THAT(Split("a", ";", true), ElementsAre("a"));
  EXPECT_THAT(Split("xabyab", "ab", true), ElementsAre("x", "y", ""));
  EXPECT_THAT(Split("xabyab", "ab", false), ElementsAre("x", "y"));
  // Empty input gives no pieces even when empty ones are kept, while a lone delimiter gives the
  // two empty pieces around it.
  EXPECT_THAT(Split("", ";", true), IsEmpty());
  EXPECT_THAT(Split(";", ";", true), ElementsAre("", ""));
  // An empty delimiter splits nothing, so the text comes back as one piece.
  EXPECT_THAT(Split("a;b", "", true), ElementsAre("a;b"));
}

TEST(StringUtilsTest, SplitLines) {
  EXPECT_THAT(SplitLines("a\r\nb\n\nc", false), ElementsAre("a", "b", "", "c"));
  // With true each line keeps its own ending, so joining the pieces gives the input back.
  EXPECT_THAT(SplitLines("a\r\nb\n\nc", true), ElementsAre("a\r\n", "b\n", "\n", "c"));
  EXPECT_THAT(SplitLines("a\n", false), ElementsAre("a"));
  // A carriage return without a newline after it is ordinary text and stays in the line.
  EXPECT_THAT(SplitLines("a\r", false), ElementsAre("a\r"));
  EXPECT_THAT(SplitLines("\r\n", false), ElementsAre(""));
  EXPECT_THAT(SplitLines("", false), IsEmpty());
}

TEST(StringUtilsTest, SplitCommandLine) {
  EXPECT_THAT(SplitCommandLine("\"a b\" c"), ElementsAre("a b", "c"));
  // A backslash before a space keeps the space in the argument and is itself dropped.
  EXPECT_THAT(SplitCommandLine("a\\ b c"), ElementsAre("a b", "c"));
  EXPECT_THAT(SplitCommandLine("a \"b c\""), ElementsAre("a", "b c"));
  // A quote counts only right after the previous argument's delimiter.
  EXPECT_THAT(SplitCommandLine("a  \"b\""), ElementsAre("a", "\"b\""));
  EXPECT_THAT(SplitCommandLine("  x   y "), ElementsAre("x", "y"));
  // The escape works inside quotes too, and the tab and newline vanish from the result, whereas
  // the next case keeps its trailing space.
  EXPECT_THAT(SplitCommandLine("\"p\\ q\t\n\" r"), ElementsAre("p q", "r"));
  EXPECT_THAT(SplitCommandLine("\"a \" b"), ElementsAre("a ", "b"));
  EXPECT_THAT(SplitCommandLine("\"unterminated"), ElementsAre("unterminated"));
  EXPECT_THAT(SplitCommandLine(""), IsEmpty());
}

TEST(StringUtilsTest, ToLower) {
  EXPECT_EQ(ToLower("ReAlTime"), "realtime");
  // The first two bytes are one UTF-8 letter, a capital E with an acute accent, and stay as they
  // are: only ASCII letters are folded.
  EXPECT_EQ(ToLower("\xc3\x89-Z9"), "\xc3\x89-z9");
}

TEST(StringUtilsTest, PrintableTextEscapesWhatATerminalWouldObey) {
  const struct {
    // A std::string and not a char pointer, because one input contains a NUL and is built with an
    // explicit length.
    std::string in;
    std::string out;
  } cases[] = {
      {"Rec_Int C:\\dir ~!", "Rec_Int C:\\dir ~!"},  // printable ASCII, backslash included, unchanged
      {"", ""},
      {"\x1b]0;owned\x07name", "\\x1B]0;owned\\x07name"},  // a terminal title sequence
      {"ok\r\n[ERROR] fake", "ok\\x0D\\x0A[ERROR] fake"},  // a line of its own
      {std::string("a\0b\x7f", 4), "a\\x00b\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},  // UTF-8 kept
      {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},  // U+009B, a C1 control in UTF-8
      {"\x9b" "2J", "\\x9B2J"},  // the 8-bit control sequence introducer
      {"\xc3(\xe2\x82", "\\xC3(\\xE2\\x82"},  // a broken and a cut character
      // An overlong form, a surrogate, a code point beyond U+10FFFF.
      {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80", "\\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.in;
}

TEST(StringUtilsTest, PrintableTextCutsLongTextAndGivesItsLength) {
  EXPECT_EQ(PrintableText(std::string(70000, 'n'), 8), "nnnnnnnn...(70000 bytes)");
  // Text of exactly the limit is neither cut nor given a length.
  EXPECT_EQ(PrintableText("12345678", 8), "12345678");
  // Cut before a character that would be split, and escaped after the cut.
  EXPECT_EQ(PrintableText("abcdef\xc3\xa9xyz", 7), "abcdef...(11 bytes)");
  // The limit counts input bytes, not escaped output: two newlines are kept and grow to eight
  // characters.
  EXPECT_EQ(PrintableText("\n\n\n\n", 2), "\\x0A\\x0A...(4 bytes)");
}

}  // namespace
}  // namespace qv
