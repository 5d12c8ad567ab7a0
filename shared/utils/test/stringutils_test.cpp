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
  EXPECT_FALSE(RemovePrefix(s, "--"));
  EXPECT_EQ(s, "--");
}

TEST(StringUtilsTest, MoveSubstring) {
  std::string s = "abcdef";
  EXPECT_TRUE(MoveSubstring(s, "cd", 0));
  EXPECT_EQ(s, "cdabef");
  EXPECT_TRUE(MoveSubstring(s, "cd", 4));  // index into the shortened string
  EXPECT_EQ(s, "abefcd");
  EXPECT_FALSE(MoveSubstring(s, "zz", 0));
  EXPECT_THROW(MoveSubstring(s, "cd", 5), std::out_of_range);
  EXPECT_EQ(s, "abefcd");  // unchanged after the throw
}

TEST(StringUtilsTest, ReplaceAll) {
  std::string s = "aba";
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
  EXPECT_THAT(Split("a;;b;", ";", true), ElementsAre("a", "", "b", ""));
  EXPECT_THAT(Split("a;;b;", ";", false), ElementsAre("a", "b"));
  EXPECT_THAT(Split(";a", ";", true), ElementsAre("", "a"));
  EXPECT_THAT(Split("a", ";", true), ElementsAre("a"));
  EXPECT_THAT(Split("xabyab", "ab", true), ElementsAre("x", "y", ""));
  EXPECT_THAT(Split("xabyab", "ab", false), ElementsAre("x", "y"));
  EXPECT_THAT(Split("", ";", true), IsEmpty());
  EXPECT_THAT(Split(";", ";", true), ElementsAre("", ""));
  EXPECT_THAT(Split("a;b", "", true), ElementsAre("a;b"));
}

TEST(StringUtilsTest, SplitLines) {
  EXPECT_THAT(SplitLines("a\r\nb\n\nc", false), ElementsAre("a", "b", "", "c"));
  EXPECT_THAT(SplitLines("a\r\nb\n\nc", true), ElementsAre("a\r\n", "b\n", "\n", "c"));
  EXPECT_THAT(SplitLines("a\n", false), ElementsAre("a"));
  EXPECT_THAT(SplitLines("a\r", false), ElementsAre("a\r"));
  EXPECT_THAT(SplitLines("\r\n", false), ElementsAre(""));
  EXPECT_THAT(SplitLines("", false), IsEmpty());
}

TEST(StringUtilsTest, SplitCommandLine) {
  EXPECT_THAT(SplitCommandLine("\"a b\" c"), ElementsAre("a b", "c"));
  EXPECT_THAT(SplitCommandLine("a\\ b c"), ElementsAre("a b", "c"));
  EXPECT_THAT(SplitCommandLine("a \"b c\""), ElementsAre("a", "b c"));
  // A quote counts only right after the previous argument's delimiter.
  EXPECT_THAT(SplitCommandLine("a  \"b\""), ElementsAre("a", "\"b\""));
  EXPECT_THAT(SplitCommandLine("  x   y "), ElementsAre("x", "y"));
  EXPECT_THAT(SplitCommandLine("\"p\\ q\t\n\" r"), ElementsAre("p q", "r"));
  EXPECT_THAT(SplitCommandLine("\"a \" b"), ElementsAre("a ", "b"));
  EXPECT_THAT(SplitCommandLine("\"unterminated"), ElementsAre("unterminated"));
  EXPECT_THAT(SplitCommandLine(""), IsEmpty());
}

TEST(StringUtilsTest, ToLower) {
  EXPECT_EQ(ToLower("ReAlTime"), "realtime");
  EXPECT_EQ(ToLower("\xc3\x89-Z9"), "\xc3\x89-z9");
}

}  // namespace
}  // namespace qv
