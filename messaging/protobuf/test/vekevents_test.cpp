// The Vek's broadcast events and the shared-memory bookkeeping events: type
// names, one golden encoding per event with every required field set, one
// required-field removal per event, the role range and the oneof.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "prototest.h"
#include "sharedmemorymanager.pb.h"
#include "vek_samples.h"
#include "vekevents.pb.h"

namespace qv {
namespace {

using prototest::DecodeHex;
using prototest::EncodesTo;
using prototest::HexToBytes;
using prototest::IsRefusedAsIncomplete;
using prototest::MessageMaker;

// uint32 4294967295 as an unsigned varint: five bytes (an int32 -1 takes ten).
#define U32_MAX_HEX "FF FF FF FF 0F"

using samples::FillApplicationDescription;
using samples::FillConfiguration;
using samples::kApplicationDescriptionHex;
using samples::kConfigurationHex;

// The encoding does not carry a message's type name, so the golden bytes further down would still
// match after a rename or a move to another package. This table is what notices such a change. The
// default instances suffice because the name does not depend on any field being set.
TEST(VekEventsSchema, EveryMessageHasItsFullTypeName) {
  prototest::CheckTypeNames({
      {&vek::ServerStartedEvent::default_instance(), "qv.vek.ServerStartedEvent"},
      {&vek::ServerStoppingEvent::default_instance(), "qv.vek.ServerStoppingEvent"},
      {&vek::DeviceRegisteredEvent::default_instance(), "qv.vek.DeviceRegisteredEvent"},
      {&vek::DeviceInitializedEvent::default_instance(), "qv.vek.DeviceInitializedEvent"},
      {&vek::DeviceUnregisteredEvent::default_instance(), "qv.vek.DeviceUnregisteredEvent"},
      {&vek::DeviceEvent::default_instance(), "qv.vek.DeviceEvent"},
      {&vek::ChannelRegisteredEvent::default_instance(), "qv.vek.ChannelRegisteredEvent"},
      {&vek::ChannelUnregisteredEvent::default_instance(), "qv.vek.ChannelUnregisteredEvent"},
      {&vek::ChannelMappingChangedEvent::default_instance(), "qv.vek.ChannelMappingChangedEvent"},
      {&vek::ServerSharedMemoryCreatedEvent::default_instance(),
       "qv.vek.ServerSharedMemoryCreatedEvent"},
      {&vek::ServerSharedMemoryChangedEvent::default_instance(),
       "qv.vek.ServerSharedMemoryChangedEvent"},
      {&vek::ServerSharedMemoryDeletedEvent::default_instance(),
       "qv.vek.ServerSharedMemoryDeletedEvent"},
      {&vek::HelloEvent::default_instance(), "qv.vek.HelloEvent"},
      {&vek::ChannelAbsoluteDataChangedEvent::default_instance(),
       "qv.vek.ChannelAbsoluteDataChangedEvent"},
      {&vek::DeviceApplicationRegisteredEvent::default_instance(),
       "qv.vek.DeviceApplicationRegisteredEvent"},
      {&vek::DeviceApplicationStartedEvent::default_instance(),
       "qv.vek.DeviceApplicationStartedEvent"},
      {&vek::DeviceApplicationUnregisteredEvent::default_instance(),
       "qv.vek.DeviceApplicationUnregisteredEvent"},
      {&vek::DeviceApplicationCrashedEvent::default_instance(),
       "qv.vek.DeviceApplicationCrashedEvent"},
      {&vek::QVSDKApplicationRegisteredEvent::default_instance(),
       "qv.vek.QVSDKApplicationRegisteredEvent"},
      {&vek::QVSDKApplicationUnregisteredEvent::default_instance(),
       "qv.vek.QVSDKApplicationUnregisteredEvent"},
      {&vek::HeartbeatEvent::default_instance(), "qv.vek.HeartbeatEvent"},
      {&vek::SharedMemoryModifiedEvent::default_instance(), "qv.vek.SharedMemoryModifiedEvent"},
  });
}

// One row per event: how to fill it completely, its bytes, and how to take
// one required field away again.
struct EventRow {
  // A factory and not a finished message: the loop calls it to get a fresh object for its own row.
  MessageMaker complete;
  // The expected encoding of the complete message, with fields in field-number order.
  std::string hex;
  // Builds the same message and then takes something required away, so the removed part is the
  // sole difference from the complete one.
  MessageMaker incomplete;
};

// The message type has to be named at each call because it cannot be deduced from a lambda passed
// as std::function. The generic lambdas with auto& then bind to that type.
template <class M>
EventRow Row(std::function<void(M&)> fill, const std::string& hex, std::function<void(M&)> strip) {
  // The inner lambda captures fill and strip by value, since it runs after Row has returned. It
  // has to fill first: stripping an empty message would leave every required field missing and no
  // longer test the one that was removed.
  return {prototest::Make<M>(fill), hex, prototest::Make<M>([fill, strip](M& m) {
            fill(m);
            strip(m);
          })};
}

TEST(VekEventsGolden, EveryEventEncodesAndNeedsItsRequiredFields) {
  // Required fields have explicit presence, so empty strings, zeros and false are written as well:
  // an empty address gives 0A 00. Some strips clear a field inside a nested record instead of one
  // of the event's own, which shows that an incomplete nested record is enough to make the event
  // incomplete.
  const std::vector<EventRow> rows = {
      Row<vek::ServerStartedEvent>([](auto& m) { m.set_address("a"); }, "0A 01 61",
                                   [](auto& m) { m.clear_address(); }),
      Row<vek::ServerStoppingEvent>([](auto& m) { m.set_address(""); }, "0A 00",
                                    [](auto& m) { m.clear_address(); }),
      Row<vek::DeviceRegisteredEvent>(
          [](auto& m) {
            m.set_device("d");
            m.set_type("t");
            // The largest uint32 takes five bytes. A signed 32-bit field would extend the sign and
            // write ten, so this value pins the field as unsigned.
            m.set_device_id(0xFFFFFFFFu);
          },
          "0A 01 64 12 01 74 18 " U32_MAX_HEX, [](auto& m) { m.clear_type(); }),
      Row<vek::DeviceInitializedEvent>(
          [](auto& m) {
            m.set_device("d");
            m.set_type("t");
            m.set_device_id(1);
          },
          "0A 01 64 12 01 74 18 01", [](auto& m) { m.clear_device_id(); }),
      Row<vek::DeviceUnregisteredEvent>(
          [](auto& m) {
            m.set_device("d");
            m.set_device_id(0xFFFFFFFFu);
          },
          "0A 01 64 10 " U32_MAX_HEX, [](auto& m) { m.clear_device_id(); }),
      Row<vek::DeviceEvent>(
          [](auto& m) {
            m.set_device("d");
            m.set_device_event_type("t");
            // Set to the empty string on purpose: the field is present and must appear as 1A 00.
            m.set_device_event("");
          },
          "0A 01 64 12 01 74 1A 00", [](auto& m) { m.clear_device_event(); }),
      Row<vek::ChannelRegisteredEvent>(
          [](auto& m) {
            m.set_device("d");
            m.set_channel("c");
            m.set_role(ch::CHANNEL_ROLE_OBSERVER);
          },
          "0A 01 64 12 01 63 18 01", [](auto& m) { m.clear_role(); }),
      Row<vek::ChannelUnregisteredEvent>(
          [](auto& m) {
            m.set_device("d");
            m.set_channel("c");
            // The producer role has the value 0 and is still written, as 18 00, because it was set
            // explicitly.
            m.set_role(ch::CHANNEL_ROLE_PRODUCER);
          },
          "0A 01 64 12 01 63 18 00", [](auto& m) { m.clear_channel(); }),
      Row<vek::ChannelMappingChangedEvent>(
          [](auto& m) {
            m.set_channel("c");
            m.add_producers("p");
            m.add_observers("o");
            // Each list entry gets its own tag, so the two observers appear as 1A 01 6F and 1A 01
            // 71 in the order they were added. The next row leaves both lists empty and is still
            // complete; the channel is what this event cannot lack.
            m.add_observers("q");
          },
          "0A 01 63 12 01 70 1A 01 6F 1A 01 71", [](auto& m) { m.clear_channel(); }),
      Row<vek::ChannelMappingChangedEvent>([](auto& m) { m.set_channel("c"); }, "0A 01 63",
                                           [](auto& m) { m.clear_channel(); }),
      Row<vek::ServerSharedMemoryCreatedEvent>([](auto& m) { m.set_server_memory_id("m"); },
                                               "0A 01 6D",
                                               [](auto& m) { m.clear_server_memory_id(); }),
      Row<vek::ServerSharedMemoryChangedEvent>(
          [](auto& m) {
            m.set_server_memory_id("m");
            // 4096 is 32 * 128, hence the varint 80 20.
            m.set_size(4096);
            m.set_resizable(true);
          },
          "0A 01 6D 10 80 20 18 01", [](auto& m) { m.clear_size(); }),
      Row<vek::ServerSharedMemoryChangedEvent>(
          [](auto& m) {
            m.set_server_memory_id("m");
            m.set_size(1);
            m.set_resizable(false);
            // The record is appended as field 5 with the length 08, which must match the size of
            // kConfigurationHex. Clearing the stride inside it makes the whole event incomplete,
            // although the event's own fields remain set.
            FillConfiguration(*m.mutable_portable_configuration());
          },
          std::string("0A 01 6D 10 01 18 00 2A 08 ") + kConfigurationHex,
          [](auto& m) { m.mutable_portable_configuration()->clear_stride(); }),
      Row<vek::ServerSharedMemoryDeletedEvent>([](auto& m) { m.set_server_memory_id("m"); },
                                               "0A 01 6D",
                                               [](auto& m) { m.clear_server_memory_id(); }),
      Row<vek::HelloEvent>([](auto& m) { m.set_banner("hi"); }, "0A 02 68 69",
                           [](auto& m) { m.clear_banner(); }),
      Row<vek::ChannelAbsoluteDataChangedEvent>(
          [](auto& m) {
            m.mutable_data()->set_channel("c");
            // Two raw bytes, not hex text. With their tag and length they take four bytes, and the
            // channel takes three, which gives the outer length 07.
            m.mutable_data()->set_data(std::string("\x08\x01", 2));
          },
          "0A 07 0A 01 63 1A 02 08 01", [](auto& m) { m.mutable_data()->clear_channel(); }),
      Row<vek::DeviceApplicationRegisteredEvent>(
          [](auto& m) {
            m.set_application_id(2);
            // Length 13 is hexadecimal for the 19 bytes of the shared description, so a field
            // added to that sample changes this number here and in the row for the started event.
            FillApplicationDescription(*m.mutable_application());
          },
          std::string("08 02 12 13 ") + kApplicationDescriptionHex,
          [](auto& m) { m.mutable_application()->clear_launch_path(); }),
      Row<vek::DeviceApplicationStartedEvent>(
          [](auto& m) {
            m.set_application_id(0xFFFFFFFFu);
            FillApplicationDescription(*m.mutable_application());
          },
          std::string("08 " U32_MAX_HEX " 12 13 ") + kApplicationDescriptionHex,
          [](auto& m) { m.clear_application(); }),
      Row<vek::DeviceApplicationUnregisteredEvent>([](auto& m) { m.set_application_id(3); },
                                                   "08 03",
                                                   [](auto& m) { m.clear_application_id(); }),
      Row<vek::DeviceApplicationCrashedEvent>(
          [](auto& m) {
            m.set_application_id(3);
            m.set_message("x");
          },
          "08 03 12 01 78", [](auto& m) { m.clear_message(); }),
      Row<vek::QVSDKApplicationRegisteredEvent>(
          [](auto& m) {
            m.set_application_id(4);
            m.mutable_application()->set_executable_path("e");
            // A negative int32 is sign-extended to 64 bits and takes ten bytes, starting with FE
            // for -2. With its tag that is eleven bytes, plus three for the path, hence the length
            // 0E.
            m.mutable_application()->set_pid(-2);
          },
          "08 04 12 0E 0A 01 65 10 FE FF FF FF FF FF FF FF FF 01",
          [](auto& m) { m.mutable_application()->clear_pid(); }),
      Row<vek::QVSDKApplicationUnregisteredEvent>([](auto& m) { m.set_application_id(4); },
                                                  "08 04",
                                                  [](auto& m) { m.clear_application_id(); }),
      Row<vek::HeartbeatEvent>([](auto& m) { m.set_address("x"); }, "0A 01 78",
                               [](auto& m) { m.clear_address(); }),
      Row<vek::SharedMemoryModifiedEvent>(
          [](auto& m) {
            m.set_server_memory_id("m");
            // The largest 64-bit value needs ten bytes, nine FF and a final 01, so a narrower
            // generation field could not reproduce them.
            m.set_generation(0xFFFFFFFFFFFFFFFFull);
            m.set_offset(100);
            // 3996 is 28 + 31 * 128, hence 9C 1F.
            m.set_size(3996);
          },
          "0A 01 6D 10 FF FF FF FF FF FF FF FF FF 01 18 64 20 9C 1F",
          [](auto& m) { m.clear_offset(); }),
  };
  for (const EventRow& row : rows) {
    auto complete = row.complete();
    // Several events share the same bytes, such as 0A 01 6D, and some types have two rows, so the
    // trace names both type and encoding.
    SCOPED_TRACE(complete->GetTypeName() + " [" + row.hex + "]");
    EXPECT_TRUE(complete->IsInitialized());
    EXPECT_TRUE(EncodesTo(*complete, row.hex));
    EXPECT_TRUE(IsRefusedAsIncomplete(*row.incomplete()));
  }
}

// A role of 2 or -1 is well-formed on the wire but goes to the unknown fields and leaves the
// required role unset. ParseFromString then returns false for the missing field, not for a syntax
// error.
TEST(VekEventsDecode, ChannelRoleOutsideItsRangeCountsAsMissing) {
  for (const auto& row : std::vector<std::pair<const char*, bool>>{
           {"0A 01 64 12 01 63 18 00", true},
           {"0A 01 64 12 01 63 18 01", true},
           {"0A 01 64 12 01 63 18 02", false},
           {"0A 01 64 12 01 63 18 FF FF FF FF FF FF FF FF FF 01", false}}) {
    SCOPED_TRACE(row.first);
    vek::ChannelRegisteredEvent registered;
    vek::ChannelUnregisteredEvent unregistered;
    // Both events have device, channel and role in fields 1 to 3, so the same bytes serve for
    // either one.
    EXPECT_EQ(registered.ParseFromString(HexToBytes(row.first)), row.second);
    EXPECT_EQ(unregistered.ParseFromString(HexToBytes(row.first)), row.second);
  }
}

// Within a oneof, reading one member clears the other, so the order on the wire decides which one
// survives. Both orders are tried, because a single order would also pass if one member simply
// took precedence.
TEST(VekEventsOneof, SharedMemoryChangeTakesTheLaterConfigurationMember) {
  // The required fields alone: memory id "m", size 1 and resizable false. The oneof members are
  // appended to this.
  const std::string head = "0A 01 6D 10 01 18 00";
  // Field 4, the bool member of the oneof, set to true.
  const std::string notPortable = "20 01";
  const std::string portable = std::string("2A 08 ") + kConfigurationHex;

  // The oneof itself is not required: with no member present the event is complete and the case
  // reads as not set.
  auto neither = DecodeHex<vek::ServerSharedMemoryChangedEvent>(head);
  EXPECT_TRUE(neither.IsInitialized());
  EXPECT_EQ(neither.memory_configuration_case(),
            vek::ServerSharedMemoryChangedEvent::MEMORY_CONFIGURATION_NOT_SET);

  auto portableLast = DecodeHex<vek::ServerSharedMemoryChangedEvent>(head + " " + notPortable + " " + portable);
  EXPECT_EQ(portableLast.memory_configuration_case(),
            vek::ServerSharedMemoryChangedEvent::kPortableConfiguration);
  EXPECT_FALSE(portableLast.has_not_portable());
  // Reading the stride back shows that the nested record was decoded, not merely selected as the
  // active case.
  EXPECT_EQ(portableLast.portable_configuration().stride(), 4u);

  // The same two members in reverse order; the earlier configuration is dropped even though it was
  // complete.
  auto notPortableLast = DecodeHex<vek::ServerSharedMemoryChangedEvent>(head + " " + portable + " " + notPortable);
  EXPECT_EQ(notPortableLast.memory_configuration_case(),
            vek::ServerSharedMemoryChangedEvent::kNotPortable);
  EXPECT_TRUE(notPortableLast.not_portable());
  EXPECT_FALSE(notPortableLast.has_portable_configuration());

  // A present configuration must be complete; the event then is refused.
  vek::ServerSharedMemoryChangedEvent incomplete;
  // The two bytes 08 04 set the stride but omit the transmission settings, field 2 of the sample
  // configuration.
  EXPECT_FALSE(incomplete.ParseFromString(HexToBytes(head + " 2A 02 08 04")));
}

}  // namespace
}  // namespace qv
