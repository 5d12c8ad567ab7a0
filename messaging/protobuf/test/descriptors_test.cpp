// Device, channel and application descriptions: type names, golden bytes
// (including the 9/10 gap of the device description), completeness, the role
// range and unknown fields.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "descriptors.pb.h"
#include "prototest.h"

namespace qv {
namespace {

using descriptors::data::ChannelDescription;
using descriptors::data::DeviceApplicationDescription;
using descriptors::data::QVSDKApplicationDescription;
using descriptors::data::SparseDeviceDescription;
using prototest::DecodeHex;
using prototest::EncodesTo;
using prototest::HexToBytes;
using prototest::IsRefusedAsIncomplete;
using prototest::NormalizeHex;
using prototest::ReencodeHex;

// Sets every field the message needs to be complete, so a test can start from a valid device and
// then change or clear one field. The values match kDeviceHex byte for byte; change one and the
// other must follow.
void FillDevice(SparseDeviceDescription& d) {
  d.set_device_name("d");
  d.set_device_label("D");
  d.set_device_type("Playback");
  // The smallest value that no longer fits a signed 32-bit integer, so a signed field type would
  // show up in the encoded bytes.
  d.set_device_application_id(0x80000000u);
  // Zero is set explicitly because presence is tracked apart from the value: the field is written
  // as 50 00, while leaving it unset would make the message incomplete.
  d.set_qvsdk_application_id(0);
}
// A tag is the field number times 8 plus the wire type, so 48 is field 9 and 50 is field 10, both
// varints. In 80 80 80 80 08 the first four bytes carry seven zero bits each and the last puts 8
// at bit 28, giving 2^31.
const char kDeviceHex[] = "0A 01 64 12 01 44 1A 08 50 6C 61 79 62 61 63 6B 48 80 80 80 80 08 50 00";

// Sets all nine fields to values that are easy to spot in the bytes. Tests clear one field
// afterwards to see whether the message can do without it.
void FillApplication(DeviceApplicationDescription& a) {
  a.set_application_name("n");
  a.set_application_label("L");
  a.add_arguments("-a");
  // An empty element of a repeated field is still an element: it is written as 1A 00 and keeps its
  // place after "-a".
  a.add_arguments("");
  a.set_auto_start(true);
  a.set_user_visible(false);
  a.set_singleton(true);
  // A negative int32 is sign-extended to 64 bits before it is written, so -1 takes ten bytes: nine
  // times FF, then 01.
  a.set_pid(-1);
  a.set_running(true);
  a.set_launch_path("/p");
}

TEST(DescriptorsSchema, EveryMessageHasItsFullTypeName) {
  // The default instances are static objects owned by the generated code, so their addresses stay
  // valid for the whole call and nothing has to be freed.
  prototest::CheckTypeNames({
      {&SparseDeviceDescription::default_instance(), "qv.descriptors.data.SparseDeviceDescription"},
      {&ChannelDescription::default_instance(), "qv.descriptors.data.ChannelDescription"},
      {&DeviceApplicationDescription::default_instance(),
       "qv.descriptors.data.DeviceApplicationDescription"},
      {&QVSDKApplicationDescription::default_instance(),
       "qv.descriptors.data.QVSDKApplicationDescription"},
  });
}

// Checks the exact bytes for two devices, then removes each field in turn to show that all five
// are required.
TEST(DescriptorsGolden, DeviceDescriptionUsesFieldsNineAndTenAsUnsigned) {
  SparseDeviceDescription device;
  FillDevice(device);
  // 2^31 is a five-byte unsigned varint; an int32 would take ten bytes.
  EXPECT_TRUE(EncodesTo(device, kDeviceHex));
  EXPECT_TRUE(device.IsInitialized());

  // The second device swaps the roles of the two ids: the application id is now the zero, written
  // as 48 00, and the other id is 3, written as 50 03. Mixing up the two fields would therefore
  // change the bytes.
  SparseDeviceDescription shim;
  FillDevice(shim);
  shim.set_device_type("Shim");
  shim.set_device_application_id(0);
  shim.set_qvsdk_application_id(3);
  EXPECT_TRUE(EncodesTo(shim, "0A 01 64 12 01 44 1A 04 53 68 69 6D 48 00 50 03"));

  // The loop variable only picks a case. Cases 4 and 5 stand for the wire fields 9 and 10.
  for (int field = 1; field <= 5; ++field) {
    SCOPED_TRACE(field);
    // A fresh, fully filled message in each pass leaves exactly one field absent, so a refusal can
    // only come from that field.
    SparseDeviceDescription missing;
    FillDevice(missing);
    switch (field) {
      case 1: missing.clear_device_name(); break;
      case 2: missing.clear_device_label(); break;
      case 3: missing.clear_device_type(); break;
      case 4: missing.clear_device_application_id(); break;
      case 5: missing.clear_qvsdk_application_id(); break;
    }
    EXPECT_TRUE(IsRefusedAsIncomplete(missing));
  }
}

TEST(DescriptorsUnknownFields, UnusedNumbersOfTheDeviceDescriptionArePreserved) {
  // Fields 4 (varint) and 8 (string) are not defined: kept, re-emitted after
  // the known fields, and harmless to completeness.
  const std::string input = std::string("20 01 42 01 78 ") + kDeviceHex;
  // Tag 20 is field 4 as a varint and tag 42 is field 8 as a length-delimited value. They come
  // first in the input, so the later comparison also shows that they move behind the known fields.
  auto device = DecodeHex<SparseDeviceDescription>(input);
  EXPECT_TRUE(device.IsInitialized());
  EXPECT_EQ(device.device_application_id(), 0x80000000u);
  EXPECT_EQ(prototest::EncodeHex(device), NormalizeHex(std::string(kDeviceHex) + " 20 01 42 01 78"));
}

// Fixes the encoding of a full channel, then decodes the same kind of message with different role
// bytes to find which roles are accepted.
TEST(DescriptorsGolden, ChannelDescriptionAndItsRoleRange) {
  ChannelDescription channel;
  channel.set_channel_name("c");
  channel.set_channel_type("Audio Buffer Data");
  // Setting an empty string still marks the field as present, which gives 1A 00 in the bytes.
  channel.set_default_producer("");
  channel.set_resizable(true);
  channel.set_user_visible(false);
  channel.set_role(ch::CHANNEL_ROLE_OBSERVER);
  EXPECT_TRUE(EncodesTo(channel,
                        "0A 01 63 12 11 41 75 64 69 6F 20 42 75 66 66 65 72 20 44 61 74 61 "
                        "1A 00 20 01 28 00 30 01"));
  EXPECT_TRUE(channel.IsInitialized());

  // Holds fields 1 to 5 but no role, so the result of each row below depends only on the field 6
  // bytes appended to it.
  const std::string head = "0A 01 63 12 01 74 1A 00 20 00 28 00";
  // Role 2 is a well-formed varint but not a known enum value. The parser keeps it as an unknown
  // field and leaves the role unset, so the row fails for the same reason as the one with no role
  // at all.
  for (const auto& row : std::vector<std::pair<std::string, bool>>{
           {"30 00", true}, {"30 01", true}, {"30 02", false}, {"", false}}) {
    SCOPED_TRACE(row.first);
    ChannelDescription decoded;
    // ParseFromString also returns false when the bytes parse but a required field is missing,
    // which is what the two false rows rely on.
    EXPECT_EQ(decoded.ParseFromString(HexToBytes(head + " " + row.first)), row.second);
  }
}

TEST(DescriptorsGolden, ApplicationDescriptions) {
  DeviceApplicationDescription app;
  FillApplication(app);
  EXPECT_TRUE(EncodesTo(app,
                        "0A 01 6E 12 01 4C 1A 02 2D 61 1A 00 20 01 28 00 30 01 "
                        "38 FF FF FF FF FF FF FF FF FF 01 40 01 4A 02 2F 70"));
  EXPECT_TRUE(app.IsInitialized());

  // A repeated field cannot be required, so an application without arguments is still complete.
  DeviceApplicationDescription noArguments;
  FillApplication(noArguments);
  noArguments.clear_arguments();
  EXPECT_TRUE(noArguments.IsInitialized());

  // The launch path, in contrast, is required: clearing it alone makes the message incomplete.
  DeviceApplicationDescription noLaunchPath;
  FillApplication(noLaunchPath);
  noLaunchPath.clear_launch_path();
  EXPECT_TRUE(IsRefusedAsIncomplete(noLaunchPath));

  QVSDKApplicationDescription sdk;
  sdk.set_executable_path("p");
  sdk.set_pid(7);
  EXPECT_TRUE(EncodesTo(sdk, "0A 01 70 10 07"));
  // Clearing removes the presence of the field as well as its value. The path alone is not enough,
  // because the pid is required too.
  sdk.clear_pid();
  EXPECT_TRUE(IsRefusedAsIncomplete(sdk));
}

}  // namespace
}  // namespace qv
