// Decoding platform records from the wire: enumeration numbers outside their
// set, unknown field numbers and wire types, and both encodings of repeated
// scalars. Each case decodes bytes, says whether a whole-message decode
// succeeds, and gives the bytes the record then encodes to (declared fields
// in number order, then whatever was not recognised, verbatim).
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bufferdescriptors.pb.h"
#include "eyetracking.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "persistentcoordframe.pb.h"
#include "platform_testing.h"
#include "qvsdktypes.pb.h"
#include "raycast.pb.h"
#include "resourcesharingservice.pb.h"

namespace qv {
namespace {

using namespace platformtest;
using namespace prototest;
using google::protobuf::MessageLite;
using samples::kVec000Hex;

// One row of the table that Cases() builds and the PlatformDecode test runs. The input goes
// through two fresh messages from `make`: a whole-message parse must return `complete`, and a
// partial parse must give a message that encodes to `reencoded`. A row with a missing required
// field still has bytes to compare, because the partial parse accepts it.
struct DecodeCase {
  std::string label;
  MessageMaker make;
  std::string input;
  // Used twice by the test: as the result of ParseFromString and as IsInitialized() after the
  // partial parse. The two agree because the input of each row has to be well formed, which leaves
  // a missing required field as the only reason for the whole parse to fail.
  bool complete;           // ParseFromString succeeds
  std::string reencoded;   // after ParsePartialFromString
  // Runs on the partially parsed message; nullptr leaves the function empty and the test skips it.
  std::function<void(const MessageLite&)> check;  // optional
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label where it would
// otherwise dump the bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.label; }

// Wraps a check written for record type T so that rows of different types fit in one table. T has
// to be given explicitly, since it cannot be deduced from a lambda.
template <typename T>
std::function<void(const MessageLite&)> Check(std::function<void(const T&)> f) {
  // The cast is not verified at run time, so T must be the very type that `make` in the same row
  // creates; a mismatch is undefined behaviour, not a test failure.
  return [f](const MessageLite& m) { f(static_cast<const T&>(m)); };
}

// 0x15 is field 2 as a 32-bit value (2 * 8 + 5) and 00 00 80 3F is 1.0f in little-endian order.
// 0x32 is field 6, length-delimited, and its length 0F means that kVec000Hex has to supply exactly
// 15 bytes.
const std::string kHandTail = "15 00 00 80 3F 32 0F " + kVec000Hex;  // confidence, centre
// Fields 1 and 2 (tags 0A and 12), each a 15-byte vector. The raycast rows append field 3 and then
// the state under test as field 4.
const std::string kVecs = "0A 0F " + kVec000Hex + " 12 0F " + kVec000Hex;
// Three floats of 1.0 in fields 1 to 3, then fields 4 and 5 as false. The rows add field 6 (tag
// 30) and field 7 (tag 38), so that only those two vary.
const std::string kEyeHead = "0D 00 00 80 3F 15 00 00 80 3F 1D 00 00 80 3F 20 00 28 00";

// Builds the rows. A tag is field number * 8 + wire type, so 08 is field 1 as a varint and 1A is
// field 3 with a length. Unrecognised fields are written after the declared ones, which is why
// bytes change places: in 08 02 10 01 18 02 the value 2 is not in the set of field 1, so the
// output is 10 01 18 02 08 02.
std::vector<DecodeCase> Cases() {
  using namespace sd;
  return {
      // Enumerations: an invalid number is not stored but kept, under its own
      // tag, among the unrecognised fields; a required one fails the decode.
      {"CodecTypeZeroIsNotAType", Empty<rss::Codec>(), "08 00", false, "08 00",
       Check<rss::Codec>([](const rss::Codec& m) {
         // The 0 was not stored, so the required field counts as missing and the whole parse
         // fails.
         EXPECT_FALSE(m.has_type());
         // An unset enumeration reads as its default, here CODEC_TYPE_1, so the getter alone
         // cannot show that the input held a bad number.
         EXPECT_EQ(m.type(), rss::Codec::CODEC_TYPE_1);
         // The tag is kept together with the value, which lets a re-encode reproduce the field.
         EXPECT_EQ(BytesToHex(m.unknown_fields()), "08 00");
       })},
      {"CodecFromNothing", Empty<rss::Codec>(), "", false, "", nullptr},
      {"ResultGapValueMovesAfterDeclared", Empty<rss::SerializationResult>(),
       "08 02 10 01 18 02", false, "10 01 18 02 08 02", nullptr},
      {"ResultBelowGap", Empty<rss::SerializationResult>(), "08 F3 03 10 01 18 02", false,
       "10 01 18 02 08 F3 03", nullptr},
      {"ResultAboveGap", Empty<rss::SerializationResult>(), "08 F7 03 10 01 18 02", false,
       "10 01 18 02 08 F7 03", nullptr},
      {"ContractOptionalEnumKept", Empty<rss::ContractInfo>(), "08 01 18 09", true, "08 01 18 09",
       Check<rss::ContractInfo>([](const rss::ContractInfo& m) {
         EXPECT_TRUE(m.has_contract_id());
         // Field 3 (tag 18) carried 9, which is outside the set. The field is optional, so the
         // record is still complete, unlike the Codec row above.
         EXPECT_FALSE(m.has_surface_type());
         EXPECT_EQ(BytesToHex(m.unknown_fields()), "18 09");
       })},
      {"ContractOriginKeptUnderTag40", Empty<rss::ContractInfo>(), "28 05 08 01", true,
       "08 01 28 05", nullptr},
      {"ContractUnusedFieldTwoWrittenLast", Empty<rss::ContractInfo>(),
       "08 01 10 07 18 01 20 02 28 01", true, "08 01 18 01 20 02 28 01 10 07", nullptr},
      {"DataArrayTypeSix", Empty<bd::DataArrayStream>(), "08 06 10 01 18 02 20 03", false,
       "10 01 18 02 20 03 08 06", nullptr},
      {"DataArrayHoldingBadStream", Empty<bd::DataArray>(),
       "08 01 10 02 1A 08 08 06 10 01 18 02 20 03", false,
       "08 01 10 02 1A 08 10 01 18 02 20 03 08 06", nullptr},
      {"EyeErrorTwo", Empty<QVEyeTrackingState>(), kEyeHead + " 30 02 38 00", false,
       kEyeHead + " 38 00 30 02", nullptr},
      {"EyeCalibrationTwo", Empty<QVEyeTrackingState>(), kEyeHead + " 30 00 38 02", true,
       kEyeHead + " 30 00 38 02", nullptr},
      {"EyeCalibrationThree", Empty<QVEyeTrackingState>(), kEyeHead + " 30 00 38 03", false,
       kEyeHead + " 30 00 38 03", nullptr},
      {"RenderTargetFormatEight", Empty<RenderTarget>(), "08 08 10 01 18 01", false,
       "10 01 18 01 08 08", nullptr},
      // A negative number keeps the width it arrived in.
      {"RenderTargetFormatNegativeTenBytes", Empty<RenderTarget>(),
       "08 FF FF FF FF FF FF FF FF FF 01 10 01 18 01", false,
       "10 01 18 01 08 FF FF FF FF FF FF FF FF FF 01", nullptr},
      {"ReturnCodeFive", Empty<StartNewContract_Reply>(), "10 05", false, "10 05",
       Check<StartNewContract_Reply>(
           [](const StartNewContract_Reply& m) { EXPECT_FALSE(m.has_return_code()); })},
      {"KeyPoseEleven", Empty<QVHandTrackingHandState>(), "08 0B " + kHandTail, false,
       kHandTail + " 08 0B", nullptr},
      {"RaycastStateThree", Empty<QVRaycastResult>(), kVecs + " 1D 00 00 00 00 20 03", false,
       kVecs + " 1D 00 00 00 00 20 03",
       Check<QVRaycastResult>([](const QVRaycastResult& m) {
         // Fields 1 to 3 are present, so the rejected state is what makes this record incomplete.
         EXPECT_FALSE(m.has_state());
         EXPECT_EQ(BytesToHex(m.unknown_fields()), "20 03");
       })},
      // -1 sent as a five-byte varint still reads as -1 and is written back
      // in its ten-byte form.
      {"RaycastStateMinusOneShortForm", Empty<QVRaycastResult>(),
       kVecs + " 1D 00 00 00 00 20 FF FF FF FF 0F", true,
       kVecs + " 1D 00 00 00 00 20 FF FF FF FF FF FF FF FF FF 01",
       Check<QVRaycastResult>([](const QVRaycastResult& m) {
         // FF FF FF FF 0F carries 4 * 7 + 4 = 32 one bits, which is -1 as a 32-bit integer; the
         // encoder sign-extends it to 64 bits and so needs ten bytes. An unset state reads as -1
         // too, so it is `complete` and the re-encoded bytes that prove the value was stored.
         EXPECT_EQ(m.state(), QVRaycastResult::QV_RAYCAST_RESULT_STATE_MINUS_1);
       })},
      {"ControllerStreamModeFour", Empty<QVControllerStream>(), "08 01 10 04", false,
       "08 01 10 04",
       Check<QVControllerStream>([](const QVControllerStream& m) {
         // The rejected mode does not disturb its neighbour: field 1 is still decoded and set.
         EXPECT_TRUE(m.is_active());
         EXPECT_FALSE(m.has_mode());
       })},
      {"ImageTargetStatusThree", Empty<QVImageTrackerTargetResult>(), "08 03", false, "08 03",
       Check<QVImageTrackerTargetResult>([](const QVImageTrackerTargetResult& m) {
         EXPECT_FALSE(m.has_status());
         // The getter falls back to the default, although the wire carried a 3.
         EXPECT_EQ(m.status(), QV_IMAGE_TRACKER_TARGET_STATUS_1);
       })},
      {"ImageTargetStatusTwo", Empty<QVImageTrackerTargetResult>(), "08 02", true, "08 02",
       nullptr},

      // Repeated enumerations: a bad element never enters the list but is
      // kept, in unpacked form, whichever form it arrived in.
      {"SerializerTypesPackedAccepted", Empty<CreateClient_Reply>(), "08 00 1A 03 00 01 02",
       true, "08 00 18 00 18 01 18 02", nullptr},
      {"SerializerTypeBadUnpacked", Empty<CreateClient_Reply>(), "08 00 18 07 18 01", true,
       "08 00 18 01 18 07",
       Check<CreateClient_Reply>([](const CreateClient_Reply& m) {
         // Of the elements 7 and 1 only the 1 is in the list; the 7 is written after it as 18 07.
         EXPECT_EQ(m.serializer_types_size(), 1);
       })},
      {"SerializerTypeBadPacked", Empty<CreateClient_Reply>(), "08 00 1A 02 07 01", true,
       "08 00 18 01 18 07",
       Check<CreateClient_Reply>([](const CreateClient_Reply& m) {
         // The packed run 1A 02 07 01 holds the elements 7 and 1. The size is asserted because
         // reading element 0 of an empty list is not allowed; a failed ASSERT leaves just this
         // lambda.
         ASSERT_EQ(m.serializer_types_size(), 1);
         // The valid element moves up to index 0, so positions in the list need not match
         // positions on the wire.
         EXPECT_EQ(m.serializer_types(0), rss::RESOURCE_SERIALIZER_TYPE_CODEC);
       })},

      // Both encodings of repeated scalars are accepted; output follows the
      // field's declaration.
      {"FrameWordsUnpackedWrittenPacked", Empty<QVCoordinateFrameUID>(), "08 01 08 AC 02", true,
       "0A 03 01 AC 02", nullptr},
      {"FrameWordsMixedForms", Empty<QVCoordinateFrameUID>(), "0A 01 01 08 02 0A 01 03", true,
       "0A 03 01 02 03", nullptr},
      {"HandListsOtherForms", Empty<QVHandTrackingHandState>(),
       "08 09 1A 08 00 00 00 3F 00 00 80 3F 22 04 00 00 00 3F 28 01 28 00 " + kHandTail, true,
       "08 09 15 00 00 80 3F 1D 00 00 00 3F 1D 00 00 80 3F 25 00 00 00 3F 2A 02 01 00 32 0F " +
           kVec000Hex,
       nullptr},
      {"KeyPoseEnabledUnpacked", Empty<QVHandTrackingConfiguration>(),
       "08 01 08 00 08 01 10 01 18 02 20 00", true, "0A 03 01 00 01 10 01 18 02 20 00", nullptr},
      {"ControllerFlagsUnpacked", Empty<QVInputControllerState_Controller>(), "50 01 50 00",
       false, "52 02 01 00",
       Check<QVInputControllerState_Controller>([](const QVInputControllerState_Controller& m) {
         // Tag 50 is field 10 as a single varint (10 * 8 + 0), and it came twice. The output
         // gathers both under tag 52, the same field with a length: 52 02 01 00.
         ASSERT_EQ(m.flags_10_size(), 2);
         EXPECT_TRUE(m.flags_10(0));
         EXPECT_FALSE(m.flags_10(1));
       })},

      // Bools read the whole 64-bit varint: 2^32 is true.
      {"BoolFromLargeVarint", Empty<QVInputControllerState_Controller>(), "30 80 80 80 80 10",
       false, "30 01",
       Check<QVInputControllerState_Controller>(
           [](const QVInputControllerState_Controller& m) { EXPECT_TRUE(m.flag_6()); })},
      {"PackedBoolFromLargeVarint", Empty<QVInputControllerState_Controller>(),
       "52 05 80 80 80 80 10", false, "52 01 01", nullptr},

      // Unknown numbers and mismatched wire types survive, after the
      // declared fields.
      {"ControllerUnusedFieldFive", Empty<QVInputControllerState_Controller>(),
       "25 00 00 00 00 28 01 80 01 07", false, "25 00 00 00 00 80 01 07 28 01", nullptr},
      {"OptionsUnusedFieldTwo", Empty<Options>(), "08 01 10 09 18 00 20 01", true,
       "08 01 18 00 20 01 10 09", nullptr},
      {"BufferDescriptorField100WrongWireType", Empty<bd::BufferDescriptor>(), "A0 06 01 30 05",
       true, "30 05 A0 06 01",
       Check<bd::BufferDescriptor>([](const bd::BufferDescriptor& m) {
         // A0 06 decodes to 0x20 + 6 * 128 = 800, which is field 100 with wire type 0. The oneof
         // member with that number is a message and needs wire type 2 (A2 06), so the bytes stay
         // unrecognised and no member is selected.
         EXPECT_EQ(m.descriptor_case(), bd::BufferDescriptor::DESCRIPTOR_NOT_SET);
       })},
      {"PcfFramesKeepOrderAroundUnknown", Empty<Pcf>(),
       "0A 05 0A 03 0A 01 01 10 01 0A 05 0A 03 0A 01 02", false,
       "0A 05 0A 03 0A 01 01 0A 05 0A 03 0A 01 02 10 01",
       Check<Pcf>([](const Pcf& m) {
         // Both entries must be there before they are indexed. They were separated by 10 01 on the
         // wire, which the output places after the second one.
         ASSERT_EQ(m.data_size(), 2);
         // Each entry nests three levels: 0A 05 is the data entry, 0A 03 the cfuid in it, and 0A
         // 01 01 a packed list with the single word 1.
         EXPECT_EQ(m.data(0).cfuid().data(0), 1u);
         EXPECT_EQ(m.data(1).cfuid().data(0), 2u);
       })},
      {"FieldlessRequestKeepsUnknown", Empty<DestroyClient>(), "F8 07 01 0A 01 41", true,
       "F8 07 01 0A 01 41", nullptr},
  };
}

// Holds no state of its own; it only carries the row, and the messages are created inside the test
// body.
class PlatformDecode : public ::testing::TestWithParam<DecodeCase> {};

// Parses the same bytes strictly and then leniently. The second pass is what makes the incomplete
// rows useful, since it shows where their bytes went.
TEST_P(PlatformDecode, DecodesAndReencodes) {
  const DecodeCase& c = GetParam();
  // Silences the library's log until the end of the scope, so it has to be declared before the
  // first parse.
  google::protobuf::LogSilencer quiet;  // incomplete decodes log an error

  std::unique_ptr<MessageLite> whole = c.make();
  // ParseFromString also returns false for well-formed bytes when a required field is missing.
  EXPECT_EQ(whole->ParseFromString(HexToBytes(c.input)), c.complete);

  // A second message keeps the lenient pass independent of what the strict one left behind.
  std::unique_ptr<MessageLite> partial = c.make();
  // Asserted, not expected: after a failed parse the checks below would compare a half-read
  // message.
  ASSERT_TRUE(partial->ParsePartialFromString(HexToBytes(c.input)));
  EXPECT_EQ(partial->IsInitialized(), c.complete);
  // The partial form of the serializer is needed because the plain one expects every required
  // field to be set, which the incomplete rows do not satisfy.
  EXPECT_EQ(BytesToHex(partial->SerializePartialAsString()), NormalizeHex(c.reencoded));
  // Calling an empty std::function throws, so rows with nullptr must be skipped here.
  if (c.check) c.check(*partial);
}

// LabelName() supplies the last part of each test's name. GoogleTest requires these names to be
// unique within the suite and made of letters, digits and underscores, which limits what a new
// label may contain.
INSTANTIATE_TEST_SUITE_P(Records, PlatformDecode, ::testing::ValuesIn(Cases()),
                         LabelName());

// Covers input that even the lenient parse refuses, in contrast to the rows above, which it has to
// accept. The rows run under the suite name Records/PlatformDecode, this test under plain
// PlatformDecode.
TEST(PlatformDecode, MalformedInputFails) {
  google::protobuf::LogSilencer quiet;
  struct Bad {
    MessageMaker make;
    const char* hex;
  } bad[] = {
      {Empty<sd::QVCoordinateFrameUID>(), "0A 05 01"},          // length past the end
      {Empty<sd::QVHandle>(), "08 FF FF"},                      // truncated varint
      {Empty<bd::BufferDescriptor>(), "A2 06 05 0A 01"},        // truncated member
      {Empty<sd::QVHandTrackingHandState>(), "15 00 00"},       // truncated float
      {Empty<sd::DestroyClient>(), "0F"},                       // wire type 7
  };
  for (const Bad& b : bad) {
    std::unique_ptr<MessageLite> m = b.make();
    // The partial parse is used on purpose: a missing required field cannot make it fail, so a
    // false result comes from the bytes themselves. In 0A 05 01, for example, the length promises
    // five bytes and one is left.
    EXPECT_FALSE(m->ParsePartialFromString(HexToBytes(b.hex))) << m->GetTypeName() << ": " << b.hex;
  }
}

// Merging two messages joins their repeated fields and their unrecognised bytes, where a singular
// field would be overwritten.
TEST(PlatformDecode, MergeAppendsUnknownFieldsAndLists) {
  sd::QVCoordinateFrameUID a, b;
  // 0A 01 01 is a packed list holding 1. F8 07 is 0x78 + 7 * 128 = 1016, which is field 127 as a
  // varint, a number this record does not recognise.
  ASSERT_TRUE(a.ParseFromString(HexToBytes("0A 01 01 F8 07 01")));
  ASSERT_TRUE(b.ParseFromString(HexToBytes("0A 01 02 F8 07 02")));
  a.MergeFrom(b);
  // The list is written as one packed run of length 2, with the elements of `a` first, followed by
  // both copies of field 127 in the same order.
  EXPECT_EQ(BytesToHex(a.SerializeAsString()), NormalizeHex("0A 02 01 02 F8 07 01 F8 07 02"));
}

}  // namespace
}  // namespace qv
