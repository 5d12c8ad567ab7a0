// The device request schema as a whole: its 24 top-level messages and 59
// messages in all, the Reply and Error of each request, which messages are
// complete with no field set, and unknown-field retention in every message.
#include <gtest/gtest.h>

#include <vector>

#include "messagefamily.h"
#include "sparsedevicerequests.pb.h"

namespace qv {
namespace {

using prototest::Empty;
using prototest::Family;
using prototest::MessageFamily;

constexpr Empty C = Empty::kComplete;
constexpr Empty I = Empty::kIncomplete;

// Columns: the request (or record), its Reply, its Error.
std::vector<MessageFamily> DeviceRequestFamilies() {
  using namespace sd;
  // A column left out means that the message does not exist: RefreshDevice has a Reply but no
  // Error, and the two records, DeviceConfigurationData and SparseDeviceRequestReplyPipe, have
  // neither. Each listed Error is I, because an error without its text is incomplete. Request and
  // Reply are independent: StartRecording needs fields but its Reply does not, while
  // GetDeviceMaximumUpdateRate is the reverse.
  return {
      Family<GetLogParameters>("GetLogParameters", C, C),
      Family<SetLogParameters>("SetLogParameters", C, C),
      Family<RefreshDevice>("RefreshDevice", C, C),
      Family<QuitDevice>("QuitDevice", C, C, I),
      Family<QuitApplication>("QuitApplication", C, C, I),
      Family<NotifyServerStopping>("NotifyServerStopping", C, C, I),
      Family<GetConfigurationPropertyInfo>("GetConfigurationPropertyInfo", C, I, I),
      Family<SetDeviceConfiguration>("SetDeviceConfiguration", C, C, I),
      Family<ResetDeviceConfiguration>("ResetDeviceConfiguration", C, C, I),
      Family<GetDeviceConfiguration>("GetDeviceConfiguration", C, C, I),
      Family<DeserializeDeviceConfiguration>("DeserializeDeviceConfiguration", I, I),
      Family<SerializeDeviceConfiguration>("SerializeDeviceConfiguration", I, I),
      Family<DeviceConfigurationData>("DeviceConfigurationData", I),
      Family<DeserializeMultiDeviceConfiguration>("DeserializeMultiDeviceConfiguration", I, C),
      Family<SerializeMultiDeviceConfiguration>("SerializeMultiDeviceConfiguration", C, I),
      Family<SetDeviceMaximumUpdateRate>("SetDeviceMaximumUpdateRate", I, C),
      Family<GetDeviceMaximumUpdateRate>("GetDeviceMaximumUpdateRate", C, I),
      Family<SparseDeviceRequestReplyPipe>("SparseDeviceRequestReplyPipe", I),
      Family<StartRecording>("StartRecording", I, C, I),
      Family<StopRecording>("StopRecording", I, I, I),
      Family<StartPlayback>("StartPlayback", I, C, I),
      Family<StopPlayback>("StopPlayback", I, I, I),
      Family<RequestStats>("RequestStats", C, I, I),
      Family<EnableAutomaticStatsCollection>("EnableAutomaticStatsCollection", I, C, I),
  };
}

// Checks the names first and then the size of the table, so a message added to the table must be
// counted here as well.
TEST(DeviceRequestsRoster, TwentyTwoRequestsTwoRecordsAndThirteenErrors) {
  const auto families = DeviceRequestFamilies();
  prototest::CheckFamilyNames("qv.sd", families);
  // The numbers are top-level messages, replies and errors. The 24 rows less the two records leave
  // 22 requests, each with a Reply.
  prototest::CheckCounts(families, 24, 22, 13);
  // The sum of the three columns: 24 + 22 + 13 = 59.
  EXPECT_EQ(prototest::Count(families).total(), 59);
}

TEST(DeviceRequestsRoster, EmptyPayloadIsCompleteExactlyWithoutRequiredFields) {
  prototest::CheckEmptyPayloads("qv.sd", DeviceRequestFamilies());
}

// Goes through nested replies and errors too, so a peer with a newer schema does not lose fields
// in either direction.
TEST(DeviceRequestsRoster, UnknownFieldsSurviveInEveryMessage) {
  prototest::CheckUnknownFieldsKept("qv.sd", DeviceRequestFamilies());
}

}  // namespace
}  // namespace qv
