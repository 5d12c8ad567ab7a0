// The schema test helpers themselves: a helper that accepted wrong bytes would
// make every golden test pass vacuously.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "prototest.h"
#include "vek.pb.h"

namespace qv {
namespace {

using prototest::BytesToHex;
using prototest::HexToBytes;

TEST(ProtoTestHex, AcceptsTheUsualSpellingsOfTheSameBytes) {
  const std::string want("\x0A\x01\x78", 3);
  // The spellings vary the prefix, the letter case and the separators, including a comma, a tab, a
  // newline and blanks at both ends.
  for (const char* text : {"0A 01 78", "0x0A 0x01 0x78", "0a0178", "0A,01,78", " 0A\t01\n78 "}) {
    EXPECT_EQ(HexToBytes(text), want) << text;
  }
  EXPECT_EQ(HexToBytes(""), "");
  // The explicit length is needed because the first byte is zero; a plain C string would end there
  // and give an empty input.
  EXPECT_EQ(BytesToHex(std::string("\x00\xFF\x0a", 3)), "00 FF 0A");
  EXPECT_EQ(prototest::NormalizeHex("0xff,0x00"), "FF 00");
}

TEST(ProtoTestHex, RejectsMalformedText) {
  // Three of these leave a digit without its partner; "0G" has a character that is no hex digit.
  for (const char* text : {"0A 1", "0G", "0A 01 7", "A 01"}) {
    EXPECT_THROW(HexToBytes(text), std::invalid_argument) << text;
  }
}

TEST(ProtoTestGolden, ReportsWrongBytesAndCompleteness) {
  vek::Error error;
  error.set_message("x");
  EXPECT_TRUE(prototest::EncodesTo(error, "0A 01 78"));
  EXPECT_FALSE(prototest::EncodesTo(error, "0A 01 79"));
  // A correct beginning is not enough: one extra byte at the end must fail too.
  EXPECT_FALSE(prototest::EncodesTo(error, "0A 01 78 00"));
  EXPECT_FALSE(prototest::IsRefusedAsIncomplete(error));

  vek::Error empty;
  EXPECT_TRUE(prototest::IsRefusedAsIncomplete(empty));
  // The input has field 2 ahead of field 1, and re-encoding puts field 1 first, so the expected
  // text differs from the input.
  EXPECT_EQ(prototest::ReencodeHex<vek::Error>("10 07 0A 01 78"), "0A 01 78 10 07");
}

}  // namespace
}  // namespace qv
