// Golden bytes of the base records: each row builds a message, which must
// encode to exactly the given bytes; the bytes must decode back into the same
// message (re-encoding identically), and the row says whether the message is
// complete enough to be sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configurationsettings.pb.h"
#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "base_samples.h"
#include "prototest.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"
#include "vek.pb.h"

namespace qv {
namespace {

using prototest::GoldenRow;
using prototest::Make;
using namespace samples;

// Puts a blank after each copy so that neighbouring byte groups do not run together. A count of
// zero or less gives an empty string.
std::string Repeat(const std::string& hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += hex + " ";
  return out;
}

// A row holds a label, the message built by the filling function, the expected hex, and whether
// required fields are satisfied. An incomplete message still has golden bytes: a delta without its
// method encodes to nothing and is marked false.
std::vector<GoldenRow> GoldenRows() {
  // A one-byte tag is field number times 8 plus wire type: 0 for varints, 2 for data with a
  // length, 5 for four fixed bytes. Varints carry seven bits per byte, lowest first, with the high
  // bit set on all but the last. So 1500 = 11 * 128 + 92 becomes DC 0B. Integers of -1 are
  // extended to 64 bits and take ten bytes, the same bytes as the largest unsigned 64-bit value in
  // TimestampLargest.
  return {
      // vek.proto
      {"Error", Make<vek::Error>([](vek::Error& m) { m.set_message("x"); }), "0A 01 78", true},
      {"Empty", Make<vek::Empty>([](vek::Empty&) {}), "", true},
      {"DeviceInfo",
       Make<vek::DeviceInfo>(FillDeviceInfo), kDeviceInfoHex, true},
      {"DeviceInfoWithChannelLists",
       Make<vek::DeviceInfo>([](vek::DeviceInfo& m) {
         m.set_id(1);
         m.set_name("n");
         m.set_label("l");
         m.set_type("t");
         // Strings in a repeated field are never packed, so the two observer channels appear as
         // two occurrences of tag 32.
         m.add_producer_channels("p");
         m.add_observer_channels("o");
         m.add_observer_channels("q");
         // An explicit false is present and therefore written, as 38 00 and 40 00 for the two
         // flags.
         m.set_user_visible(false);
         m.set_initialized(false);
         // The application ids are fields 11 and 12, tags 58 and 60. Numbers 9 and 10 are skipped,
         // and the decoding tests use those two as unknown fields.
         m.set_device_application_id(1);
         m.set_qvsdk_application_id(2);
       }),
       "08 01 12 01 6E 1A 01 6C 22 01 74 2A 01 70 32 01 6F 32 01 71 38 00 40 00 58 01 60 02",
       true},
      {"ChannelInfoNegativeId",
       Make<vek::ChannelInfo>([](vek::ChannelInfo& m) {
         FillChannelInfo(m);
         // Runs after FillChannelInfo so that it replaces the sample id; in the other order the
         // negative value would be lost.
         m.set_id(-1);
       }),
       std::string("08 ") + kMinusOne + " 12 01 63 1A 01 4C 22 01 54 2A 01 64 30 00 38 01 40 01",
       true},
      {"DeviceAndChannel",
       Make<vek::DeviceAndChannel>([](vek::DeviceAndChannel& m) {
         m.set_device("d");
         m.set_channel("c");
       }),
       "0A 01 64 12 01 63", true},
      {"ServerHeartbeat",
       Make<vek::ServerHeartbeat>([](vek::ServerHeartbeat& m) { m.set_address("a"); }),
       "0A 01 61", true},
      {"DeviceStatEntry",
       Make<vek::DeviceStatEntry>([](vek::DeviceStatEntry& m) {
         m.set_device("d");
         // The chained calls make stats present, append a counter and fill it in place. The
         // lengths nest: 15 bytes of counter plus its tag and length byte make 17, hence 12 11 0A
         // 0F.
         FillCounter(*m.mutable_stats()->add_counters());
       }),
       std::string("0A 01 64 12 11 0A 0F ") + kCounterHex, true},
      {"DevicePropertyInfo",
       Make<vek::DevicePropertyInfo>([](vek::DevicePropertyInfo& m) {
         m.set_hash(1);
         // The call has no visible assignment but matters: it makes the sub-message present, which
         // puts 12 00 into the bytes.
         m.mutable_common_property_info();
         // The system group is added first yet is written last, because it is field 5 (tag 2A)
         // while the ordinary groups are field 3 (tag 1A).
         auto* group = m.add_system_property_groups();
         group->set_name("s");
         group->set_label("S");
         auto* mapping = m.add_message_property_mappings();
         mapping->set_name("m");
         // Only the local pointer is reused. The system group stays in the message, which owns it,
         // so both groups are encoded.
         group = m.add_property_groups();
         group->set_name("g");
         group->set_label("G");
       }),
       "08 01 12 00 1A 06 0A 01 67 12 01 47 22 03 0A 01 6D 2A 06 0A 01 73 12 01 53", true},

      // portablesharedmemoryconfiguration.proto
      {"DeltaMethodSetExplicitly",
       Make<vek::TransmissionMethodDelta>(
           [](vek::TransmissionMethodDelta& m) { m.set_method(vek::TransmissionMethodDelta::METHOD_1); }),
       "08 01", true},
      {"DeltaMethodUnset", Make<vek::TransmissionMethodDelta>([](vek::TransmissionMethodDelta&) {}),
       "", false},
      {"SettingsFlat",
       Make<vek::TransmissionSettings>([](vek::TransmissionSettings& m) {
         // Zero and false are set on purpose: a field that was set is written even at its zero
         // value, which gives 08 00 10 00.
         m.set_chunk_size(0);
         m.set_use_compression(false);
         // Flat contributes no content in this row; its presence is the information, written as 52
         // 00.
         m.mutable_flat();
       }),
       "08 00 10 00 52 00", true},
      {"SettingsDelta3",
       Make<vek::TransmissionSettings>([](vek::TransmissionSettings& m) {
         m.set_chunk_size(0);
         m.set_use_compression(false);
         // Selects delta and completes it in one step: 5A 02 wraps the two bytes 08 03.
         m.mutable_delta()->set_method(vek::TransmissionMethodDelta::METHOD_3);
       }),
       "08 00 10 00 5A 02 08 03", true},
      {"SettingsNoMethod",
       Make<vek::TransmissionSettings>([](vek::TransmissionSettings& m) {
         // Leaving the oneof unset still counts as complete, so a reader can meet settings with
         // neither flat nor delta.
         m.set_chunk_size(0);
         m.set_use_compression(false);
       }),
       "08 00 10 00", true},
      {"SettingsDeltaWithoutMethod",
       Make<vek::TransmissionSettings>([](vek::TransmissionSettings& m) {
         m.set_chunk_size(0);
         m.set_use_compression(false);
         // Unlike the previous row this one selects delta, and the required-field check then
         // descends into it and finds no method. The bytes 5A 00 are still produced, but the
         // message is marked incomplete.
         m.mutable_delta();
       }),
       "08 00 10 00 5A 00", false},
      {"PortableConfiguration",
       Make<vek::PortableSharedMemoryConfiguration>([](vek::PortableSharedMemoryConfiguration& m) {
         // 300 = 2 * 128 + 44, so the low seven bits give AC and the rest gives 02.
         m.set_stride(300);
         auto* s = m.mutable_transmission_settings();
         // The pointer refers to the settings inside m, so later changes land in the message. 4096
         // = 32 * 128 encodes as 80 20, and the settings come to 3 + 2 + 2 = 7 bytes, the length
         // after tag 12.
         s->set_chunk_size(4096);
         s->set_use_compression(true);
         s->mutable_flat();
       }),
       "08 AC 02 12 07 08 80 20 10 01 52 00", true},

      // stats.proto
      {"Counter", Make<st::CounterData>(FillCounter), kCounterHex, true},
      {"CounterNegativeMin",
       Make<st::CounterData>([](st::CounterData& m) {
         FillCounter(m);
         // Must follow FillCounter to take effect. Tag 28 is field 5, and its value grows to ten
         // bytes because negative numbers are extended to 64 bits.
         m.set_min(-1);
       }),
       std::string("0A 01 61 10 01 18 05 20 02 28 ") + kMinusOne + " 30 03 38 03", true},
      {"Timer", Make<st::TimerData>(FillTimer), kTimerHex, true},
      {"CollectionEmpty", Make<st::StatsCollection>([](st::StatsCollection&) {}), "", true},
      {"CollectionCountersThenTimers",
       Make<st::StatsCollection>([](st::StatsCollection& m) {
         // Timers are added before counters to show that the order of calls does not matter:
         // counters are field 1 and come out first.
         FillTimer(*m.add_timers());
         FillCounter(*m.add_counters());
       }),
       std::string("0A 0F ") + kCounterHex + " 12 13 " + kTimerHex, true},

      // properties.proto, values
      {"VariantEmpty", Make<cfg::Variant>([](cfg::Variant&) {}), "", true},
      {"VariantInteger300", Make<cfg::Variant>([](cfg::Variant& m) { m.set_integer(300); }),
       "10 AC 02", true},
      {"VariantIntegerMinusOne", Make<cfg::Variant>([](cfg::Variant& m) { m.set_integer(-1); }),
       std::string("10 ") + kMinusOne, true},
      {"VariantFloat", Make<cfg::Variant>([](cfg::Variant& m) { m.set_float_(1.5f); }),
       "1D 00 00 C0 3F", true},
      {"VariantTrue", Make<cfg::Variant>([](cfg::Variant& m) { m.set_boolean(true); }), "20 01",
       true},
      {"VariantFalse", Make<cfg::Variant>([](cfg::Variant& m) { m.set_boolean(false); }), "20 00",
       true},
      {"VariantString", Make<cfg::Variant>([](cfg::Variant& m) { m.set_string("abc"); }),
       "0A 03 61 62 63", true},
      {"VariantEmptyString", Make<cfg::Variant>([](cfg::Variant& m) { m.set_string(""); }),
       "0A 00", true},
      {"VariantIntegerList",
       Make<cfg::Variant>([](cfg::Variant& m) {
         // The first call selects the list and the second returns the same one, so the values
         // accumulate. They are written unpacked, with a tag for each: 08 01 08 02.
         m.mutable_integer_list()->add_value(1);
         m.mutable_integer_list()->add_value(2);
       }),
       "32 04 08 01 08 02", true},
      {"VariantEmptyFloatList", Make<cfg::Variant>([](cfg::Variant& m) { m.mutable_float_list(); }),
       "3A 00", true},
      {"VariantFloatList",
       Make<cfg::Variant>([](cfg::Variant& m) {
         // Each float takes five bytes, tag 0D plus four, so two of them give the length 0A. 0.5
         // is 00 00 00 3F and 2.0 is 00 00 00 40.
         m.mutable_float_list()->add_value(0.5f);
         m.mutable_float_list()->add_value(2.0f);
       }),
       "3A 0A 0D 00 00 00 3F 0D 00 00 00 40", true},
      {"VariantBoolList",
       Make<cfg::Variant>([](cfg::Variant& m) {
         m.mutable_bool_list()->add_value(true);
         // Elements of a repeated field have no presence of their own, so a false is written like
         // any other value; dropping it would shorten the list.
         m.mutable_bool_list()->add_value(false);
       }),
       "42 04 08 01 08 00", true},
      {"VariantStringList",
       Make<cfg::Variant>([](cfg::Variant& m) {
         m.mutable_string_list()->add_value("a");
         // The empty string is a real element and is kept as 0A 00, which brings the list to 3 + 2
         // = 5 bytes.
         m.mutable_string_list()->add_value("");
       }),
       "2A 05 0A 01 61 0A 00", true},
      {"VariantNamedMap",
       Make<cfg::Variant>([](cfg::Variant& m) {
         // A named map is a repeated list of key and value entries. The entry is 3 bytes of key
         // plus 4 of value, 7 in total; its tag and length make 9, the length after tag 4A.
         auto* entry = m.mutable_named_map()->add_fields();
         entry->set_key("a");
         entry->mutable_value()->set_integer(1);
       }),
       "4A 09 0A 07 0A 01 61 12 02 10 01", true},
      {"VariantNamedMapList",
       Make<cfg::Variant>([](cfg::Variant& m) {
         auto* list = m.mutable_named_map_list();
         // The first map is left empty and must survive as 0A 00. Together with the 11 bytes of
         // the second map this gives the 13 of 0D.
         list->add_maps();
         auto* entry = list->add_maps()->add_fields();
         entry->set_key("b");
         entry->mutable_value()->set_boolean(true);
       }),
       "52 0D 0A 00 0A 09 0A 07 0A 01 62 12 02 20 01", true},

      // properties.proto, descriptions
      {"SimpleTypeWrap",
       Make<cfg::SimpleType>([](cfg::SimpleType& m) {
         m.set_name("t");
         m.set_base_type("float");
         // WRAP has the number 2 and sits in field 6, hence 30 02 at the end.
         m.set_out_of_range_handling(cfg::OUT_OF_RANGE_HANDLING_WRAP);
       }),
       "0A 01 74 12 05 66 6C 6F 61 74 30 02", true},
      {"SimpleTypeLimits",
       Make<cfg::SimpleType>([](cfg::SimpleType& m) {
         m.set_name("t");
         m.set_base_type("int");
         m.mutable_default_value()->set_integer(5);
         // The limit is a Variant, where 0 is a chosen integer and not an absent one. It is
         // written as 22 02 10 00, so a lower limit of 0 differs from no limit.
         m.mutable_lower_limit()->set_integer(0);
         m.mutable_upper_limit()->set_integer(9);
       }),
       "0A 01 74 12 03 69 6E 74 1A 02 10 05 22 02 10 00 2A 02 10 09", true},
      {"CommonPropertySystem",
       Make<cfg::CommonProperty>([](cfg::CommonProperty& m) {
         m.set_name("a");
         m.set_type("b");
         // Field 16 is the first whose tag needs two bytes: 16 * 8 = 128 encodes as 80 01, and the
         // last 01 is the value true.
         m.set_system(true);
       }),
       "0A 01 61 12 01 62 80 01 01", true},
      {"CommonPropertyCategory",
       Make<cfg::CommonProperty>([](cfg::CommonProperty& m) {
         m.set_name("a");
         m.set_type("b");
         // Category is field 13, so its tag is 13 * 8 + 2 = 106, hex 6A.
         m.set_category("c");
       }),
       "0A 01 61 12 01 62 6A 01 63", true},
      {"CommonPropertyNegativePriority",
       Make<cfg::CommonProperty>([](cfg::CommonProperty& m) {
         m.set_name("a");
         m.set_type("b");
         // Priority is field 14, tag 70. It is signed, and a value below zero takes the ten-byte
         // form.
         m.set_priority(-1);
       }),
       std::string("0A 01 61 12 01 62 70 ") + kMinusOne, true},
      {"CommonPropertyAllFields",
       Make<cfg::CommonProperty>([](cfg::CommonProperty& m) {
         m.set_name("a");
         m.set_type("b");
         m.mutable_default_value()->set_integer(1);
         m.set_label("l");
         m.set_description("d");
         m.set_help_text("h");
         m.set_category("c");
         m.set_priority(2);
         // Differs from the declared default of true, so it has to reach the receiver as 78 00;
         // left out, it would read as true there.
         m.set_user_visible(false);
         m.set_system(true);
         // Metadata is field 17, so its tag 17 * 8 + 2 = 138 also takes two bytes, 8A 01. The
         // entry has the same 7-byte shape as in a named map, wrapped to 9.
         auto* entry = m.mutable_metadata()->add_fields();
         entry->set_key("k");
         entry->mutable_value()->set_boolean(true);
       }),
       "0A 01 61 12 01 62 1A 02 10 01 52 01 6C 5A 01 64 62 01 68 6A 01 63 70 02 78 00 "
       "80 01 01 8A 01 09 0A 07 0A 01 6B 12 02 20 01",
       true},
      {"ArrayType",
       Make<cfg::ArrayType>([](cfg::ArrayType& m) {
         m.set_name("n");
         m.set_label("L");
         m.set_element_type("float");
         // The element count is a Variant and not a bare number, so 3 is written as a sub-message:
         // 2A 02 10 03.
         m.mutable_element_count()->set_integer(3);
       }),
       "0A 01 6E 12 01 4C 22 05 66 6C 6F 61 74 2A 02 10 03", true},
      {"ConstantInteger",
       Make<cfg::Constant>([](cfg::Constant& m) {
         m.set_name("c");
         m.mutable_value()->set_integer(4);
       }),
       "0A 01 63 12 02 10 04", true},
      {"EnumerantNameOnly", Make<cfg::Enumerant>([](cfg::Enumerant& m) { m.set_name("e"); }),
       "0A 01 65", true},
      {"Enumeration",
       Make<cfg::Enumeration>([](cfg::Enumeration& m) {
         m.set_name("E");
         // Only the name is set, giving the three bytes 0A 01 61; this enumerant's user_visible
         // stays absent and reads as true.
         m.add_enumerants()->set_name("a");
         auto* hidden = m.add_enumerants();
         hidden->set_name("b");
         hidden->set_label("B");
         // Needed on the wire as 18 00 because absence would mean visible.
         hidden->set_user_visible(false);
         // The default is stored as the enumerant's name, not its position. As field 3 it follows
         // both enumerants.
         m.set_default_value("a");
       }),
       "0A 01 45 12 03 0A 01 61 12 08 0A 01 62 12 01 42 18 00 1A 01 61", true},
      {"PropertyCategory",
       Make<cfg::PropertyCategory>([](cfg::PropertyCategory& m) {
         m.set_path("p");
         m.set_label("P");
         m.set_description("d");
         // The index is signed and not limited to positions from zero; -1 follows tag 20 in ten
         // bytes.
         m.set_index(-1);
       }),
       std::string("0A 01 70 12 01 50 1A 01 64 20 ") + kMinusOne, true},
      {"CommonPropertyInfo",
       Make<cfg::CommonPropertyInfo>([](cfg::CommonPropertyInfo& m) {
         // The lists are filled from field 5 down to field 1, and the expected bytes run from
         // categories (0A) to array types (2A), exactly the reverse.
         auto* array = m.add_array_types();
         array->set_name("n");
         array->set_label("L");
         array->set_element_type("f");
         m.add_enumerations()->set_name("E");
         auto* simple = m.add_simple_types();
         simple->set_name("s");
         simple->set_base_type("b");
         auto* constant = m.add_constants();
         constant->set_name("c");
         // Makes the constant's value present without choosing a type, which adds 12 00 and brings
         // the constant to five bytes.
         constant->mutable_value();
         auto* category = m.add_categories();
         category->set_path("p");
         category->set_label("P");
       }),
       "0A 06 0A 01 70 12 01 50 12 05 0A 01 63 12 00 1A 06 0A 01 73 12 01 62 "
       "22 03 0A 01 45 2A 09 0A 01 6E 12 01 4C 22 01 66",
       true},

      // math.proto
      {"Vec2f",
       Make<math::QVVec2f>([](math::QVVec2f& m) {
         // 1.0 is 00 00 80 3F and 2.0 is 00 00 00 40, with the tags 0D and 15 for fields 1 and 2
         // as four fixed bytes.
         m.set_x(1);
         m.set_y(2);
       }),
       "0D 00 00 80 3F 15 00 00 00 40", true},
      {"Vec3f", Make<math::QVVec3f>(FillVec3), kVec3Hex, true},
      {"Quaternion", Make<math::QVQuaternionf>(FillQuaternion), kQuaternionHex, true},
      {"Transform",
       Make<math::QVTransform>([](math::QVTransform& m) {
         // A quaternion has four floats of five bytes each, 20 or hex 14; the position has three,
         // 15 or hex 0F. A float added to either sample changes these lengths.
         FillQuaternion(*m.mutable_rotation());
         FillVec3(*m.mutable_position());
       }),
       std::string("0A 14 ") + kQuaternionHex + " 12 0F " + kVec3Hex, true},
      {"Mat4fSixteenValues",
       Make<math::QVMat4f>([](math::QVMat4f& m) {
         // The matrix is written packed, so one tag and the length 40 (64 bytes) precede the
         // values. As the values are equal, this row pins the packing and not the order.
         for (int i = 0; i < 16; ++i) m.add_matrix(1.0f);
       }),
       "0A 40 " + Repeat("00 00 80 3F", 16), true},
      {"Mat4fEmpty", Make<math::QVMat4f>([](math::QVMat4f&) {}), "", true},
      {"Rectf",
       Make<math::QVRectf>([](math::QVRectf& m) {
         // The zero coordinates are written as four zero bytes each, since setting a field makes
         // it present whatever its value.
         m.set_x(0);
         m.set_y(0);
         m.set_w(2);
         m.set_h(0.5f);
       }),
       "0D 00 00 00 00 15 00 00 00 00 1D 00 00 00 40 25 00 00 00 3F", true},
      {"RectiNegativeX",
       Make<math::QVRecti>([](math::QVRecti& m) {
         // 640 = 5 * 128 becomes 80 05 and 480 = 3 * 128 + 96 becomes E0 03, while -1 needs ten
         // bytes.
         m.set_x(-1);
         m.set_y(0);
         m.set_w(640);
         m.set_h(480);
       }),
       std::string("08 ") + kMinusOne + " 10 00 18 80 05 20 E0 03", true},

      // timestamp.proto
      {"TimestampZero", Make<time::timestamp>([](time::timestamp& m) { m.set_milliseconds(0); }),
       "08 00", true},
      {"Timestamp1500",
       Make<time::timestamp>([](time::timestamp& m) { m.set_milliseconds(1500); }), "08 DC 0B",
       true},
      {"TimestampLargest",
       Make<time::timestamp>([](time::timestamp& m) { m.set_milliseconds(~0ull); }),
       std::string("08 ") + kMinusOne, true},
      {"TimestampUnset", Make<time::timestamp>([](time::timestamp&) {}), "", false},

      // deviceproperties.proto
      {"ChannelMessageMappingFields",
       Make<cfg::ChannelMessageMapping>([](cfg::ChannelMessageMapping& m) {
         m.set_channel_name("c");
         m.set_request_type("r");
         m.set_property_type("p");
         m.set_reply_type("y");
         // The empty name is kept as 2A 00 and holds its place ahead of "a", so positions in the
         // list stay meaningful.
         m.add_fields("");
         m.add_fields("a");
       }),
       "0A 01 63 12 01 72 1A 01 70 22 01 79 2A 00 2A 01 61", true},
      {"PropertyFieldMappingTransformTouched",
       Make<cfg::PropertyFieldMapping>([](cfg::PropertyFieldMapping& m) {
         // Looks like a call without effect, but it marks transform present with its default text,
         // so "simple" is written out at the front.
         m.mutable_transform();
         m.set_property_value("v");
         m.set_request_field("f");
       }),
       "0A 06 73 69 6D 70 6C 65 12 01 76 1A 01 66", true},
      {"PropertyFieldMappingDefaultTransform",
       Make<cfg::PropertyFieldMapping>([](cfg::PropertyFieldMapping& m) {
         // The counterpart of the row above: transform is left untouched, still reads "simple",
         // and adds no bytes, so the output starts at tag 12.
         m.set_property_value("v");
         m.set_request_field("f");
       }),
       "12 01 76 1A 01 66", true},
      {"DevicePropertyGroupFieldOrder",
       Make<cfg::DevicePropertyGroup>([](cfg::DevicePropertyGroup& m) {
         // Members are set roughly from the highest field number to the lowest, and the bytes
         // still start with the name (0A) and end with the property path (32).
         m.set_property_path("x");
         auto* mapping = m.add_channel_mappings();
         mapping->set_channel_name("c");
         mapping->set_request_type("r");
         auto* entry = m.add_properties();
         entry->set_key("k");
         auto* common = entry->mutable_value()->mutable_common_property();
         common->set_name("a");
         common->set_type("b");
         // mutable_value returns the same value again, so the scope joins the common property set
         // before. That makes 8 + 3 = 11 bytes of value, length 0B, inside an entry of 16, length
         // 10.
         entry->mutable_value()->set_scope("s");
         m.set_description("d");
         m.set_label("L");
         m.set_name("g");
       }),
       "0A 01 67 12 01 4C 1A 01 64 22 10 0A 01 6B 12 0B 0A 06 0A 01 61 12 01 62 12 01 73 "
       "2A 06 0A 01 63 12 01 72 32 01 78",
       true},
      {"MessagePropertyMapping",
       Make<cfg::MessagePropertyMapping>([](cfg::MessagePropertyMapping& m) {
         m.set_name("m");
         auto* field = m.add_property_fields();
         // The transform is not set here, so the nested mapping holds just fields 2 and 3, six
         // bytes.
         field->set_property_value("v");
         field->set_request_field("f");
       }),
       "0A 01 6D 12 06 12 01 76 1A 01 66", true},

      // configurationsettings.proto
      {"SettingWithEmptyValue",
       Make<cfg::ConfigurationSetting>([](cfg::ConfigurationSetting& m) {
         m.set_name("a");
         // A setting needs its value to be present, though the value may be empty. Without this
         // call the 4A 00 would be missing and the message would be incomplete.
         m.mutable_value();
       }),
       "0A 01 61 4A 00", true},
      {"SettingWithString",
       Make<cfg::ConfigurationSetting>([](cfg::ConfigurationSetting& m) {
         m.set_name("a");
         m.mutable_value()->set_string("b");
       }),
       "0A 01 61 4A 03 0A 01 62", true},
      {"ConfigurationProperty",
       Make<cfg::ConfigurationProperty>([](cfg::ConfigurationProperty& m) {
         m.mutable_common_property()->set_name("a");
         // Goes to the same sub-message as the line before; a repeated mutable call does not start
         // a new one.
         m.mutable_common_property()->set_type("b");
       }),
       "0A 06 0A 01 61 12 01 62", true},

      // sparsedevice.proto
      {"MonitorInfo",
       Make<sd::MonitorInfo>([](sd::MonitorInfo& m) {
         m.set_x_position(0);
         m.set_y_position(0);
         // 1920 = 15 * 128 encodes as 80 0F and 1080 = 8 * 128 + 56 as B8 08.
         m.set_x_resolution(1920);
         m.set_y_resolution(1080);
         m.set_scale_factor(1.5f);
       }),
       "08 00 10 00 18 80 0F 20 B8 08 2D 00 00 C0 3F", true},
      {"MonitorInfoNegativePosition",
       Make<sd::MonitorInfo>([](sd::MonitorInfo& m) {
         // A monitor can have a negative position. As a 64-bit two's complement number, -1920 has
         // seven zero low bits, giving 80; the next group is 71, written as F1, and the sign fills
         // the rest up to ten bytes.
         m.set_x_position(-1920);
         m.set_y_position(0);
         m.set_x_resolution(0);
         m.set_y_resolution(0);
         m.set_scale_factor(0);
       }),
       "08 80 F1 FF FF FF FF FF FF FF 01 10 00 18 00 20 00 2D 00 00 00 00", true},
      {"ConfigurationPropertyInfo",
       Make<sd::ConfigurationPropertyInfo>([](sd::ConfigurationPropertyInfo& m) {
         // The pointer leads into the newly added property, so name and type are stored two levels
         // down: six bytes, then eight with the inner tag and length.
         auto* common = m.add_properties()->mutable_common_property();
         common->set_name("a");
         common->set_type("b");
         // Set last but written first, as field 1, in the form 0A 00.
         m.mutable_common_property_info();
       }),
       "0A 00 12 08 0A 06 0A 01 61 12 01 62", true},
  };
}

class BaseGolden : public ::testing::TestWithParam<GoldenRow> {};

// As a parameterized test it runs once for each row, so one wrong row fails by itself and does not
// hide the others.
TEST_P(BaseGolden, EncodesAndDecodesExactly) { prototest::CheckGolden(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, BaseGolden, ::testing::ValuesIn(GoldenRows()),
                         prototest::LabelName());

}  // namespace
}  // namespace qv
