// The catalogue of requests to the Vek: every request with its nested Reply
// and, where it has one, its nested Error (text-bearing or a list of failed
// mappings), their full type names, and which of them are valid with nothing
// set (a message with a required field is not). The nested classes are named
// in the rows, so a missing Reply does not compile, and a missing or surplus
// Error is caught by detecting the nested type.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "messagefamily.h"
#include "vekrequests.pb.h"

namespace qv {
namespace {

using google::protobuf::MessageLite;

enum class ErrorKind { kNone, kText, kMappings };

// Whether an empty payload makes a complete message.
constexpr bool kOpen = true;    // nothing required
constexpr bool kNeeds = false;  // has a required field

template <class T, class = void>
struct HasText : std::false_type {};
template <class T>
struct HasText<T, std::void_t<decltype(std::declval<T&>().set_message(""))>> : std::true_type {};

struct Request {
  std::string shortName;
  const MessageLite* request;
  const MessageLite* reply;
  const MessageLite* error;  // nullptr when the request has no nested Error
  ErrorKind kind;
  ErrorKind declaredKind;  // what the generated classes show
  bool requestOpen;
  bool replyOpen;
};

template <class T>
Request Req(const char* shortName, bool requestOpen, bool replyOpen, ErrorKind kind) {
  Request r{shortName, &T::default_instance(), &T::Reply::default_instance(), nullptr,
            kind,      ErrorKind::kNone,        requestOpen,                  replyOpen};
  if constexpr (prototest::HasNestedError<T>::value) {
    r.error = &T::Error::default_instance();
    r.declaredKind = HasText<typename T::Error>::value ? ErrorKind::kText : ErrorKind::kMappings;
  }
  return r;
}

#define REQ(Name, requestOpen, replyOpen, kind) \
  Req<vek::Name>(#Name, requestOpen, replyOpen, ErrorKind::kind)

const std::vector<Request>& Requests() {
  static const std::vector<Request> kRequests = {
      // Applications
      REQ(RegisterDeviceApplication, kNeeds, kNeeds, kText),
      REQ(ReportDeviceApplicationInitialized, kNeeds, kOpen, kText),
      REQ(UnregisterDeviceApplication, kNeeds, kOpen, kNone),
      REQ(LaunchDeviceApplication, kNeeds, kNeeds, kText),
      REQ(KillDeviceApplication, kNeeds, kOpen, kText),
      REQ(GetAvailableDeviceApplications, kOpen, kOpen, kNone),
      REQ(GetDeviceApplicationInfos, kOpen, kOpen, kNone),
      REQ(RegisterQVSDKApplication, kNeeds, kNeeds, kText),
      REQ(UnregisterQVSDKApplication, kNeeds, kOpen, kNone),
      REQ(GetQVSDKApplicationInfos, kOpen, kOpen, kNone),
      REQ(GetQVSDKCompatibilityVersion, kOpen, kOpen, kNone),
      REQ(SetQVSDKCompatibilityVersion, kOpen, kOpen, kNone),
      // Sparse devices
      REQ(RegisterSparseDevice, kNeeds, kNeeds, kNone),
      REQ(RegisterSparseDeviceChannels, kNeeds, kOpen, kNone),
      REQ(ReportSparseDeviceInitialized, kNeeds, kOpen, kNone),
      REQ(SendSparseDeviceEvent, kNeeds, kOpen, kText),
      REQ(UnregisterSparseDeviceChannels, kNeeds, kOpen, kNone),
      REQ(UnregisterSparseDevice, kNeeds, kOpen, kNone),
      REQ(GetDeviceInfo, kNeeds, kNeeds, kText),
      REQ(GetDeviceInfos, kOpen, kOpen, kNone),
      REQ(GetDevicesOfType, kNeeds, kOpen, kNone),
      REQ(GetDeviceRequestReplyAddress, kNeeds, kNeeds, kNone),
      REQ(GetDevicePropertyInfo, kOpen, kNeeds, kText),
      REQ(PruneDevice, kNeeds, kOpen, kText),
      REQ(GetDevicePruneSettings, kOpen, kNeeds, kNone),
      REQ(SetDevicePruneSettings, kNeeds, kOpen, kNone),
      // Addresses, channels, mappings, channel data
      REQ(GetServerEventAddress, kOpen, kNeeds, kNone),
      REQ(GetServerHeartbeatEventAddress, kOpen, kNeeds, kNone),
      REQ(GetServerDataEventBroadcastAddress, kOpen, kNeeds, kNone),
      REQ(CreateServerDataEventListenerAddress, kOpen, kNeeds, kNone),
      REQ(GetChannelInfos, kOpen, kOpen, kNone),
      REQ(GetChannelsOfType, kNeeds, kOpen, kNone),
      REQ(AddChannelMappings, kOpen, kOpen, kMappings),
      REQ(RemoveChannelMappings, kOpen, kOpen, kMappings),
      REQ(ClearChannelMappings, kOpen, kOpen, kNone),
      REQ(GetChannelMappings, kOpen, kOpen, kNone),
      REQ(GetAbsoluteChannelData, kNeeds, kNeeds, kText),
      REQ(SetAbsoluteChannelData, kNeeds, kOpen, kText),
      REQ(ResetAbsoluteChannelData, kNeeds, kOpen, kText),
      REQ(GetLatestChannelData, kOpen, kOpen, kNone),
      REQ(ResendLatestChannelData, kOpen, kOpen, kNone),
      // Shared memory, remote devices, server control, version, logging
      REQ(CreateServerSharedMemory, kNeeds, kNeeds, kNone),
      REQ(FindServerSharedMemory, kNeeds, kNeeds, kNone),
      REQ(ResizeServerSharedMemory, kNeeds, kNeeds, kNone),
      REQ(DeleteServerSharedMemory, kNeeds, kOpen, kNone),
      REQ(SetPortableSharedMemoryConfiguration, kNeeds, kOpen, kNone),
      REQ(ClearPortableSharedMemoryConfiguration, kNeeds, kOpen, kNone),
      REQ(GetPortableSharedMemoryConfiguration, kNeeds, kNeeds, kNone),
      REQ(ConnectRemoteDevice, kNeeds, kOpen, kNone),
      REQ(DisconnectRemoteDevice, kNeeds, kOpen, kNone),
      REQ(MapRemotePort, kNeeds, kNeeds, kNone),
      REQ(Ping, kOpen, kOpen, kNone),
      REQ(KillServer, kOpen, kOpen, kNone),
      REQ(GetVersion, kOpen, kNeeds, kNone),
      REQ(GetProtocolVersion, kOpen, kNeeds, kNone),
      REQ(GetDataPath, kOpen, kNeeds, kNone),
      REQ(GetLogParameters, kOpen, kOpen, kNone),
      REQ(SetLogParameters, kOpen, kOpen, kNone),
      // Statistics, recording, playback
      REQ(SparseDeviceStatsUpdate, kNeeds, kOpen, kText),
      REQ(GetDeviceStats, kOpen, kOpen, kText),
      REQ(EnableAutomaticStatsCollection, kNeeds, kOpen, kText),
      REQ(StartRecording, kNeeds, kOpen, kText),
      REQ(StopRecording, kOpen, kOpen, kText),
      REQ(GetRecordingStatus, kOpen, kOpen, kNone),
      REQ(GetRecordingArchivePath, kOpen, kOpen, kNone),
      REQ(LoadPlaybackArchive, kNeeds, kNeeds, kText),
      REQ(UnloadPlaybackArchive, kOpen, kNeeds, kText),
      REQ(StartPlayback, kNeeds, kNeeds, kText),
      REQ(StopPlayback, kOpen, kNeeds, kText),
      REQ(GetPlaybackStatus, kOpen, kOpen, kNone),
      REQ(GetPlaybackArchivePath, kOpen, kOpen, kNone),
  };
  return kRequests;
}

using prototest::ParsesComplete;

TEST(VekRequestsCatalog, EveryRequestHasItsReplyAndTheRightError) {
  std::set<std::string> names;
  int text = 0;
  int mappings = 0;
  for (const Request& r : Requests()) {
    SCOPED_TRACE(r.shortName);
    const std::string name = "qv.vek." + r.shortName;
    EXPECT_EQ(r.request->GetTypeName(), name);
    EXPECT_EQ(r.reply->GetTypeName(), name + ".Reply");
    EXPECT_EQ(r.declaredKind, r.kind);
    names.insert(r.request->GetTypeName());
    names.insert(r.reply->GetTypeName());
    if (r.error) {
      EXPECT_EQ(r.error->GetTypeName(), name + ".Error");
      names.insert(r.error->GetTypeName());
    }
    if (r.kind == ErrorKind::kText) ++text;
    if (r.kind == ErrorKind::kMappings) ++mappings;
  }
  // The two records and the second answer of the configuration request.
  for (const MessageLite* extra :
       {static_cast<const MessageLite*>(&vek::DeviceApplicationInfo::default_instance()),
        static_cast<const MessageLite*>(&vek::QVSDKApplicationInfo::default_instance()),
        static_cast<const MessageLite*>(
            &vek::GetPortableSharedMemoryConfiguration::NotPortable::default_instance())}) {
    names.insert(extra->GetTypeName());
  }
  EXPECT_TRUE(names.count("qv.vek.DeviceApplicationInfo"));
  EXPECT_TRUE(names.count("qv.vek.QVSDKApplicationInfo"));
  EXPECT_TRUE(names.count("qv.vek.GetPortableSharedMemoryConfiguration.NotPortable"));

  EXPECT_EQ(Requests().size(), 71u);
  EXPECT_EQ(text, 21);
  EXPECT_EQ(mappings, 2);
  EXPECT_EQ(names.size(), 168u);
}

TEST(VekRequestsCatalog, WhichMessagesAreValidWithNothingSet) {
  for (const Request& r : Requests()) {
    SCOPED_TRACE(r.shortName);
    EXPECT_EQ(ParsesComplete(*r.request, ""), r.requestOpen) << "request";
    EXPECT_EQ(ParsesComplete(*r.reply, ""), r.replyOpen) << "reply";
  }
  EXPECT_TRUE(ParsesComplete(vek::GetPortableSharedMemoryConfiguration::NotPortable::default_instance(), ""));
  EXPECT_FALSE(ParsesComplete(vek::DeviceApplicationInfo::default_instance(), ""));
  EXPECT_FALSE(ParsesComplete(vek::QVSDKApplicationInfo::default_instance(), ""));
}

// A text error is complete exactly when field 1 (a string) is present, even
// empty; a mapping error is a list of complete device and channel pairs.
TEST(VekRequestsCatalog, ErrorsAreRecognisedByTheirContent) {
  for (const Request& r : Requests()) {
    if (!r.error) continue;
    SCOPED_TRACE(r.shortName);
    if (r.kind == ErrorKind::kText) {
      EXPECT_FALSE(ParsesComplete(*r.error, ""));
      EXPECT_TRUE(ParsesComplete(*r.error, "0A 00"));
      EXPECT_TRUE(ParsesComplete(*r.error, "0A 01 78"));
      EXPECT_FALSE(ParsesComplete(*r.error, "12 01 78"));
    } else {
      EXPECT_TRUE(ParsesComplete(*r.error, ""));
      EXPECT_TRUE(ParsesComplete(*r.error, "0A 06 0A 01 64 12 01 63"));
      EXPECT_FALSE(ParsesComplete(*r.error, "0A 03 0A 01 64"));
    }
  }
}

}  // namespace
}  // namespace qv
