// Decoding of input that other processes may send: fields this build does not
// know, enum numbers outside the declared range, repeated occurrences, oneof
// switches, packed and unpacked number lists, and malformed bytes. What a
// record keeps must be written back unchanged (after the known fields), so a
// recorded event re-encodes to what was recorded.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "prototest.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "vek.pb.h"

namespace qv {
namespace {

using prototest::DecodeHex;
using prototest::HexToBytes;
using prototest::NormalizeHex;
using prototest::ReencodeHex;

// Four little-endian bytes of a float, as hex.
std::string FloatHex(float f) {
  // The bytes are copied in host order, which matches the little-endian order of the wire on a
  // little-endian host: 1.0f gives 00 00 80 3F.
  unsigned char b[4];
  std::memcpy(b, &f, 4);
  // The explicit length is needed because float bytes are often zero; 1.0f starts with two zero
  // bytes, and a string built up to the first terminator would come out empty.
  std::string bytes(reinterpret_cast<const char*>(b), 4);
  return prototest::BytesToHex(bytes);
}

// Covers the integers from `from` up to but not including `to`. With a tag such as "0D" each float
// becomes a separate field occurrence; with nullptr the floats stand back to back, as the payload
// of a packed run. The trailing blank lets a caller append the next tag directly.
std::string FloatsHex(int from, int to, const char* tag_each) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (tag_each) out += std::string(tag_each) + " ";
    out += FloatHex(static_cast<float>(i)) + " ";
  }
  return out;
}

// One case: `input` is decoded as some message type and encoded again, and `output` is the hex
// expected back. The type is hidden behind the plain function pointer `reencode`, which lets rows
// for different messages share one table.
struct ReencodeRow {
  std::string label;
  std::string (*reencode)(const std::string&);
  std::string input;
  std::string output;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so a failure
// shows the label and not a dump of the struct.
void PrintTo(const ReencodeRow& row, std::ostream* os) { *os << row.label; }

// The samples carry their own outer tag and length, ready to stand inside a StatsCollection: 0A is
// field 1, a counter, with 0F = 15 bytes after it. The whole counter is 17 bytes, which is why
// rows that wrap it use length 11, and 22 for two of them.
const char kCounterA[] = "0A 0F 0A 01 61 10 01 18 05 20 02 28 02 30 03 38 03";
// 12 is field 2, a timer, with 10 = 16 bytes after it. The two timers differ in name (74 31 is
// "t1", 74 32 is "t2") and in the value of field 2, so a swap of their order shows in the bytes.
const char kTimerT1[] = "12 10 0A 02 74 31 10 02 18 01 20 01 28 01 30 01 38 01";
const char kTimerT2[] = "12 10 0A 02 74 32 10 03 18 01 20 01 28 01 30 01 38 01";

// To read a row, split a one-byte tag into field number times 8 plus wire type: 48 is field 9 as a
// varint, 52 is field 10 with a length. In the first row these two are unknown to DeviceInfo, so
// they move behind 60 02, the last known field, while keeping their own order. An unknown field
// inside a sub-message stays within that sub-message's length.
std::vector<ReencodeRow> ReencodeRows() {
  // The two rows for a negative method carry the same 32-bit value, -1, in ten and in five bytes.
  // Both must come back at their original length, so the raw varint has to be kept, not a number
  // already cut to 32 bits. In SettingValueTwiceMerges the two values merge, but integer and float
  // share a oneof, so the later float replaces the integer. In the matrix rows 0A 40 announces 64
  // bytes, which is 16 floats of 4 bytes.
  return {
      // Unknown fields survive, written after the known ones.
      {"DeviceInfoFields9And10AfterField12", ReencodeHex<vek::DeviceInfo>,
       "08 01 12 01 6E 1A 01 6C 22 01 74 38 01 40 01 48 05 52 01 7A 58 01 60 02",
       "08 01 12 01 6E 1A 01 6C 22 01 74 38 01 40 01 58 01 60 02 48 05 52 01 7A"},
      {"ErrorUnknownBeforeKnown", ReencodeHex<vek::Error>, "10 07 0A 01 78", "0A 01 78 10 07"},
      {"EmptyKeepsUnknown", ReencodeHex<vek::Empty>, "08 01 12 01 7A", "08 01 12 01 7A"},
      {"CommonPropertyUnusedFieldNumber", ReencodeHex<cfg::CommonProperty>,
       "0A 01 61 28 01 12 01 62 52 01 6C", "0A 01 61 12 01 62 52 01 6C 28 01"},
      {"UnknownInsideSubMessageStaysThere", ReencodeHex<math::QVTransform>,
       "12 0F 0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40 0A 02 30 01",
       "0A 02 30 01 12 0F 0D 00 00 80 3F 15 00 00 00 40 1D 00 00 40 40"},
      {"KnownFieldWithOtherWireType", ReencodeHex<time::timestamp>, "0D 00 00 00 00",
       "0D 00 00 00 00"},
      {"SettingValueUnderFieldTwo", ReencodeHex<cfg::ConfigurationSetting>, "0A 01 61 12 00",
       "0A 01 61 12 00"},
      {"VariantMemberWithOtherWireType", ReencodeHex<cfg::Variant>, "12 01 61", "12 01 61"},

      // Enum numbers outside the declared range are kept as they came.
      {"DeltaMethodFour", ReencodeHex<vek::TransmissionMethodDelta>, "08 04", "08 04"},
      {"DeltaMethodZero", ReencodeHex<vek::TransmissionMethodDelta>, "08 00", "08 00"},
      {"DeltaMethodNegativeTenBytes", ReencodeHex<vek::TransmissionMethodDelta>,
       "08 FF FF FF FF FF FF FF FF FF 01", "08 FF FF FF FF FF FF FF FF FF 01"},
      {"DeltaMethodNegativeFiveBytes", ReencodeHex<vek::TransmissionMethodDelta>,
       "08 FF FF FF FF 0F", "08 FF FF FF FF 0F"},
      {"SimpleTypeHandlingThree", ReencodeHex<cfg::SimpleType>, "30 03 0A 01 74 12 01 62",
       "0A 01 74 12 01 62 30 03"},
      {"SettingsDeltaWithBadMethod", ReencodeHex<vek::TransmissionSettings>,
       "08 00 10 00 5A 02 08 07", "08 00 10 00 5A 02 08 07"},

      // Singular fields: last value wins; sub-messages merge.
      {"TimestampTwice", ReencodeHex<time::timestamp>, "08 01 08 02", "08 02"},
      {"SettingNameTwice", ReencodeHex<cfg::ConfigurationSetting>, "0A 01 61 0A 01 62 4A 00",
       "0A 01 62 4A 00"},
      {"SettingValueTwiceMerges", ReencodeHex<cfg::ConfigurationSetting>,
       "0A 01 61 4A 02 10 01 4A 05 1D 00 00 80 3F", "0A 01 61 4A 05 1D 00 00 80 3F"},
      {"RotationTwiceMerges", ReencodeHex<math::QVTransform>,
       "0A 05 0D 00 00 80 3F 0A 05 15 00 00 00 40", "0A 0A 0D 00 00 80 3F 15 00 00 00 40"},
      {"StatsTwiceMerges", ReencodeHex<vek::DeviceStatEntry>,
       std::string("0A 01 64 12 11 ") + kCounterA + " 12 11 " + kCounterA,
       std::string("0A 01 64 12 22 ") + kCounterA + " " + kCounterA},

      // Oneofs: the last member read decides; a repeated member merges.
      {"FlatThenDelta", ReencodeHex<vek::TransmissionSettings>, "08 00 10 00 52 00 5A 00",
       "08 00 10 00 5A 00"},
      {"DeltaThenFlat", ReencodeHex<vek::TransmissionSettings>, "08 00 10 00 5A 00 52 00",
       "08 00 10 00 52 00"},
      {"DeltaTwiceMerges", ReencodeHex<vek::TransmissionSettings>, "5A 02 08 02 5A 00",
       "5A 02 08 02"},
      {"VariantIntegerThenFloat", ReencodeHex<cfg::Variant>, "10 05 1D 00 00 80 3F",
       "1D 00 00 80 3F"},
      {"VariantListTwiceMerges", ReencodeHex<cfg::Variant>, "32 02 08 01 32 02 08 02",
       "32 04 08 01 08 02"},
      {"VariantStringThenList", ReencodeHex<cfg::Variant>, "0A 01 61 32 02 08 01", "32 02 08 01"},
      {"VariantListThenOtherList", ReencodeHex<cfg::Variant>, "32 02 08 01 3A 00", "3A 00"},
      {"VariantMapThenInteger", ReencodeHex<cfg::Variant>,
       "4A 09 0A 07 0A 01 61 12 02 10 01 10 05", "10 05"},

      // Number lists: written unpacked (or, for the matrix, packed), read both ways.
      {"IntListPacked", ReencodeHex<cfg::IntList>, "0A 02 01 02", "08 01 08 02"},
      {"IntListMixed", ReencodeHex<cfg::IntList>, "08 01 0A 02 02 03 08 04",
       "08 01 08 02 08 03 08 04"},
      {"IntListPackedNegative", ReencodeHex<cfg::IntList>, "0A 0A FF FF FF FF FF FF FF FF FF 01",
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"FloatListPacked", ReencodeHex<cfg::FloatList>, "0A 08 00 00 00 3F 00 00 00 40",
       "0D 00 00 00 3F 0D 00 00 00 40"},
      {"BoolListPacked", ReencodeHex<cfg::BoolList>, "0A 02 01 00 08 01", "08 01 08 00 08 01"},
      {"MatrixSingleValues", ReencodeHex<math::QVMat4f>, FloatsHex(0, 16, "0D"),
       "0A 40 " + FloatsHex(0, 16, nullptr)},
      {"MatrixTwoPackedRuns", ReencodeHex<math::QVMat4f>,
       "0A 20 " + FloatsHex(0, 8, nullptr) + "0A 20 " + FloatsHex(8, 16, nullptr),
       "0A 40 " + FloatsHex(0, 16, nullptr)},
      {"MatrixRunsAndSinglesMixed", ReencodeHex<math::QVMat4f>,
       "0D " + FloatHex(0) + " 0A 08 " + FloatsHex(1, 3, nullptr) + "0D " + FloatHex(3),
       "0A 10 " + FloatsHex(0, 4, nullptr)},

      // Repeated fields keep their own input order; re-encoding goes by field number.
      {"CollectionInterleaved", ReencodeHex<st::StatsCollection>,
       std::string(kTimerT1) + " " + kCounterA + " " + kTimerT2,
       std::string(kCounterA) + " " + kTimerT1 + " " + kTimerT2},
      {"GroupMappingsBeforeProperties", ReencodeHex<cfg::DevicePropertyGroup>,
       "0A 01 67 12 01 47 2A 06 0A 01 63 12 01 72 22 03 0A 01 6B 2A 06 0A 01 64 12 01 73",
       "0A 01 67 12 01 47 22 03 0A 01 6B 2A 06 0A 01 63 12 01 72 2A 06 0A 01 64 12 01 73"},
      {"EnumerantsInTwoRuns", ReencodeHex<cfg::Enumeration>,
       "0A 01 45 12 03 0A 01 61 1A 01 61 12 03 0A 01 62",
       "0A 01 45 12 03 0A 01 61 12 03 0A 01 62 1A 01 61"},
  };
}

class BaseReencode : public ::testing::TestWithParam<ReencodeRow> {};

TEST_P(BaseReencode, KeepsWhatItReadAndWritesItBack) {
  const ReencodeRow& row = GetParam();
  // The expected text is normalized because rows are pasted together from pieces and may hold
  // doubled or trailing blanks.
  EXPECT_EQ(row.reencode(row.input), NormalizeHex(row.output));
}

INSTANTIATE_TEST_SUITE_P(Rows, BaseReencode, ::testing::ValuesIn(ReencodeRows()),
                         prototest::LabelName());

// What the decoded records hold, for the cases above where the field values
// matter and not only the bytes.
TEST(BaseDecode, OutOfRangeEnumLeavesTheFieldAbsent) {
  // The three inputs carry the method numbers 4, 0 and -1, just above, just below and far from the
  // declared values 1 to 3.
  for (const char* hex : {"08 04", "08 00", "08 FF FF FF FF FF FF FF FF FF 01"}) {
    auto delta = DecodeHex<vek::TransmissionMethodDelta>(hex);
    EXPECT_FALSE(delta.has_method()) << hex;
    // An absent enum reads as its declared default, METHOD_1, so the getter alone cannot tell a
    // rejected number from a real METHOD_1; has_method is what separates them.
    EXPECT_EQ(delta.method(), vek::TransmissionMethodDelta::METHOD_1) << hex;
    // The field is required, so the record is incomplete.
    EXPECT_FALSE(delta.IsInitialized()) << hex;
    // ParseFromString also checks required fields, so it refuses bytes that DecodeHex, which
    // returns incomplete records, has just accepted.
    EXPECT_FALSE(delta.ParseFromString(HexToBytes(hex))) << hex;
  }
  // The bytes 30 03 give field 6 the undeclared number 3. The getter falls back to CLAMP while the
  // 3 stays among the unknown fields.
  auto simple = DecodeHex<cfg::SimpleType>("0A 01 74 12 01 62 30 03");
  EXPECT_FALSE(simple.has_out_of_range_handling());
  EXPECT_EQ(simple.out_of_range_handling(), cfg::OUT_OF_RANGE_HANDLING_CLAMP);
  EXPECT_TRUE(simple.IsInitialized());  // the field is optional

  // A valid number decoded after an invalid one is stored.
  auto later = DecodeHex<vek::TransmissionMethodDelta>("08 04 08 02");
  EXPECT_EQ(later.method(), vek::TransmissionMethodDelta::METHOD_2);
  // The rejected 4 is still kept, and known fields are written first, so the order turns from 4, 2
  // into 2, 4. Decoding the result again still yields METHOD_2.
  EXPECT_EQ(prototest::EncodeHex(later), "08 02 08 04");
}

TEST(BaseDecode, OneofCaseFollowsTheLastMember) {
  // 52 is field 10, flat, and 5A is field 11, delta; the second one read drops the first.
  auto settings = DecodeHex<vek::TransmissionSettings>("08 00 10 00 52 00 5A 00");
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::kDelta);
  EXPECT_FALSE(settings.has_flat());
  EXPECT_FALSE(settings.delta().has_method());
  EXPECT_FALSE(settings.IsInitialized());  // the delta member lacks its method

  // Here the order is reversed: a delta with method 3 is read and then discarded by flat. The
  // required-field check looks at the selected member, so nothing is left that could be
  // incomplete.
  settings = DecodeHex<vek::TransmissionSettings>("08 00 10 00 5A 02 08 03 52 00");
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::kFlat);
  EXPECT_TRUE(settings.IsInitialized());

  // 10 05 sets integer to 5 and 1D 00 00 80 3F then sets float to 1.0. The 5 is gone, so the
  // integer getter returns its default, 0.
  auto variant = DecodeHex<cfg::Variant>("10 05 1D 00 00 80 3F");
  EXPECT_EQ(variant.value_case(), cfg::Variant::kFloat);
  EXPECT_EQ(variant.float_(), 1.0f);
  EXPECT_FALSE(variant.has_integer());
  EXPECT_EQ(variant.integer(), 0);

  // The same member arrives twice with one element each. That merges instead of replacing, so the
  // list ends up with 1 and 2.
  variant = DecodeHex<cfg::Variant>("32 02 08 01 32 02 08 02");
  ASSERT_EQ(variant.value_case(), cfg::Variant::kIntegerList);
  EXPECT_EQ(variant.integer_list().value_size(), 2);

  // A known member number under another wire type selects nothing.
  variant = DecodeHex<cfg::Variant>("12 01 61");
  // Tag 12 is field 2 with a length, while integer is field 2 as a varint, tag 10. The mismatch
  // sends the bytes to the unknown fields and leaves the oneof unset.
  EXPECT_EQ(variant.value_case(), cfg::Variant::VALUE_NOT_SET);
}

TEST(BaseDecode, MisplacedFieldLeavesTheRequiredFieldAbsent) {
  // The value belongs under field 9, tag 4A. The 12 00 here is field 2, so it is kept as unknown
  // and cannot satisfy the required value.
  auto setting = DecodeHex<cfg::ConfigurationSetting>("0A 01 61 12 00");
  EXPECT_EQ(setting.name(), "a");
  EXPECT_FALSE(setting.has_value());
  EXPECT_FALSE(setting.IsInitialized());

  // 0D is field 1 as four fixed bytes, but milliseconds is read from 08, field 1 as a varint.
  auto stamp = DecodeHex<time::timestamp>("0D 00 00 00 00");
  EXPECT_FALSE(stamp.has_milliseconds());
}

TEST(BaseDecode, PackedAndUnpackedListsHoldTheSameValuesInOrder) {
  auto unpacked = DecodeHex<cfg::IntList>("08 01 08 02");
  auto packed = DecodeHex<cfg::IntList>("0A 02 01 02");
  // The sizes are asserted, not just expected, because reading value(1) from a shorter list would
  // go out of range.
  ASSERT_EQ(unpacked.value_size(), 2);
  ASSERT_EQ(packed.value_size(), 2);
  EXPECT_EQ(packed.value(0), 1);
  EXPECT_EQ(packed.value(1), 2);

  // A packed run holding true and false is followed by a single true under tag 08; both forms
  // append to the same list.
  auto bools = DecodeHex<cfg::BoolList>("0A 02 01 00 08 01");
  ASSERT_EQ(bools.value_size(), 3);
  EXPECT_TRUE(bools.value(0));
  EXPECT_FALSE(bools.value(1));
  EXPECT_TRUE(bools.value(2));

  auto matrix = DecodeHex<math::QVMat4f>("0A 20 " + FloatsHex(0, 8, nullptr) + "0A 20 " +
                                         FloatsHex(8, 16, nullptr));
  ASSERT_EQ(matrix.matrix_size(), 16);
  // Small integers are exact in a float, so plain equality is enough. The distinct values 0 to 15
  // also prove that the second run was appended after the first.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(matrix.matrix(i), static_cast<float>(i));
}

TEST(BaseDecode, MalformedInputFailsToDecode) {
  // The lambdas below capture nothing and so convert to this plain function pointer, which lets
  // one table cover several message types.
  struct Row {
    const char* label;
    bool (*decode)(const std::string&);
    const char* hex;
  };
  // Parsing is partial on purpose: a missing required field, such as the timestamp's milliseconds,
  // is then no reason to fail, so a failure comes from the bytes themselves.
  auto timestamp = [](const std::string& b) { return time::timestamp().ParsePartialFromString(b); };
  auto error = [](const std::string& b) { return vek::Error().ParsePartialFromString(b); };
  auto vec = [](const std::string& b) { return math::QVVec3f().ParsePartialFromString(b); };
  auto matrix = [](const std::string& b) { return math::QVMat4f().ParsePartialFromString(b); };
  auto entry = [](const std::string& b) { return vek::DeviceStatEntry().ParsePartialFromString(b); };
  auto variant = [](const std::string& b) { return cfg::Variant().ParsePartialFromString(b); };
  // In 08 DC the high bit of DC promises another byte that never comes. 0A 05 61 announces five
  // bytes and has one. The packed run holds 3 bytes, no multiple of 4. In the nested rows the
  // outer lengths are right and the inner 0A 05 runs past its enclosing message, so the error must
  // travel outwards. Tag 00 would be field number 0, which is invalid, and 0C closes a group that
  // was never opened.
  const std::vector<Row> rows = {
      {"truncated varint", timestamp, "08 DC"},
      {"varint longer than ten bytes", timestamp, "08 FF FF FF FF FF FF FF FF FF FF 01"},
      {"length past the end", error, "0A 05 61"},
      {"truncated float", vec, "0D 00 00"},
      {"packed run with a partial float", matrix, "0A 03 00 00 80"},
      {"sub-message that fails to decode", entry, "0A 01 64 12 02 0A 05"},
      {"nested map entry cut short", variant, "4A 04 0A 02 0A 05"},
      {"zero tag inside the input", timestamp, "08 01 00 08 02"},
      {"unmatched end-group tag", timestamp, "08 01 0C"},
  };
  for (const Row& row : rows) {
    EXPECT_FALSE(row.decode(HexToBytes(row.hex))) << row.label;
  }
}

}  // namespace
}  // namespace qv
