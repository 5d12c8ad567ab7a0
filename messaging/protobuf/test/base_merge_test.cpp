// Oneof switching and merging: a configuration value (Variant) or a
// transmission mode holds one member at a time, setters and mutable access
// switch members, and merging goes by the source's member; records merge
// field by field with lists appended.
#include <gtest/gtest.h>

#include "deviceproperties.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "prototest.h"
#include "vek.pb.h"

namespace qv {
namespace {

using prototest::DecodeHex;
using prototest::EncodeHex;

// Mutable access alone selects the list member, so an empty initializer list would give a Variant
// that holds an empty list, not one that holds nothing.
cfg::Variant IntegerList(std::initializer_list<int64_t> values) {
  cfg::Variant v;
  auto* list = v.mutable_integer_list();
  for (int64_t x : values) list->add_value(x);
  return v;
}

TEST(BaseVariant, NewValueHoldsNothing) {
  cfg::Variant v;
  EXPECT_EQ(v.value_case(), cfg::Variant::VALUE_NOT_SET);
  // Reading a member that is not held yields its default and selects nothing, so these getters can
  // run one after another on the same unset Variant.
  EXPECT_EQ(v.string(), "");
  EXPECT_EQ(v.integer(), 0);
  EXPECT_EQ(v.float_(), 0.0f);
  EXPECT_FALSE(v.boolean());
  EXPECT_EQ(v.named_map().fields_size(), 0);
  EXPECT_EQ(v.named_map_list().maps_size(), 0);
  EXPECT_TRUE(v.IsInitialized());
}

TEST(BaseVariant, SettingAMemberReplacesThePresentOne) {
  cfg::Variant v;
  // The map gets a real entry first, so the later size check of 0 proves that the old contents are
  // gone and not merely hidden behind the case.
  auto* entry = v.mutable_named_map()->add_fields();
  entry->set_key("a");
  entry->mutable_value()->set_integer(1);
  v.set_integer(7);
  EXPECT_EQ(v.value_case(), cfg::Variant::kInteger);
  EXPECT_FALSE(v.has_named_map());
  EXPECT_EQ(v.named_map().fields_size(), 0);  // reads as the empty map

  v.set_string("s");
  EXPECT_EQ(v.value_case(), cfg::Variant::kString);
  EXPECT_EQ(v.integer(), 0);

  v.set_float_(2.5f);
  EXPECT_TRUE(v.has_float_());
  EXPECT_EQ(v.string(), "");

  // mutable_string on another member starts from an empty string.
  EXPECT_EQ(*v.mutable_string(), "");
  // 0A is field 1 with a length-delimited type and 00 is its length. An empty string held by the
  // oneof is still written, because presence is tracked by the case and not by the value.
  EXPECT_EQ(EncodeHex(v), "0A 00");

  v.clear_value();
  EXPECT_EQ(v.value_case(), cfg::Variant::VALUE_NOT_SET);
  // With no member held there is nothing to write, unlike the empty string above, which still took
  // two bytes.
  EXPECT_EQ(EncodeHex(v), "");
}

TEST(BaseVariant, MutableAccessToThePresentMemberKeepsIt) {
  cfg::Variant v = IntegerList({1, 2});
  cfg::IntList* list = v.mutable_integer_list();
  EXPECT_EQ(list->value_size(), 2);
  // Comparing pointers shows that repeated access returns the same object, so a caller may keep
  // the pointer while the member stays selected.
  EXPECT_EQ(v.mutable_integer_list(), list);

  // Another list member replaces it with a fresh, empty one.
  EXPECT_EQ(v.mutable_float_list()->value_size(), 0);
  // The switch destroyed the integer list, so the pointer taken earlier is dangling from here on
  // and must not be used again.
  EXPECT_EQ(v.value_case(), cfg::Variant::kFloatList);
  EXPECT_EQ(v.integer_list().value_size(), 0);
}

TEST(BaseVariant, MergeGoesByTheSourceMember) {
  // Rows hold their own copies of both messages, so one sample such as integer5 can serve as
  // source in one row and as target in another.
  struct Row {
    const char* label;
    cfg::Variant target;
    cfg::Variant source;
    const char* want;
  };
  cfg::Variant integer5;
  integer5.set_integer(5);
  cfg::Variant string_a;
  string_a.set_string("a");
  cfg::Variant map_b;
  {
    auto* e = map_b.mutable_named_map()->add_fields();
    e->set_key("b");
    e->mutable_value()->set_boolean(true);
  }
  cfg::Variant map_a;
  {
    auto* e = map_a.mutable_named_map()->add_fields();
    e->set_key("a");
    e->mutable_value()->set_integer(1);
  }
  // In the first row 32 is field 6, length-delimited, and 06 its length: three values of two bytes
  // each, 08 01, 08 02 and 08 03. In the map row 4A is field 9 and 12 is hex for 18 bytes, two
  // entries of nine bytes each, with the target's entry first.
  const Row rows[] = {
      {"list into list appends", IntegerList({1, 2}), IntegerList({3}), "32 06 08 01 08 02 08 03"},
      {"scalar into list replaces", IntegerList({1, 2}), integer5, "10 05"},
      {"list into scalar replaces", integer5, IntegerList({3}), "32 02 08 03"},
      {"string into integer replaces", integer5, string_a, "0A 01 61"},
      {"empty source changes nothing", IntegerList({1}), cfg::Variant(), "32 02 08 01"},
      {"map into map appends entries", map_a, map_b,
       "4A 12 0A 07 0A 01 61 12 02 10 01 0A 07 0A 01 62 12 02 20 01"},
  };
  for (const Row& row : rows) {
    cfg::Variant target = row.target;
    // The rows are const and MergeFrom changes its target, so the merge works on a local copy.
    target.MergeFrom(row.source);
    EXPECT_EQ(EncodeHex(target), prototest::NormalizeHex(row.want)) << row.label;
  }
}

TEST(BaseVariant, MergeAndCopyCarryUnknownFields) {
  // 10 01 is the integer member with value 1. 58 is 11 * 8 + 0, so field 11 as a varint, here with
  // value 7.
  auto source = DecodeHex<cfg::Variant>("10 01 58 07");  // field 11 is unknown
  cfg::Variant target;
  // Holding a different member beforehand makes the merge do two things at once: switch the member
  // and carry the unknown field along.
  target.set_boolean(true);
  target.MergeFrom(source);
  EXPECT_EQ(EncodeHex(target), "10 01 58 07");

  cfg::Variant copy;
  // The old string must vanish: copying clears the target before merging, so nothing set earlier
  // may show up in the bytes.
  copy.set_string("old");
  copy.CopyFrom(source);
  EXPECT_EQ(EncodeHex(copy), "10 01 58 07");

  // Because a copy clears its target first, copying without a check for the same object would wipe
  // the message.
  copy.CopyFrom(copy);  // copying from itself changes nothing
  EXPECT_EQ(EncodeHex(copy), "10 01 58 07");
}

TEST(BaseTransmissionMode, MutableMemberSwitchesOrKeepsTheGroup) {
  vek::TransmissionSettings settings;
  // Called only for its effect: mutable access selects the flat member even though nothing is
  // written into it.
  settings.mutable_flat();
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::kFlat);

  vek::TransmissionMethodDelta* delta = settings.mutable_delta();
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::kDelta);
  EXPECT_FALSE(settings.has_flat());
  // The method is set before the second mutable_delta call, so a call that replaced the group
  // instead of keeping it would lose METHOD_2.
  delta->set_method(vek::TransmissionMethodDelta::METHOD_2);
  EXPECT_EQ(settings.mutable_delta(), delta);
  EXPECT_EQ(settings.delta().method(), vek::TransmissionMethodDelta::METHOD_2);

  settings.clear_mode();
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::MODE_NOT_SET);
}

TEST(BaseTransmissionMode, MergeSwitchesToTheSourceMember) {
  vek::PortableSharedMemoryConfiguration target;
  target.set_stride(4);
  // The target's settings have a mode but no chunk size or compression flag; the merge has to
  // supply both.
  target.mutable_transmission_settings()->mutable_flat();

  vek::PortableSharedMemoryConfiguration source;
  auto* settings = source.mutable_transmission_settings();
  settings->set_chunk_size(64);
  settings->set_use_compression(true);
  settings->mutable_delta()->set_method(vek::TransmissionMethodDelta::METHOD_3);

  target.MergeFrom(source);
  EXPECT_EQ(target.stride(), 4u);
  EXPECT_EQ(target.transmission_settings().mode_case(), vek::TransmissionSettings::kDelta);
  // 08 04 is the stride. 12 08 opens the settings with 8 bytes: 08 40 is chunk size 64, 10 01 is
  // compression on, and 5A 02 08 03 is field 11, the delta group, with method 3. No trace of the
  // flat mode is left.
  EXPECT_EQ(EncodeHex(target), "08 04 12 08 08 40 10 01 5A 02 08 03");
  // The target became complete only through the merge, which filled in the required
  // use_compression that its own settings lacked.
  EXPECT_TRUE(target.IsInitialized());

  // A source without a mode leaves the target's mode as it was.
  vek::PortableSharedMemoryConfiguration no_mode;
  // This source lacks required fields itself. That does not matter here, since merging does not
  // check completeness.
  no_mode.mutable_transmission_settings()->set_chunk_size(1);
  target.MergeFrom(no_mode);
  EXPECT_EQ(target.transmission_settings().mode_case(), vek::TransmissionSettings::kDelta);
  // The chunk size goes from 64 to 1 while the delta mode stays, so the settings are merged field
  // by field and not replaced as a whole.
  EXPECT_EQ(target.transmission_settings().chunk_size(), 1u);
}

TEST(BaseRecords, MergeCopiesPresentFieldsAndAppendsLists) {
  vek::DeviceInfo target;
  target.set_name("a");
  target.set_id(1);
  target.add_producer_channels("p1");

  vek::DeviceInfo source;
  // The source leaves its id unset, which is what lets the target's id survive the merge.
  source.set_name("b");
  source.add_producer_channels("p2");
  source.add_observer_channels("o");

  target.MergeFrom(source);
  EXPECT_EQ(target.name(), "b");
  EXPECT_EQ(target.id(), 1);  // absent in the source: kept
  // ASSERT stops the test on a wrong size, because the indexed reads below would otherwise go out
  // of range.
  ASSERT_EQ(target.producer_channels_size(), 2);
  EXPECT_EQ(target.producer_channels(0), "p1");
  EXPECT_EQ(target.producer_channels(1), "p2");
  EXPECT_EQ(target.observer_channels_size(), 1);

  // A defaulted string copied from a source where it is present.
  cfg::PropertyFieldMapping mapping;
  cfg::PropertyFieldMapping scaled;
  scaled.set_transform("scaled");
  mapping.MergeFrom(scaled);
  EXPECT_EQ(mapping.transform(), "scaled");
  // An unset transform reads as its default but counts as absent, so this merge must not write
  // that default over "scaled".
  mapping.MergeFrom(cfg::PropertyFieldMapping());
  EXPECT_EQ(mapping.transform(), "scaled");
}

}  // namespace
}  // namespace qv
