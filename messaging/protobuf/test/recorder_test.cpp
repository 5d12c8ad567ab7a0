// The recording channel entry (recorder.proto): one channel by name and data
// type name, both required.
#include <gtest/gtest.h>

#include <vector>

#include "messagefamily.h"
#include "recorder.pb.h"

namespace qv {
namespace {

TEST(RecorderChannelEntry, NameAndTypeAreBothRequired) {
  prototest::CheckFamilyNames("qv.sd", {prototest::Family<sd::RecorderChannelEntry>(
                                           "RecorderChannelEntry", prototest::Empty::kIncomplete)});

  sd::RecorderChannelEntry entry;
  entry.set_channel_name("a");
  entry.set_channel_type("Timestamp");
  // Tag 0A is field 1 with a length prefix of one byte, 61. Tag 12 is field 2, whose length 09
  // counts the nine letters of Timestamp.
  EXPECT_TRUE(prototest::EncodesTo(entry, "0A 01 61 12 09 54 69 6D 65 73 74 61 6D 70"));
  EXPECT_TRUE(entry.IsInitialized());

  const auto* type = &sd::RecorderChannelEntry::default_instance();
  // In the last case field 1 arrives twice, 61 and then 63. A singular field keeps the later
  // value, so re-encoding writes one 0A 01 63.
  prototest::CheckWireCases({
      {"name only", type, "0A 01 61", false},
      {"type only", type, "12 01 62", false},
      {"later name wins", type, "0A 01 61 12 01 62 0A 01 63", true, "0A 01 63 12 01 62"},
  });
}

}  // namespace
}  // namespace qv
