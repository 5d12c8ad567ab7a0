// A device's channels after set-up, channel mappings, finding producers,
// request pipes to other devices and the device queries.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "deviceharness.h"
#include "logcapture.h"
#include "vekrequests.pb.h"

namespace qv {
namespace testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ChannelsTest = DeviceTest;

// Runs devices against the harness's Vek and checks both ends of each exchange: what the device
// returns or logs, and which requests reached the Vek. StartDevice brings up a device from a
// manifest listing its producer and then its observer channels. Script and SetHandler replace the
// Vek's answer for one request type, which is how failures and fixed mappings are produced.
// Requests and log texts accumulate, so the tests clear the request log or start a LogCapture
// right before the calls they count.
vek::DeviceAndChannel Mapping(const std::string& device, const std::string& channel) {
  vek::DeviceAndChannel mapping;
  mapping.set_device(device);
  mapping.set_channel(channel);
  return mapping;
}

TEST_F(ChannelsTest, ChannelsMadeWhileRunningRegisterOnceEach) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {"Watched"}));
  // The descriptor has to exist before the channel is made; "Nameless" below has none and gets a
  // null pointer.
  device->GetChannelFactory()->CreateChannelDescriptor("Late", "Timestamp", "");
  // Drops the registrations sent while the device started, so that the count below covers "Late"
  // alone.
  vek_->Log().Clear();
  ChannelProducer* late = device->MakeProducerChannel("Late");
  ASSERT_NE(late, nullptr);
  // Asking again returns the existing channel and sends no second registration, which the count of
  // one below confirms.
  EXPECT_EQ(device->MakeProducerChannel("Late"), late);
  const auto registrations = vek_->Log().RequestsOfType("qv.vek.RegisterSparseDeviceChannels");
  ASSERT_EQ(registrations.size(), 1u);
  auto request = registrations[0].As<vek::RegisterSparseDeviceChannels>();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->automap_producer_channels());
  ASSERT_EQ(request->channels_size(), 1);
  EXPECT_EQ(request->channels(0).channel_name(), "Late");
  // The channel carries the id under which the Vek stored it, here that of the newest channel.
  EXPECT_EQ(late->GetChannelId(), static_cast<uint32_t>(vek_->Channels().back().id));
  EXPECT_EQ(device->MakeProducerChannel("Nameless"), nullptr);  // no descriptor

  // Removal tells the Vek the channel's id; a channel that is not the
  // registered one of its name is refused (and deleted).
  const uint32_t id = late->GetChannelId();
  vek_->Log().Clear();
  EXPECT_TRUE(device->UnregisterChannel(late));
  auto removal = vek_->Log().RequestsOfType("qv.vek.UnregisterSparseDeviceChannels").at(0).As<vek::UnregisterSparseDeviceChannels>();
  ASSERT_TRUE(removal);
  EXPECT_THAT(removal->channel_ids(), ElementsAre(static_cast<int32_t>(id)));
  EXPECT_EQ(device->FindProducerChannel("Late"), nullptr);
  // Made directly by the factory, it shares the name "Watched" with the device's observer but is a
  // different object. Matching by name alone would remove the wrong channel.
  std::unique_ptr<Channel> stranger = device->GetChannelFactory()->CreateChannel("Watched", ch::CHANNEL_ROLE_OBSERVER);
  LogCapture capture;
  // release gives up ownership, so the test must not touch the channel after this call, although
  // the call fails.
  EXPECT_FALSE(device->UnregisterChannel(static_cast<ChannelObserver*>(stranger.release())));
  EXPECT_THAT(capture.Errors(), ElementsAre("Failed to unregister channel, channel not registered with the device - "
                                            "deleting unregistered channel"));
  EXPECT_NE(device->FindObserverChannel("Watched"), nullptr);
  // The refused removal leaves the registered observer and its one reader in place.
  EXPECT_EQ(device->GetReaders().size(), 1u);
}

TEST_F(ChannelsTest, MappingsToSelf) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"A", "B"}, {}));
  ASSERT_TRUE(device->AddChannelProducersFromSelf({"A", "B"}));
  const auto mappings = vek_->Mappings();
  // Each channel gets its own mapping, in the order given, with the device itself as the producer.
  ASSERT_EQ(mappings.size(), 2u);
  EXPECT_EQ(mappings[0].device(), "Player");
  EXPECT_EQ(mappings[1].channel(), "B");

  standins::AnswerScript script;
  script.kind = standins::AnswerKind::NestedError;
  vek_->Script("qv.vek.AddChannelMappings", script);
  LogCapture capture;
  EXPECT_FALSE(device->AddChannelProducerFromSelf("A"));
  EXPECT_THAT(capture.Errors(), ElementsAre("Failed to set channel map for 1 channels"));
  script.kind = standins::AnswerKind::VekError;
  vek_->Script("qv.vek.AddChannelMappings", script);
  EXPECT_FALSE(device->AddChannelProducerFromSelf("A"));
  // An error inside the reply and an error in place of the reply are logged differently. Contains
  // is used because the capture still holds the message of the first failure.
  EXPECT_THAT(capture.Errors(), Contains("Failed to send channel map."));
}

TEST_F(ChannelsTest, ProducerOfAChannelByPriority) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  // Channel "c" has two producers, A and then B, so the results below depend on which rule picks
  // between them.
  vek_->SetHandler("qv.vek.GetChannelMappings", [](const standins::RequestRecord&) {
    vek::GetChannelMappings::Reply reply;
    *reply.add_mappings() = Mapping("A", "c");
    *reply.add_mappings() = Mapping("B", "c");
    *reply.add_mappings() = Mapping("A", "d");
    return std::optional<standins::Reply>(standins::Reply{reply.GetTypeName(), reply.SerializeAsString()});
  });
  // Without priorities the first mapping of the channel wins.
  EXPECT_EQ(device->GetChannelProviderDeviceName("c"), "A");
  EXPECT_EQ(device->GetChannelProviderDeviceName("x"), "");
  // The order of the priority list decides, not that of the mappings: B is listed first and wins
  // although A is mapped first.
  EXPECT_EQ(device->GetChannelProviderDeviceNameByPriority("c", {"B", "A"}), "B");
  EXPECT_EQ(device->GetChannelProviderDeviceNameByPriority("c", {"C"}), "B");  // the last mapping of c
  // An empty priority list gives no producer at all, unlike a list that merely matches none.
  EXPECT_EQ(device->GetChannelProviderDeviceNameByPriority("c", {}), "");
  EXPECT_EQ(device->GetChannelProviderDeviceNameByPriority("x", {"A"}), "");
}

TEST_F(ChannelsTest, ProducerLookupGivesUpAfterFiveAttempts) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  standins::AnswerScript script;
  script.kind = standins::AnswerKind::VekError;
  vek_->Script("qv.vek.GetChannelMappings", script);
  vek_->Log().Clear();
  LogCapture capture;
  EXPECT_EQ(device->GetChannelProviderDeviceName("c"), "");
  // Every attempt is answered with an error, so the count shows how often the lookup tries before
  // it returns an empty name.
  EXPECT_EQ(vek_->Log().RequestsOfType("qv.vek.GetChannelMappings").size(), 5u);
  EXPECT_THAT(capture.Errors(), Contains("Failed to get channel mapping for c"));
  // Without a producer name there is no device to connect to, so the pipe is null as well.
  EXPECT_EQ(device->GetChannelProviderDeviceRequestReplyPipe("c", {}, "id"), nullptr);
}

TEST_F(ChannelsTest, RequestPipesOnlyToThisComputer) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {}, {}));
  ProbeDevice* peer = StartDevice(MakeManifest("Peer", {}, {}));
  // Through the Vek: the peer's registered request address.
  AMessagePipeRequestReply* pipe = device->GetDeviceRequestReplyPipe("Peer", "Player");
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->GetAddress().ToString(), peer->GetRequestServer()->GetAddress().ToString());
  const int port = peer->GetRequestServer()->GetAddress().GetPort();
  // The name localhost is accepted as this computer.
  EXPECT_NE(device->GetDeviceRequestReplyPipeFromAddress("Peer", "SOCKET:localhost:" + std::to_string(port), "other"),
            nullptr);
  // Another computer by number or by name, a host name that merely begins like the loopback
  // address, another kind of address, and text that is no address. The third shows that comparing
  // the beginning is not enough.
  for (const std::string address : {"SOCKET:10.0.0.5:4000", "SOCKET:example.org:4000", "SOCKET:127.0.0.1.evil:1",
                                    "NONE:x", "garbage"}) {
    SCOPED_TRACE(address);
    LogCapture capture;
    EXPECT_EQ(device->GetDeviceRequestReplyPipeFromAddress("Peer", address, "x"), nullptr);
    EXPECT_THAT(capture.Errors(), Contains("Failed to create device request reply pipe"));
  }
}

TEST_F(ChannelsTest, DeviceQueries) {
  ProbeDevice* device = StartDevice(MakeManifest("Player", {"P_a", "P_b", "Q"}, {"O"}));
  EXPECT_THAT(device->FindDeviceChannels("Player", ch::CHANNEL_ROLE_PRODUCER, ""), ElementsAre("P_a", "P_b", "Q"));
  // The last argument filters by name: "P_" keeps P_a and P_b and drops Q, while an empty text
  // keeps all three.
  EXPECT_THAT(device->FindDeviceChannels("Player", ch::CHANNEL_ROLE_PRODUCER, "P_"), ElementsAre("P_a", "P_b"));
  EXPECT_THAT(device->FindDeviceChannels("Player", ch::CHANNEL_ROLE_OBSERVER, ""), ElementsAre("O"));
  EXPECT_THAT(device->FindDevicesOfType(kDeviceTypePlayback), ElementsAre("Player"));
  vek::GetDeviceInfo::Reply info;
  EXPECT_TRUE(device->GetDeviceInfo("Player", &info));
  EXPECT_EQ(info.device_info().name(), "Player");
  LogCapture capture;
  EXPECT_FALSE(device->GetDeviceInfo("Nobody", &info));
  // For an unknown device the channel query gives an empty list, the same as for a device without
  // such channels; only GetDeviceInfo reports the difference.
  EXPECT_THAT(device->FindDeviceChannels("Nobody", ch::CHANNEL_ROLE_PRODUCER, ""), IsEmpty());
  vek::GetDeviceInfos::Reply infos;
  EXPECT_TRUE(device->GetDeviceInfos(&infos));
  EXPECT_EQ(infos.device_infos_size(), 1);
}

}  // namespace
}  // namespace testing
}  // namespace qv
