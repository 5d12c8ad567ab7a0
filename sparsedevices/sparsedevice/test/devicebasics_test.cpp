// What a device does without the Vek: the device-type table and the device
// event senders.
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ieventsender.h"
#include "logcapture.h"
#include "sparsedevice.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicehelper.h"

namespace qv {
namespace {

using testing::LogCapture;
using ::testing::ElementsAre;

// Number 21 lies just past the last name checked and 0xffffffff is the largest uint32_t, so both
// ends of the out-of-range case have to fall back to "Generic".
TEST(DeviceTypes, TableBothWays) {
  EXPECT_EQ(DeviceTypeToName(0), "Generic");
  EXPECT_EQ(DeviceTypeToName(1), "Shim");
  EXPECT_EQ(DeviceTypeToName(12), "Playback");
  EXPECT_EQ(DeviceTypeToName(20), "DuskaraPeripheral");
  EXPECT_EQ(DeviceTypeToName(21), "Generic");
  EXPECT_EQ(DeviceTypeToName(0xffffffffu), "Generic");
  // The round trip holds only while no two types share a name: a second "Generic" would map back
  // to 0 and fail here.
  for (uint32_t type = 0; type < kDeviceTypeCount; ++type) EXPECT_EQ(DeviceNameToType(DeviceTypeToName(type)), type);
  EXPECT_EQ(DeviceNameToType("playback"), 0u);  // letter case counts
  // An unknown name yields 0, the same number as "Generic", so a caller can't tell the two apart
  // from the result.
  EXPECT_EQ(DeviceNameToType(""), 0u);
}

TEST(DeviceEventSenders, QueueOnlyCompleteEventsOnALiveDevice) {
  auto device = std::make_shared<SparseDevice>(kDeviceTypePlayback, std::make_shared<FakeTimeSource>());
  EXPECT_EQ(device->GetDescriptor()->name, "UnknownSparseDevice");
  EXPECT_EQ(device->GetDescriptor()->label, "Unknown Device");
  // Held in its own shared_ptr so that the sender can be called after the device is gone.
  std::shared_ptr<IEventSender> raw = device->GetEventSender();
  SparseDeviceEventSender weak(device);

  sd::CancelUserMessageEvent complete;
  complete.set_message_id(9);
  EXPECT_TRUE(raw->Send(complete));
  EXPECT_TRUE(weak.Send(complete));
  LogCapture capture;
  EXPECT_FALSE(raw->Send(sd::CancelUserMessageEvent()));  // message_id is required
  EXPECT_THAT(capture.Errors(), ElementsAre("protoMessage 'qv.sd.CancelUserMessageEvent' is not initialized"));
  // Two entries from three sends: both senders feed one queue, and the refused message left
  // nothing in it.
  const auto queued = device->GetQueuedEvents();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].typeName, "qv.sd.CancelUserMessageEvent");
  // The queue holds the bare serialized message, with its type name kept beside it rather than
  // inside the bytes.
  EXPECT_EQ(queued[0].bytes, complete.SerializeAsString());

  // Senders that outlive their device refuse.
  device.reset();
  EXPECT_FALSE(raw->Send(complete));
  EXPECT_FALSE(weak.Send(complete));
  EXPECT_FALSE(RawSparseDeviceEventSender(nullptr).Send(complete));
}

TEST(DeviceEventSenders, UserMessagesCheckTheirCategory) {
  SparseDevice device(kDeviceTypeGeneric, std::make_shared<FakeTimeSource>());
  LogCapture capture;
  // The cast gets 4 past the compiler's enum check, so the refusal has to come from a check at run
  // time.
  EXPECT_FALSE(device.SendUserMessage(static_cast<sd::UserMessageCategory>(4), "hi", 0, 1));
  EXPECT_TRUE(device.GetQueuedEvents().empty());
  EXPECT_THAT(capture.Errors(), ElementsAre("Invalid user message category 4"));
}

}  // namespace
}  // namespace qv
