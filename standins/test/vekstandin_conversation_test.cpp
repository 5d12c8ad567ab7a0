// The stand-in Vek answering a device application's whole conversation,
// from registration to unregistration, driven by a raw client.
#include <gtest/gtest.h>

#include "rawclient.h"
#include "sparsedevicerequests.pb.h"
#include "vekevents.pb.h"
#include "vekrequests.pb.h"
#include "vekstandin.h"

namespace qv {
namespace standins {
namespace {

using testing::RawClient;
using testing::RawReply;

descriptors::data::ChannelDescription Channel(const std::string& name, const std::string& type) {
  descriptors::data::ChannelDescription channel;
  channel.set_channel_name(name);
  channel.set_channel_type(type);
  channel.set_default_producer("");
  channel.set_resizable(false);
  channel.set_user_visible(true);
  channel.set_role(ch::CHANNEL_ROLE_PRODUCER);
  return channel;
}

vek::DeviceAndChannel Mapping(const std::string& device, const std::string& channel) {
  vek::DeviceAndChannel mapping;
  mapping.set_device(device);
  mapping.set_channel(channel);
  return mapping;
}

// Turns a raw reply into the typed message that the caller names. Checks are EXPECT rather than
// ASSERT because a fatal assertion cannot be used in a function that returns a value. After a
// failure the caller therefore carries on with a default message, for example device id 0 or an
// empty address, and later failures in the same test may only be consequences of the first.
template <typename Reply>
Reply Expect(const std::optional<RawReply>& reply) {
  EXPECT_TRUE(reply.has_value());
  if (!reply) return Reply();
  // A type mismatch is recorded but does not stop the decoding attempt below.
  EXPECT_EQ(reply->type, Reply::default_instance().GetTypeName());
  auto decoded = reply->As<Reply>();
  EXPECT_TRUE(decoded.has_value()) << "reply " << reply->type << " lacks required fields";
  return decoded.value_or(Reply());
}

// GoogleTest builds a new fixture object for each test, so ids and the log do not carry over
// between tests. That is why literal ids such as 1, 2 and 3 can be expected.
class VekConversationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vek_.Start()); }

  // Context for the clients. They are locals of the test bodies and so are destroyed before it,
  // which matters because closing a ZeroMQ context waits for its open sockets.
  zmq::context_t zmq_{1};
  VekStandIn vek_;
};

TEST_F(VekConversationTest, AnswersTheWholeStartUpAndShutdownConversation) {
  RawClient app(zmq_, vek_.RequestPort());
  // The third argument is the sender identity that the log must show for this client; app passes
  // none and must be logged with an empty one.
  RawClient device(zmq_, vek_.RequestPort(), "Rewindle");

  vek::RegisterDeviceApplication registerApp;
  registerApp.set_application_name("rewindle");
  registerApp.set_application_label("Rewindle");
  registerApp.set_pid(4242);
  const uint32_t appId = Expect<vek::RegisterDeviceApplication::Reply>(app.Call(registerApp)).device_application_id();
  EXPECT_EQ(appId, 1u);

  EXPECT_EQ(Expect<vek::GetServerEventAddress::Reply>(device.Call(vek::GetServerEventAddress())).address(),
            vek_.ServerEventAddress());
  EXPECT_EQ(Expect<vek::GetServerDataEventBroadcastAddress::Reply>(
                device.Call(vek::GetServerDataEventBroadcastAddress()))
                .address(),
            vek_.BroadcastAddress());

  vek::RegisterSparseDevice registerDevice;
  auto* description = registerDevice.mutable_device_description();
  description->set_device_name("Rewindle");
  description->set_device_label("Rewindle");
  description->set_device_type("Playback");
  description->set_device_application_id(appId);
  description->set_qvsdk_application_id(0);
  // The test opens no socket at this address. It is plain text that the lookup by device name must
  // return unchanged further down.
  registerDevice.set_request_reply_address("SOCKET:localhost:40001");
  const auto registered = Expect<vek::RegisterSparseDevice::Reply>(device.Call(registerDevice));
  EXPECT_EQ(registered.device_id(), 1);
  EXPECT_FALSE(registered.automatic_stats_enabled());
  const int32_t deviceId = registered.device_id();

  vek::CreateServerDataEventListenerAddress listener;
  listener.set_device_id(deviceId);
  const std::string dataAddress =
      Expect<vek::CreateServerDataEventListenerAddress::Reply>(device.Call(listener)).address();
  EXPECT_GT(LocalPortOf(dataAddress), 0);
  EXPECT_EQ(dataAddress.find('?'), std::string::npos) << "no options in the data-event address";
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(dataAddress.rfind("SOCKET:localhost:", 0), 0u);

  // Asked before any channel is registered, so the list must be empty.
  EXPECT_EQ(Expect<vek::GetChannelInfos::Reply>(device.Call(vek::GetChannelInfos())).channel_infos_size(), 0);

  vek::RegisterSparseDeviceChannels channels;
  channels.set_device_id(deviceId);
  *channels.add_channels() = Channel("Rewindle_PlaybackTimer", "Timestamp");
  *channels.add_channels() = Channel("Head", "Transform");
  channels.set_automap_producer_channels(false);
  // Channel ids follow the order of the channels in the request. Numbering continues across
  // requests: these two get 1 and 2, and Rec_Int, registered later on its own, gets 3.
  const auto ids = Expect<vek::RegisterSparseDeviceChannels::Reply>(device.Call(channels));
  ASSERT_EQ(ids.channel_ids_size(), 2);
  EXPECT_EQ(ids.channel_ids(0), 1);
  EXPECT_EQ(ids.channel_ids(1), 2);

  vek::ReportSparseDeviceInitialized initialized;
  initialized.set_device_id(deviceId);
  // The returned message is dropped on purpose; the checks inside Expect are the test here.
  Expect<vek::ReportSparseDeviceInitialized::Reply>(device.Call(initialized));
  EXPECT_EQ(Expect<vek::GetServerHeartbeatEventAddress::Reply>(app.Call(vek::GetServerHeartbeatEventAddress()))
                .address(),
            vek_.HeartbeatAddress());
  vek::ReportDeviceApplicationInitialized appInitialized;
  appInitialized.set_device_application_id(appId);
  Expect<vek::ReportDeviceApplicationInitialized::Reply>(app.Call(appInitialized));

  // Running: device events, a recorded channel, mappings, statistics, lookups.
  vek::SendSparseDeviceEvent event;
  event.set_device_id(deviceId);
  event.set_device_event_type("qv.sd.PlaybackSessionStartedEvent");
  // The explicit length fixes the payload at three bytes, which the log must later return
  // unchanged.
  event.set_device_event(std::string("\x0a\x01x", 3));
  Expect<vek::SendSparseDeviceEvent::Reply>(device.Call(event));
  vek::RegisterSparseDeviceChannels recorded;
  recorded.set_device_id(deviceId);
  *recorded.add_channels() = Channel("Rec_Int", "Integer");
  recorded.set_automap_producer_channels(true);
  EXPECT_EQ(Expect<vek::RegisterSparseDeviceChannels::Reply>(device.Call(recorded)).channel_ids(0), 3);
  vek::AddChannelMappings timerMapping;
  *timerMapping.add_mappings() = Mapping("Rewindle", "Rewindle_PlaybackTimer");
  Expect<vek::AddChannelMappings::Reply>(device.Call(timerMapping));
  // An empty mapping request must still get its normal reply and add nothing, so
  // GetChannelMappings below finds just the one timer mapping.
  Expect<vek::AddChannelMappings::Reply>(device.Call(vek::AddChannelMappings()));
  vek::SparseDeviceStatsUpdate stats;
  stats.set_device_id(deviceId);
  stats.set_device_name("Rewindle");
  // Calling the mutable accessor is enough to mark the submessage as present, though nothing in it
  // is set.
  stats.mutable_stats();
  Expect<vek::SparseDeviceStatsUpdate::Reply>(device.Call(stats));
  vek::GetDeviceRequestReplyAddress lookup;
  lookup.set_device_name("Rewindle");
  lookup.set_flag(false);
  EXPECT_EQ(Expect<vek::GetDeviceRequestReplyAddress::Reply>(app.Call(lookup)).address(), "SOCKET:localhost:40001");
  // Asked through app although device added the mapping, so the mappings must be visible across
  // connections.
  const auto mappings = Expect<vek::GetChannelMappings::Reply>(app.Call(vek::GetChannelMappings()));
  ASSERT_EQ(mappings.mappings_size(), 1);
  EXPECT_EQ(mappings.mappings(0).channel(), "Rewindle_PlaybackTimer");

  vek::UnregisterSparseDevice unregisterDevice;
  unregisterDevice.set_device_id(deviceId);
  unregisterDevice.set_device_name("Rewindle");
  Expect<vek::UnregisterSparseDevice::Reply>(device.Call(unregisterDevice));
  vek::UnregisterDeviceApplication unregisterApp;
  unregisterApp.set_device_application_id(appId);
  Expect<vek::UnregisterDeviceApplication::Reply>(app.Call(unregisterApp));

  // The log holds every request in arrival order, with its sender identity.
  const std::vector<std::string> expected = {
      "qv.vek.RegisterDeviceApplication", "qv.vek.GetServerEventAddress",
      "qv.vek.GetServerDataEventBroadcastAddress", "qv.vek.RegisterSparseDevice",
      "qv.vek.CreateServerDataEventListenerAddress", "qv.vek.GetChannelInfos",
      "qv.vek.RegisterSparseDeviceChannels", "qv.vek.ReportSparseDeviceInitialized",
      "qv.vek.GetServerHeartbeatEventAddress", "qv.vek.ReportDeviceApplicationInitialized",
      "qv.vek.SendSparseDeviceEvent", "qv.vek.RegisterSparseDeviceChannels",
      "qv.vek.AddChannelMappings", "qv.vek.AddChannelMappings",
      "qv.vek.SparseDeviceStatsUpdate", "qv.vek.GetDeviceRequestReplyAddress",
      "qv.vek.GetChannelMappings", "qv.vek.UnregisterSparseDevice",
      "qv.vek.UnregisterDeviceApplication"};
  // Compares whole vectors, so an extra, missing or reordered request fails. The order is
  // predictable even with two clients, because each call has its reply before the next request is
  // sent.
  EXPECT_EQ(vek_.Log().RequestTypes(), expected);
  const auto requests = vek_.Log().Requests();
  EXPECT_EQ(requests[1].identity, "Rewindle");
  EXPECT_EQ(requests[0].identity, "");
  // Less-or-equal, since two requests may carry the same time stamp.
  EXPECT_LE(requests[0].arrivalNs, requests[1].arrivalNs);
  ASSERT_TRUE(requests[3].As<vek::RegisterSparseDevice>().has_value());
  EXPECT_EQ(requests[3].As<vek::RegisterSparseDevice>()->device_description().device_type(), "Playback");

  const auto deviceEvents = vek_.Log().DeviceEvents();
  ASSERT_EQ(deviceEvents.size(), 1u);
  EXPECT_EQ(deviceEvents[0].type, "qv.sd.PlaybackSessionStartedEvent");
  EXPECT_EQ(deviceEvents[0].bytes, std::string("\x0a\x01x", 3));
  EXPECT_TRUE(vek_.Devices().empty());
  // Channels outlive their device: the device list is empty after unregistering, yet all three
  // channels are still known. Index 2 is Rec_Int, the one registered with automap on.
  const auto known = vek_.Channels();
  ASSERT_EQ(known.size(), 3u);
  EXPECT_EQ(known[2].name, "Rec_Int");
  EXPECT_TRUE(known[2].automap);
}

TEST_F(VekConversationTest, ReRegistrationKeepsTheDataEventAddressOfTheDeviceName) {
  RawClient device(zmq_, vek_.RequestPort(), "Dev");
  // Registers the device and asks for its data-event address, returning both so that two rounds
  // can be compared.
  auto registerOnce = [&] {
    vek::RegisterSparseDevice request;
    auto* description = request.mutable_device_description();
    description->set_device_name("Dev");
    description->set_device_label("Dev");
    description->set_device_type("Playback");
    // No application is registered in this test; the device registration must be answered normally
    // all the same.
    description->set_device_application_id(1);
    description->set_qvsdk_application_id(0);
    request.set_request_reply_address("SOCKET:localhost:40002");
    const int32_t id = Expect<vek::RegisterSparseDevice::Reply>(device.Call(request)).device_id();
    vek::CreateServerDataEventListenerAddress listener;
    listener.set_device_id(id);
    return std::make_pair(id, Expect<vek::CreateServerDataEventListenerAddress::Reply>(device.Call(listener)).address());
  };
  const auto first = registerOnce();
  const auto second = registerOnce();
  // The second registration gets a new id but replaces the first entry, so one device remains and
  // its data-event address stays the same.
  EXPECT_NE(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  EXPECT_EQ(vek_.Devices().size(), 1u);
}

TEST_F(VekConversationTest, UnsupportedAndUndecodableRequestsGetAVekErrorNamingThem) {
  RawClient client(zmq_, vek_.RequestPort());
  struct Case {
    Frames frames;
    std::string text;
  };
  // The leading empty string is the sender identity, not the delimiter, and it counts as a frame:
  // identity plus type gives the 2 in the first malformed case, and identity, type, payload and
  // "extra" give the 4 in the second. A well-formed request has three. The no.such.Type case
  // carries a junk payload and must still be called unsupported, so the type is judged before the
  // payload.
  const std::vector<Case> cases = {
      {{"", "qv.vek.StartRecording", ""}, "vek stand-in: unsupported request qv.vek.StartRecording"},
      {{"", "qv.vek.KillServer", ""}, "vek stand-in: unsupported request qv.vek.KillServer"},
      {{"", "no.such.Type", "\xff\xff"}, "vek stand-in: unsupported request no.such.Type"},
      {{"", "qv.vek.RegisterSparseDevice", ""}, "vek stand-in: cannot decode qv.vek.RegisterSparseDevice"},
      {{"", "qv.vek.RegisterDeviceApplication", "\x0a\xff"},
       "vek stand-in: cannot decode qv.vek.RegisterDeviceApplication"},
      {{"", "qv.vek.Ping"}, "vek stand-in: malformed request (2 frames after the delimiter)"},
      {{"", "qv.vek.Ping", "", "extra"}, "vek stand-in: malformed request (4 frames after the delimiter)"},
  };
  // One client sends all the cases in turn, so each error must also leave the connection usable
  // for the next request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames[1]);
    const auto reply = client.Exchange(c.frames);
    // Fatal checks, because the lines below dereference the reply and index its frames.
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 3u);
    EXPECT_EQ((*reply)[1], "qv.vek.Error");
    vek::Error error;
    ASSERT_TRUE(error.ParseFromString((*reply)[2]));
    EXPECT_EQ(error.message(), c.text);
  }
  // Still serving.
  EXPECT_TRUE(client.Call(vek::Ping()).has_value());
}

}  // namespace
}  // namespace standins
}  // namespace qv
