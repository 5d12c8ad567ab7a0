// The console's text helpers: the time format, the first word of a line and
// the help section.
#include "playbackconsolecommands.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qv {
namespace {

// Hours are neither padded nor capped, minutes and seconds take two digits, and milliseconds at
// least two: 4 gives "04" but 123 stays "123". For example, 3723004 is 3600000 + 2 * 60000 + 3 *
// 1000 + 4, hence "1:02:03:04".
TEST(PlaybackConsoleText, FormatsMillisecondsAsHoursMinutesSecondsMillis) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {
      {0, "0:00:00:00"},          {4, "0:00:00:04"},          {123, "0:00:00:123"},
      {600, "0:00:00:600"},       {59999, "0:00:59:999"},     {60000, "0:01:00:00"},
      {3723004, "1:02:03:04"},    {36000000, "10:00:00:00"},  {360000000 + 61001, "100:01:01:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPlaybackTime(c.ms), c.text) << c.ms;
}

// Tabs count as blanks, letter case is kept, and a line without a word yields an empty string.
TEST(PlaybackConsoleText, FirstWordSkipsLeadingBlanksAndIgnoresTheRest) {
  EXPECT_EQ(FirstWord("start-playback"), "start-playback");
  EXPECT_EQ(FirstWord("   start-playback now please"), "start-playback");
  EXPECT_EQ(FirstWord("\tplayback-timer\t"), "playback-timer");
  EXPECT_EQ(FirstWord("Start-playback"), "Start-playback");
  EXPECT_EQ(FirstWord(""), "");
  EXPECT_EQ(FirstWord("   "), "");
}

TEST(PlaybackConsoleText, HelpSectionKeepsItsColumns) {
  const std::string text = PlaybackConsoleHelpText();
  std::istringstream lines(text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, std::string(80, '-'));
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "Playback Commands:");
  int commands = 0;
  while (std::getline(lines, line)) {
    // A leading blank marks a continuation line. An empty line would land in the other branch and
    // fail its column check.
    if (line[0] == ' ') {
      // Continuation text lines up with the descriptions: " - " starts at index 37 and is three
      // characters long, so both begin at 40.
      EXPECT_EQ(line.find_first_not_of(' '), 40u) << line;  // continuation
    } else {
      ++commands;
      EXPECT_EQ(line.find(" - "), 37u) << line;  // the dash is the 39th character
    }
  }
  EXPECT_EQ(commands, 10);
  EXPECT_NE(text.find("starts playback if it isnt already\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
