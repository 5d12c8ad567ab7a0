// Declared defaults and Clear: the few fields with a non-zero default read it
// while absent (and are not written), Clear brings them back, and an absent
// sub-message reads as its type's empty default without becoming present.
#include <gtest/gtest.h>

#include "deviceproperties.pb.h"
#include "math.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "properties.pb.h"
#include "prototest.h"
#include "stats.pb.h"
#include "vek.pb.h"

namespace qv {
namespace {

using prototest::EncodeHex;

TEST(BaseDefaults, NonZeroDefaultsReadWhileAbsentAndAreNotWritten) {
  math::QVQuaternionf quaternion;
  EXPECT_EQ(quaternion.w(), 1.0f);
  EXPECT_EQ(quaternion.x(), 0.0f);
  EXPECT_FALSE(quaternion.has_w());
  // Encoding follows presence, not value: w reads 1 but was never set, so nothing is written and
  // the receiver supplies the default from its own declaration.
  EXPECT_EQ(EncodeHex(quaternion), "");

  cfg::PropertyFieldMapping mapping;
  EXPECT_EQ(mapping.transform(), "simple");
  EXPECT_FALSE(mapping.has_transform());
  EXPECT_EQ(EncodeHex(mapping), "");

  cfg::Enumerant enumerant;
  EXPECT_TRUE(enumerant.user_visible());
  EXPECT_FALSE(enumerant.has_user_visible());

  // The two flags have opposite defaults, user_visible true and system false, so absence cannot be
  // taken to mean false.
  cfg::CommonProperty property;
  EXPECT_TRUE(property.user_visible());
  EXPECT_FALSE(property.system());
  EXPECT_FALSE(property.has_user_visible());
  EXPECT_FALSE(property.has_system());
  EXPECT_EQ(EncodeHex(property), "");

  cfg::SimpleType simple;
  EXPECT_EQ(simple.out_of_range_handling(), cfg::OUT_OF_RANGE_HANDLING_CLAMP);
  EXPECT_FALSE(simple.has_out_of_range_handling());
  EXPECT_EQ(EncodeHex(simple), "");

  // Reading METHOD_1 here does not make the required method present; the record stays incomplete
  // until set_method is called, even with the same value.
  vek::TransmissionMethodDelta delta;
  EXPECT_EQ(delta.method(), vek::TransmissionMethodDelta::METHOD_1);
  EXPECT_FALSE(delta.has_method());
  EXPECT_EQ(EncodeHex(delta), "");
}

TEST(BaseDefaults, ClearRestoresTheDeclaredDefaults) {
  math::QVQuaternionf quaternion;
  quaternion.set_x(1);
  // Both fields get values other than their defaults, so the checks after Clear would notice a w
  // reset to 0 or left at 0.5.
  quaternion.set_w(0.5f);
  quaternion.Clear();
  EXPECT_EQ(quaternion.w(), 1.0f);
  EXPECT_EQ(quaternion.x(), 0.0f);
  EXPECT_FALSE(quaternion.has_w());

  cfg::PropertyFieldMapping mapping;
  mapping.set_transform("scaled");
  mapping.set_property_value("v");
  mapping.Clear();
  EXPECT_EQ(mapping.transform(), "simple");
  EXPECT_FALSE(mapping.has_transform());
  EXPECT_EQ(mapping.property_value(), "");

  cfg::CommonProperty property;
  // Each setter moves its field away from the default, so a Clear that zeroed the memory would be
  // caught at user_visible, which must return to true.
  property.set_user_visible(false);
  property.set_system(true);
  property.set_priority(7);
  property.Clear();
  EXPECT_TRUE(property.user_visible());
  EXPECT_FALSE(property.system());
  EXPECT_EQ(property.priority(), 0);

  cfg::Enumerant enumerant;
  enumerant.set_user_visible(false);
  enumerant.Clear();
  EXPECT_TRUE(enumerant.user_visible());

  cfg::SimpleType simple;
  simple.set_out_of_range_handling(cfg::OUT_OF_RANGE_HANDLING_WRAP);
  simple.Clear();
  EXPECT_EQ(simple.out_of_range_handling(), cfg::OUT_OF_RANGE_HANDLING_CLAMP);
  EXPECT_FALSE(simple.has_out_of_range_handling());

  vek::TransmissionMethodDelta delta;
  delta.set_method(vek::TransmissionMethodDelta::METHOD_3);
  delta.Clear();
  EXPECT_EQ(delta.method(), vek::TransmissionMethodDelta::METHOD_1);
  EXPECT_FALSE(delta.has_method());
}

TEST(BaseDefaults, TouchingADefaultedStringMakesItPresent) {
  cfg::PropertyFieldMapping mapping;
  // The mutable accessor must hand out a string that can be edited, so it starts from a copy of
  // "simple" and marks the field present. From then on the default text is encoded too: 06 is its
  // length, followed by the six letters.
  EXPECT_EQ(*mapping.mutable_transform(), "simple");
  EXPECT_TRUE(mapping.has_transform());
  EXPECT_EQ(EncodeHex(mapping), "0A 06 73 69 6D 70 6C 65");
}

TEST(BaseDefaults, AbsentSubMessageReadsTheEmptyDefault) {
  math::QVTransform transform;
  EXPECT_FALSE(transform.has_rotation());
  // The getter of an absent sub-message returns the shared default instance of its type, so nested
  // defaults such as w = 1 show through.
  EXPECT_EQ(transform.rotation().w(), 1.0f);  // the identity rotation
  EXPECT_FALSE(transform.has_rotation());  // reading does not make it present
  EXPECT_EQ(transform.position().z(), 0.0f);

  vek::PortableSharedMemoryConfiguration configuration;
  EXPECT_EQ(configuration.transmission_settings().chunk_size(), 0u);
  // With the settings absent, the oneof inside them also reads as unset.
  EXPECT_EQ(configuration.transmission_settings().mode_case(),
            vek::TransmissionSettings::MODE_NOT_SET);
  EXPECT_FALSE(configuration.has_transmission_settings());

  vek::DeviceStatEntry entry;
  EXPECT_EQ(entry.stats().counters_size(), 0);
  EXPECT_FALSE(entry.has_stats());

  vek::TransmissionSettings settings;
  // The delta getter falls back to the default instance even though no oneof member is selected;
  // has_delta confirms that the read selected nothing.
  EXPECT_EQ(settings.delta().method(), vek::TransmissionMethodDelta::METHOD_1);
  EXPECT_FALSE(settings.has_delta());
  // After the reads above, the three records must still encode to nothing, which shows that const
  // access left no presence behind.
  EXPECT_EQ(EncodeHex(transform) + EncodeHex(configuration) + EncodeHex(entry), "");
}

TEST(BaseDefaults, MutableAccessCreatesAFreshDefaultAndMarksItPresent) {
  math::QVTransform transform;
  math::QVQuaternionf* rotation = transform.mutable_rotation();
  EXPECT_TRUE(transform.has_rotation());
  EXPECT_EQ(rotation->w(), 1.0f);
  EXPECT_FALSE(rotation->has_w());
  // Presence alone costs two bytes: tag 0A for the rotation and length 00. The w of 1 is still a
  // default inside it and is not written.
  EXPECT_EQ(EncodeHex(transform), "0A 00");

  vek::TransmissionSettings settings;
  EXPECT_EQ(settings.mutable_delta()->method(), vek::TransmissionMethodDelta::METHOD_1);
  // Asking for the mutable delta is enough to select that oneof member, without any field being
  // set in it.
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::kDelta);
}

TEST(BaseDefaults, ClearEmptiesSubMessagesListsAndUnknownFields) {
  // The input holds a device, 17 bytes of stats with one counter, and 18 01, a field 3 that the
  // type does not know.
  auto entry = prototest::DecodeHex<vek::DeviceStatEntry>(
      "0A 01 64 12 11 0A 0F 0A 01 61 10 01 18 05 20 02 28 02 30 03 38 03 18 01");
  // Confirms that there is something to clear; otherwise the empty results below would prove
  // nothing.
  ASSERT_EQ(entry.stats().counters_size(), 1);
  entry.Clear();
  EXPECT_FALSE(entry.has_stats());
  EXPECT_FALSE(entry.has_device());
  EXPECT_EQ(entry.stats().counters_size(), 0);
  EXPECT_EQ(EncodeHex(entry), "");  // the unknown field 3 is gone too

  vek::TransmissionSettings settings;
  settings.set_chunk_size(9);
  // Selects the oneof member so that Clear has a case to reset as well as a plain field.
  settings.mutable_flat();
  settings.Clear();
  EXPECT_EQ(settings.mode_case(), vek::TransmissionSettings::MODE_NOT_SET);
  EXPECT_EQ(EncodeHex(settings), "");
}

}  // namespace
}  // namespace qv
