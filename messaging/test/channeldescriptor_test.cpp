/*
 * Checks how a ChannelDescriptor is built from its two protobuf sources, compared and cloned. The
 * two conversion tests use opposite resizable and user visible flags, so a swapped pair or a fixed
 * default would show up.
 */
#include "channeldescriptor.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ChannelDescriptor, FromVekChannelInfoKeepsEverythingButIdAndValidity) {
  vek::ChannelInfo info;
  info.set_id(17);
  info.set_name("Head");
  info.set_label("Head pose");
  info.set_type("Transform");
  info.set_default_producer("Tracker");
  info.set_resizable(true);
  info.set_user_visible(false);
  // The false value must not stop the conversion: the descriptor still gets all six fields.
  info.set_valid(false);
  const ChannelDescriptor descriptor(info);
  EXPECT_EQ(descriptor.name, "Head");
  EXPECT_EQ(descriptor.label, "Head pose");
  EXPECT_EQ(descriptor.channelType, "Transform");
  EXPECT_EQ(descriptor.defaultProducer, "Tracker");
  EXPECT_TRUE(descriptor.resizable);
  EXPECT_FALSE(descriptor.userVisible);
}

// The ChannelDescription is given no label here, so the channel name "Clock" serves as both name
// and label.
TEST(ChannelDescriptor, FromDescriptionTakesTheNameAsLabel) {
  descriptors::data::ChannelDescription description;
  description.set_channel_name("Clock");
  description.set_channel_type("Timestamp");
  description.set_default_producer("Rewindle");
  description.set_resizable(false);
  description.set_user_visible(true);
  description.set_role(ch::CHANNEL_ROLE_OBSERVER);
  const ChannelDescriptor descriptor(description);
  EXPECT_EQ(descriptor.name, "Clock");
  EXPECT_EQ(descriptor.label, "Clock");
  EXPECT_EQ(descriptor.channelType, "Timestamp");
  EXPECT_EQ(descriptor.defaultProducer, "Rewindle");
  EXPECT_FALSE(descriptor.resizable);
  EXPECT_TRUE(descriptor.userVisible);
}

TEST(ChannelDescriptor, EqualityLooksAtNameAndTypeOnly) {
  const ChannelDescriptor base("a", "A", "Vec3", "dev", false, true);
  struct Case {
    ChannelDescriptor other;
    bool equal;
  };
  // The first case changes the four other fields and must still be equal; the next two change just
  // the type or just the name and must differ.
  const Case cases[] = {
      {{"a", "other label", "Vec3", "other", true, false}, true},
      {{"a", "A", "Vec4", "dev", false, true}, false},
      {{"b", "A", "Vec3", "dev", false, true}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.other.name << " " << c.other.channelType;
    EXPECT_EQ(base != c.other, !c.equal);
  }
}

TEST(ChannelDescriptor, CloneIsAnIndependentCopy) {
  ChannelDescriptor original(ChannelDescriptor::kUndefined, ChannelDescriptor::kUndefined,
                             ChannelDescriptor::kUndefined, ChannelDescriptor::kUndefined, false, true);
  const auto clone = original.Clone();
  // The change comes after Clone, so a copy that shared its strings with the original would read
  // "changed" below.
  original.name = "changed";
  EXPECT_EQ(clone->name, "undefined");
  EXPECT_EQ(clone->defaultProducer, "undefined");
  EXPECT_FALSE(clone->resizable);
  EXPECT_TRUE(clone->userVisible);
}

}  // namespace
}  // namespace qv
