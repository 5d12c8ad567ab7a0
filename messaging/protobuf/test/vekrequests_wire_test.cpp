// Requests to the Vek on the wire: golden bytes of the requests and replies
// this system sends and reads, field numbers with gaps, integer widths,
// optional fields amid required ones, unpacked repeated scalars (packed ones
// still read), oneofs and the completeness of embedded records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base_samples.h"
#include "prototest.h"
#include "vek_samples.h"
#include "vekrequests.pb.h"

namespace qv {
namespace {

using prototest::CompletenessRow;
using prototest::DecodeHex;
using prototest::GoldenRow;
using prototest::HexToBytes;
using prototest::Make;
using prototest::NormalizeHex;
using prototest::ParsesComplete;
using prototest::ReencodeHex;

// Widths that no small golden value would expose.
#define RETURNS(Class, field, T)                                                    \
  static_assert(std::is_same<decltype(std::declval<vek::Class&>().field()), T>::value, \
                #Class "." #field " is not " #T)

// These checks run at compile time on what the generated getters return. They are needed because a
// non-negative value has the same varint bytes in a 32-bit, 64-bit, signed or unsigned field, so a
// changed field type could pass the golden rows with small numbers unnoticed.
RETURNS(RegisterDeviceApplication, pid, int64_t);
RETURNS(LaunchDeviceApplication_Reply, pid, int64_t);
// Unsigned here, while the device application pids above are signed. Code that handles both kinds
// must not assume one type for pid.
RETURNS(RegisterQVSDKApplication, pid, uint64_t);
RETURNS(RegisterDeviceApplication_Reply, device_application_id, uint32_t);
RETURNS(RegisterQVSDKApplication_Reply, qvsdk_application_id, uint32_t);
// Device ids are signed, unlike the unsigned application ids above. A negative id is therefore
// legal on the wire and takes ten bytes, as the unregistration row below shows with -1.
RETURNS(RegisterSparseDevice_Reply, device_id, int32_t);
RETURNS(SparseDeviceStatsUpdate, device_id, int32_t);
RETURNS(CreateServerDataEventListenerAddress, device_id, int32_t);
RETURNS(GetDevicePruneSettings_Reply, first_setting, uint32_t);
// Sizes are 64-bit, so a block of 4 GiB or more must come through without truncation. The golden
// row for a created block uses 1 << 32 for that reason.
RETURNS(CreateServerSharedMemory_Reply, size, uint64_t);
RETURNS(FindServerSharedMemory_Reply, size, uint64_t);
RETURNS(MapRemotePort_Reply, port, int32_t);
RETURNS(GetVersion_Reply, major, int32_t);

using samples::FillChannelInfo;
using samples::FillConfiguration;
using samples::kChannelInfoHex;
using samples::kConfigurationHex;

// A found, portable-to-be block: every field but the configuration.
void FillFound(vek::FindServerSharedMemory_Reply& m) {
  // Leaves both members of the memory_configuration oneof unset, yet the result is already a
  // complete message. Callers can add a configuration and know that any change in completeness
  // comes from that addition.
  m.set_found(true);
  m.set_memory_name("m");
  m.set_generation_name("g");
  m.set_mutex_name("x");
  m.set_size(16);
  m.set_resizable(false);
}
// The encoding of what FillFound sets, in field order 1 to 6; size 16 is the pair 28 10. Change
// the two together: the golden row for a portable block and the oneof test both use this string as
// their prefix.
const char kFoundHex[] = "08 01 12 01 6D 1A 01 67 22 01 78 28 10 30 00";

// Builds one entry with a single counter, three levels of nesting in all: entry, stats, counter.
// Each level adds a tag and a length byte to the expected bytes.
void FillStatsEntry(vek::DeviceStatEntry& e) {
  e.set_device("d");
  samples::FillCounter(*e.mutable_stats()->add_counters());
}

// Every row is complete; its bytes are what peers expect.
TEST(VekRequestsGolden, EncodesToExactlyTheseBytes) {
  // A row holds a label, the filled message and the expected bytes in hex. Make passes a fresh
  // message of the named type to the lambda, so rows share no state and can be added or reordered
  // freely.
  const std::vector<GoldenRow> rows = {
      {"application registration: tags 0A 12 18 only, pid never negative",
       Make<vek::RegisterDeviceApplication>([](auto& m) {
         m.set_application_name("app");
         m.set_application_label("App");
         // 2^32 - 1 does not fit a signed 32-bit field. As a positive 64-bit value it takes five
         // bytes: four FF bytes carry the low 28 bits and 0F the top four. Read as a 32-bit -1 it
         // would be sign-extended to ten bytes.
         m.set_pid(4294967295LL);
       }),
       "0A 03 61 70 70 12 03 41 70 70 18 FF FF FF FF 0F"},
      {"application id 0", Make<vek::RegisterDeviceApplication_Reply>([](auto& m) {
         // Zero is set explicitly and so is written as 08 00. These messages track presence: a
         // field that was set goes on the wire even when it holds its default value.
         m.set_device_application_id(0);
       }),
       "08 00"},
      {"report initialised", Make<vek::ReportDeviceApplicationInitialized>([](auto& m) {
         m.set_device_application_id(3);
       }),
       "08 03"},
      {"launch without its option", Make<vek::LaunchDeviceApplication>([](auto& m) {
         m.set_application_name("a");
         // The tag 18 is field 3 with a varint. Field 2 is the option left out, and nothing on the
         // wire marks its place.
         m.set_flag(true);
       }),
       "0A 01 61 18 01"},
      {"SDK registration pid is uint64", Make<vek::RegisterQVSDKApplication>([](auto& m) {
         m.set_executable_path("p");
         // The widest varint: nine FF bytes carry 63 bits and the final 01 carries the last one,
         // ten bytes in all.
         m.set_pid(UINT64_MAX);
       }),
       "0A 01 70 10 FF FF FF FF FF FF FF FF FF 01"},
      {"device registration", Make<vek::RegisterSparseDevice>([](auto& m) {
         // The embedded description is 20 bytes long, hence 0A 14: 3 for the name, 3 for the
         // label, 10 for the type and 2 for each application id. The ids are fields 9 and 10 (tags
         // 48 and 50), so the numbers jump after field 3.
         auto* d = m.mutable_device_description();
         d->set_device_name("d");
         d->set_device_label("d");
         d->set_device_type("Playback");
         d->set_device_application_id(1);
         d->set_qvsdk_application_id(0);
         m.set_request_reply_address("SOCKET:localhost:1");
       }),
       "0A 14 0A 01 64 12 01 64 1A 08 50 6C 61 79 62 61 63 6B 48 01 50 00 "
       "12 12 53 4F 43 4B 45 54 3A 6C 6F 63 61 6C 68 6F 73 74 3A 31"},
      {"device registration reply", Make<vek::RegisterSparseDevice_Reply>([](auto& m) {
         m.set_device_id(5);
         m.set_automatic_stats_enabled(true);
       }),
       "08 05 10 01"},
      {"channel registration without channels still carries field 3",
       Make<vek::RegisterSparseDeviceChannels>([](auto& m) {
         m.set_device_id(2);
         // An empty repeated field writes nothing at all, so field 2 is absent, while the flag
         // appears as 18 00 because it was set.
         m.set_automap_producer_channels(false);
       }),
       "08 02 18 00"},
      {"channel registration with one channel", Make<vek::RegisterSparseDeviceChannels>([](auto& m) {
         m.set_device_id(2);
         // The entry is 36 bytes (12 24): 17 for the name, 11 for the type, 2 for the default
         // producer and 2 each for resizable, user_visible and role.
         auto* c = m.add_channels();
         c->set_channel_name("d_PlaybackTimer");
         c->set_channel_type("Timestamp");
         c->set_default_producer("");
         c->set_resizable(false);
         c->set_user_visible(false);
         // The producer role has the number 0 and is still written, as 30 00. Without this call
         // the description would be incomplete, because an unset role is not taken to mean
         // producer.
         c->set_role(ch::CHANNEL_ROLE_PRODUCER);
         m.set_automap_producer_channels(true);
       }),
       "08 02 12 24 0A 0F 64 5F 50 6C 61 79 62 61 63 6B 54 69 6D 65 72 "
       "12 09 54 69 6D 65 73 74 61 6D 70 1A 00 20 00 28 00 30 00 18 01"},
      {"channel ids one tag each", Make<vek::RegisterSparseDeviceChannels_Reply>([](auto& m) {
         // Each id repeats the tag 08. The packed form of the same list would be 0A 02 03 04,
         // which the repeated-scalar test below feeds to the parser.
         m.add_channel_ids(3);
         m.add_channel_ids(4);
       }),
       "08 03 08 04"},
      {"report device initialised", Make<vek::ReportSparseDeviceInitialized>([](auto& m) {
         m.set_device_id(7);
       }),
       "08 07"},
      {"device event with an empty payload", Make<vek::SendSparseDeviceEvent>([](auto& m) {
         m.set_device_id(1);
         m.set_device_event_type("qv.sd.E");
         m.set_device_event("");
       }),
       "08 01 12 07 71 76 2E 73 64 2E 45 1A 00"},
      {"unregistration", Make<vek::UnregisterSparseDevice>([](auto& m) {
         // A negative int32 is sign-extended to 64 bits before encoding, so -1 takes ten bytes,
         // not five. A peer that reads a 32-bit varint and stops after five bytes would lose its
         // place in the message.
         m.set_device_id(-1);
         m.set_device_name("d");
       }),
       "08 FF FF FF FF FF FF FF FF FF 01 12 01 64"},
      {"request address without identity", Make<vek::GetDeviceRequestReplyAddress>([](auto& m) {
         m.set_device_name("d");
         m.set_flag(false);
       }),
       "0A 01 64 10 00"},
      {"listener address for a device", Make<vek::CreateServerDataEventListenerAddress>([](auto& m) {
         m.set_device_id(3);
       }),
       "08 03"},
      {"channels of a type always carry the flag", Make<vek::GetChannelsOfType>([](auto& m) {
         m.set_channel_type("Vec3");
         m.set_flag(false);
       }),
       "0A 04 56 65 63 33 10 00"},
      {"channel infos", Make<vek::GetChannelInfos_Reply>([](auto& m) {
         // The prefix 0A 14 fixes the length of the shared sample at 20 bytes. If FillChannelInfo
         // and its hex change size, this prefix has to change too.
         FillChannelInfo(*m.add_channel_infos());
       }),
       std::string("0A 14 ") + kChannelInfoHex},
      {"mappings", Make<vek::AddChannelMappings>([](auto& m) {
         auto* e = m.add_mappings();
         e->set_device("d");
         e->set_channel("c");
       }),
       "0A 06 0A 01 64 12 01 63"},
      {"absolute data: the flag is field 4", Make<vek::SetAbsoluteChannelData>([](auto& m) {
         // Only the channel is set in the embedded record; its data field is optional and leaves
         // no bytes.
         m.mutable_channel_data()->set_channel("c");
         m.set_flag(true);
       }),
       "0A 03 0A 01 63 20 01"},
      {"shared memory created", Make<vek::CreateServerSharedMemory_Reply>([](auto& m) {
         m.set_memory_name("m");
         m.set_generation_name("g");
         m.set_mutex_name("x");
         // 2^32 encodes as 80 80 80 80 10: four empty 7-bit groups skip 28 bits, and 0x10 shifted
         // left by 28 gives 2^32. Cut to 32 bits the size would be 0.
         m.set_size(1ull << 32);
         m.set_resizable(true);
       }),
       "0A 01 6D 12 01 67 1A 01 78 20 80 80 80 80 10 28 01"},
      {"resized block has no resizable field", Make<vek::ResizeServerSharedMemory_Reply>([](auto& m) {
         m.set_memory_name("m");
         m.set_generation_name("g");
         m.set_mutex_name("x");
         m.set_size(8);
       }),
       "0A 01 6D 12 01 67 1A 01 78 20 08"},
      {"block not found still names everything", Make<vek::FindServerSharedMemory_Reply>([](auto& m) {
         // Every setter is called although the values are defaults. Completeness depends on a
         // field being present, not on its value, so a sender that skips the names for a missing
         // block produces a reply that is refused.
         m.set_found(false);
         m.set_memory_name("");
         m.set_generation_name("");
         m.set_mutex_name("");
         m.set_size(0);
         m.set_resizable(false);
       }),
       "08 00 12 00 1A 00 22 00 28 00 30 00"},
      {"portable block found", Make<vek::FindServerSharedMemory_Reply>([](auto& m) {
         FillFound(m);
         // The configuration is field 8 (tag 42) and 8 bytes long. It follows the six fields of
         // FillFound, and field 7, the other oneof member, stays off the wire.
         FillConfiguration(*m.mutable_portable_configuration());
       }),
       std::string(kFoundHex) + " 42 08 " + kConfigurationHex},
      {"set configuration", Make<vek::SetPortableSharedMemoryConfiguration>([](auto& m) {
         m.set_server_memory_id("m");
         FillConfiguration(*m.mutable_configuration());
       }),
       std::string("0A 01 6D 12 08 ") + kConfigurationHex},
      {"version: major alone", Make<vek::GetVersion_Reply>([](auto& m) { m.set_major(1); }), "08 01"},
      {"stats update with no statistics yet", Make<vek::SparseDeviceStatsUpdate>([](auto& m) {
         m.set_device_id(1);
         m.set_device_name("d");
         // The call matters although its result is dropped: it creates the empty submessage and
         // marks it present, which gives 1A 00. Without it the required statistics would be
         // missing and the update incomplete.
         m.mutable_stats();
       }),
       "08 01 12 01 64 1A 00"},
      {"device stats", Make<vek::GetDeviceStats_Reply>([](auto& m) {
         // Lengths from the inside out: the counter is 15 bytes (0F), the stats around it 17 (11),
         // and the entry 22 (16), made of 3 bytes for the device, 2 for the stats header and those
         // 17.
         FillStatsEntry(*m.add_device_stats());
       }),
       std::string("0A 16 0A 01 64 12 11 0A 0F ") + samples::kCounterHex},
      {"playback statuses one tag each", Make<vek::GetPlaybackStatus_Reply>([](auto& m) {
         m.add_playback_device_names("p");
         m.add_statuses(vek::GetPlaybackStatus::PLAYBACK_STATUS_VALUE_1);
         m.add_statuses(vek::GetPlaybackStatus::PLAYBACK_STATUS_VALUE_6);
       }),
       "0A 01 70 10 01 10 06"},
      {"recording statuses one tag each", Make<vek::GetRecordingStatus_Reply>([](auto& m) {
         m.add_statuses(vek::GetRecordingStatus::RECORDING_STATUS_VALUE_5);
       }),
       "10 05"},
      {"archive loaded", Make<vek::LoadPlaybackArchive_Reply>([](auto& m) {
         m.set_playback_device_name("p");
         m.set_recording_path("r");
         // 500 is 3 * 128 + 116. The low group 116 (74) gets the continuation bit and becomes F4,
         // then 03 follows, so the duration is 3 bytes long.
         m.mutable_duration()->set_milliseconds(500);
         m.set_was_loaded(true);
       }),
       "0A 01 70 12 01 72 1A 03 08 F4 03 20 01"},
      {"playback started", Make<vek::StartPlayback_Reply>([](auto& m) {
         m.set_playback_device_name("p");
         m.set_recording_path("r");
         // A zero duration still has to be set. The submessage then holds 08 00; with
         // mutable_duration() alone it would be empty and incomplete, as a row of the validity
         // test shows.
         m.mutable_duration()->set_milliseconds(0);
         m.set_was_loaded(false);
       }),
       "0A 01 70 12 01 72 1A 02 08 00 20 00"},
  };
  for (const GoldenRow& row : rows) prototest::CheckGolden(row);
}

// Completeness is recursive in protobuf: a message counts as complete when its own required fields
// are set and every embedded message that is present is complete too. The rows place the gap at
// the top level, in a submessage, in a list entry or deeper.
TEST(VekRequestsValidity, MissingRequiredFieldAtAnyDepthIsRefused) {
  const std::vector<CompletenessRow> rows = {
      {"launch without its flag",
       Make<vek::LaunchDeviceApplication>([](auto& m) { m.set_application_name("a"); })},
      {"application infos: description without launch path",
       Make<vek::GetDeviceApplicationInfos_Reply>([](auto& m) {
         auto* info = m.add_device_application_infos();
         info->set_device_application_id(1);
         info->set_initialized(true);
         // The gap lies two levels below the reply. The list entry has its own required fields, so
         // the refusal comes from the description inside it; the entry's device ids are repeated
         // and may be empty.
         auto* d = info->mutable_application_description();
         d->set_application_name("n");
         d->set_application_label("l");
         d->set_auto_start(false);
         d->set_user_visible(false);
         d->set_singleton(false);
         d->set_pid(1);
         d->set_running(true);
       })},
      {"device unregistration without name",
       Make<vek::UnregisterSparseDevice>([](auto& m) { m.set_device_id(1); })},
      {"request address without flag", Make<vek::GetDeviceRequestReplyAddress>([](auto& m) {
         m.set_device_name("d");
         // The identity is optional and is set here to show that an optional field does not make
         // up for the missing required flag.
         m.set_identity("i");
       })},
      {"channel description without role", Make<vek::RegisterSparseDeviceChannels>([](auto& m) {
         m.set_device_id(1);
         auto* c = m.add_channels();
         c->set_channel_name("c");
         c->set_channel_type("Vec3");
         c->set_default_producer("");
         c->set_resizable(false);
         c->set_user_visible(false);
       })},
      {"device infos: one record without its application ids",
       Make<vek::GetDeviceInfos_Reply>([](auto& m) {
         auto* info = m.add_device_infos();
         info->set_id(1);
         info->set_name("d");
         info->set_label("d");
         info->set_type("Playback");
         info->set_user_visible(true);
         info->set_initialized(true);
       })},
      {"channel infos: one entry without valid", Make<vek::GetChannelInfos_Reply>([](auto& m) {
         FillChannelInfo(*m.add_channel_infos());
         FillChannelInfo(*m.add_channel_infos());
         // Both entries start out complete and only the second is spoilt. A check that stopped at
         // the first entry would wrongly accept this reply.
         m.mutable_channel_infos(1)->clear_valid();
       })},
      {"address reply without address", Make<vek::GetServerEventAddress_Reply>([](auto&) {})},
      {"mapping without channel",
       Make<vek::AddChannelMappings>([](auto& m) { m.add_mappings()->set_device("d"); })},
      {"absolute data whose record lacks the channel",
       Make<vek::SetAbsoluteChannelData>([](auto& m) { m.mutable_channel_data()->set_data("x"); })},
      {"block not found without its names", Make<vek::FindServerSharedMemory_Reply>([](auto& m) {
         // Protobuf has no conditional requirement: found being false does not release the sender
         // from filling in the three names.
         m.set_found(false);
         m.set_size(0);
         m.set_resizable(false);
       })},
      {"portable block with an incomplete configuration",
       Make<vek::FindServerSharedMemory_Reply>([](auto& m) {
         FillFound(m);
         // The reply is complete after FillFound. Choosing the configuration member with only a
         // stride makes it incomplete again, since a oneof member that is present must itself be
         // complete.
         m.mutable_portable_configuration()->set_stride(4);
       })},
      {"configuration reply with incomplete settings",
       Make<vek::GetPortableSharedMemoryConfiguration_Reply>([](auto& m) {
         FillConfiguration(*m.mutable_configuration());
         // Starts from a complete configuration and clears one field in the nested settings, so
         // that field alone is what makes the reply incomplete.
         m.mutable_configuration()->mutable_transmission_settings()->clear_use_compression();
       })},
      {"version without major", Make<vek::GetVersion_Reply>([](auto& m) {
         // Minor, revision and build are optional, and all three together do not replace major.
         // The golden row with major alone is the opposite case.
         m.set_minor(2);
         m.set_revision(3);
         m.set_build(4);
       })},
      {"protocol version with one number",
       Make<vek::GetProtocolVersion_Reply>([](auto& m) { m.set_protocol(1); })},
      {"stats update without statistics", Make<vek::SparseDeviceStatsUpdate>([](auto& m) {
         // Differs from the golden row for empty statistics only in the missing mutable_stats()
         // call: absent statistics are refused, empty ones accepted.
         m.set_device_id(1);
         m.set_device_name("d");
       })},
      {"stats update with an incomplete counter", Make<vek::SparseDeviceStatsUpdate>([](auto& m) {
         m.set_device_id(1);
         m.set_device_name("d");
         m.mutable_stats()->add_counters()->set_name("a");
       })},
      {"device stats entry without statistics",
       Make<vek::GetDeviceStats_Reply>([](auto& m) { m.add_device_stats()->set_device("d"); })},
      {"archive reply whose duration lacks its value", Make<vek::LoadPlaybackArchive_Reply>([](auto& m) {
         m.set_playback_device_name("p");
         m.set_recording_path("r");
         // Marks the duration present but leaves its milliseconds unset. The field itself is
         // there, so the gap is inside it.
         m.mutable_duration();
         m.set_was_loaded(true);
       })},
      {"playback reply without was_loaded", Make<vek::StartPlayback_Reply>([](auto& m) {
         m.set_playback_device_name("p");
         m.set_recording_path("r");
         m.mutable_duration()->set_milliseconds(1);
       })},
      {"start recording without path",
       Make<vek::StartRecording>([](auto& m) { m.set_recorder_device_name("r"); })},
  };
  for (const CompletenessRow& row : rows) prototest::CheckCompleteness(row);
}

// A protobuf parser accepts either form of a repeated scalar whatever the field declares, but the
// writer follows the declaration. Decoding packed input and encoding it again therefore changes
// the bytes and keeps the values.
TEST(VekRequestsRepeatedScalars, WrittenUnpackedAndReadInBothForms) {
  // Channel ids of a channel registration.
  auto ids = DecodeHex<vek::RegisterSparseDeviceChannels_Reply>("0A 02 03 04");
  ASSERT_EQ(ids.channel_ids_size(), 2);
  EXPECT_EQ(ids.channel_ids(0), 3);
  EXPECT_EQ(ids.channel_ids(1), 4);
  // Two ids arrive under one tag and leave under two: 0A 02 03 04 becomes 08 03 08 04.
  EXPECT_EQ(prototest::EncodeHex(ids), "08 03 08 04");

  // Device ids of the two application records: field 4 in one, 3 in the other.
  const std::string description = std::string("12 13 ") + samples::kApplicationDescriptionHex;
  // The ids 5 and 6 come packed as field 4 (22 02 05 06) and go out as 20 05 20 06. The header 12
  // 13 requires the shared description sample to be 19 bytes long.
  auto app = DecodeHex<vek::DeviceApplicationInfo>("08 01 " + description + " 18 01 22 02 05 06");
  EXPECT_TRUE(app.IsInitialized());
  ASSERT_EQ(app.device_ids_size(), 2);
  EXPECT_EQ(app.device_ids(1), 6);
  EXPECT_EQ(prototest::EncodeHex(app), NormalizeHex("08 01 " + description + " 18 01 20 05 20 06"));

  // The same ids are field 3 in this record (1A packed, 18 unpacked), so wire bytes cannot be
  // shared between the two kinds of application record.
  auto sdk = DecodeHex<vek::QVSDKApplicationInfo>("08 01 12 04 0A 00 10 01 1A 02 05 06");
  EXPECT_TRUE(sdk.IsInitialized());
  ASSERT_EQ(sdk.device_ids_size(), 2);
  EXPECT_EQ(prototest::EncodeHex(sdk), "08 01 12 04 0A 00 10 01 18 05 18 06");

  // Status lists: packed is read; a value outside the enum (0 or 7 for
  // playback, 0 or 6 for recording) is not entered, and the reply stays valid.
  auto playback = DecodeHex<vek::GetPlaybackStatus_Reply>("12 02 01 06");
  ASSERT_EQ(playback.statuses_size(), 2);
  EXPECT_EQ(playback.statuses(1), vek::GetPlaybackStatus::PLAYBACK_STATUS_VALUE_6);
  EXPECT_EQ(prototest::EncodeHex(playback), "10 01 10 06");
  // The unknown number comes first in one input and last in the other. In both the surviving
  // status is at index 0, so a list index is not always the position on the wire.
  for (const char* hex : {"10 00 10 02", "10 02 10 07"}) {
    SCOPED_TRACE(hex);
    vek::GetPlaybackStatus_Reply reply;
    // ParseFromString also returns false when a required field is missing, so this line checks
    // both that the bytes are well formed and that the reply is complete.
    ASSERT_TRUE(reply.ParseFromString(HexToBytes(hex)));
    ASSERT_EQ(reply.statuses_size(), 1);
    EXPECT_EQ(reply.statuses(0), vek::GetPlaybackStatus::PLAYBACK_STATUS_VALUE_2);
  }
  // The range ends one earlier than for playback: 6 is a valid playback status but unknown here,
  // so numbers must not be carried over from one enum to the other.
  for (const char* hex : {"10 00 10 05", "10 05 10 06"}) {
    SCOPED_TRACE(hex);
    vek::GetRecordingStatus_Reply reply;
    ASSERT_TRUE(reply.ParseFromString(HexToBytes(hex)));
    ASSERT_EQ(reply.statuses_size(), 1);
    EXPECT_EQ(reply.statuses(0), vek::GetRecordingStatus::RECORDING_STATUS_VALUE_5);
  }
}

TEST(VekRequestsDecode, OptionalFieldsAndNumberGaps) {
  // The listener address request may come without the device id.
  auto listener = DecodeHex<vek::CreateServerDataEventListenerAddress>("");
  // Zero bytes are a valid encoding of a message with no fields set, and it is complete because
  // nothing in it is required. The getter then returns the default 0, the same as for a device id
  // sent as 0; only the presence check tells them apart.
  EXPECT_TRUE(listener.IsInitialized());
  EXPECT_EQ(listener.device_id(), 0);

  // Fields 2 and 3 of SetAbsoluteChannelData do not exist: kept as unknown.
  EXPECT_TRUE(ParsesComplete(vek::SetAbsoluteChannelData::default_instance(),
                             "0A 03 0A 01 63 10 01 1A 00"));
  // Known fields are written first in number order, then the unknown ones in order of arrival. The
  // leading 10 01 therefore moves behind 20 00, and a forwarded message need not match its input
  // byte for byte.
  EXPECT_EQ(ReencodeHex<vek::SetAbsoluteChannelData>("10 01 0A 03 0A 01 63 1A 00 20 00"),
            "0A 03 0A 01 63 20 00 10 01 1A 00");

  // A device id of 0 and automatic statistics on is still a complete reply.
  EXPECT_TRUE(ParsesComplete(vek::RegisterSparseDevice_Reply::default_instance(), "08 00 10 01"));
  // The device id alone is not enough: the statistics flag in field 2 is required as well.
  EXPECT_FALSE(ParsesComplete(vek::RegisterSparseDevice_Reply::default_instance(), "08 05"));

  // A mapping error reports its failed entries; callers read their count.
  auto failed = DecodeHex<vek::AddChannelMappings_Error>(
      "0A 06 0A 01 61 12 01 78 0A 06 0A 01 62 12 01 78 0A 06 0A 01 63 12 01 78");
  // Three entries of six bytes each, every one under its own 0A 06 header; embedded messages have
  // no packed form.
  EXPECT_TRUE(failed.IsInitialized());
  EXPECT_EQ(failed.failed_mappings_size(), 3);
}

// At most one member of a oneof is held at a time. When both arrive, the later one on the wire
// replaces the earlier, so the outcome depends on byte order and not on field numbers.
TEST(VekRequestsOneof, FoundBlockCountsAsPortableOnlyWithAConfiguration) {
  const std::string head = kFoundHex;
  const std::string portable = std::string("42 08 ") + kConfigurationHex;
  // Each pair gives the bytes appended to the common head and the member expected to win. Tag 38
  // is the not-portable flag and 42 the configuration. With 38 00 the flag is false and still
  // selects kNotPortable, because the case records which member was set, not its value; readers
  // should test the case and not the flag.
  for (const auto& row : std::vector<std::pair<std::string, vek::FindServerSharedMemory_Reply::MemoryConfigurationCase>>{
           {"", vek::FindServerSharedMemory_Reply::MEMORY_CONFIGURATION_NOT_SET},
           {"38 00", vek::FindServerSharedMemory_Reply::kNotPortable},
           {"38 01 " + portable, vek::FindServerSharedMemory_Reply::kPortableConfiguration},
           {portable + " 38 00", vek::FindServerSharedMemory_Reply::kNotPortable}}) {
    SCOPED_TRACE(row.first);
    vek::FindServerSharedMemory_Reply reply;
    // The first row appends nothing, so its text ends in a space that HexToBytes has to accept.
    // The parse succeeds there too, since a oneof without any member is still complete.
    ASSERT_TRUE(reply.ParseFromString(HexToBytes(head + " " + row.first)));
    EXPECT_EQ(reply.memory_configuration_case(), row.second);
  }
}

}  // namespace
}  // namespace qv
