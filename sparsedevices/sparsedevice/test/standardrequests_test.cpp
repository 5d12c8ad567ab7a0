// The standard requests every device answers, sent by a raw client to the
// device's request server and dispatched by the device itself.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logcapture.h"
#include "recorder.pb.h"
#include "sparsedevicecommandhandler.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "standardrequestsfixture.h"
#include "statscollector.h"
#include "varianttestutil.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Frames;
using testing::LogCapture;

using testing::Setting;

// Input for both the single and the multi device deserialize rows below. Its names differ from the
// attached device's "dev", so a reply holding "cam" and "Camera" must have read them from this
// text.
const char* const kManifest = R"({"ManifestType": "Configuration", "DeviceName": "cam", "DeviceLabel": "Camera",
                                  "DeviceType": "", "ConfigurationSettings": {"Gain": 2.5}})";

// Gives each test a device holding one configuration property. The base constructor has already
// attached the device to the bench when this constructor runs, so Prepare only has to fill its
// configuration state.
class StandardRequests : public testing::StandardRequestsTest {
 protected:
  StandardRequests() { Prepare(); }

  // The default (1) and the current value (3) differ on purpose: a read that returns 3 shows the
  // current value, and a reset that ends at 1 shows the default. The set request uses a third
  // value, 4.
  void Prepare() {
    testing::AddProperty(State(), "Gain", "float", testing::Float(1.0f));
    State().SetValue("Gain", 3.0f);
  }
  // Replaces the device while the bench and its server pipe stay. The old device is destroyed
  // first; assigning the new one directly would construct it while the old one still existed.
  // Prepare comes last because State() reads from whichever device is current.
  void NewDevice() {
    device.reset();
    device = std::make_unique<testing::TestDevice>();
    device->Attach(bench.Server(), "dev");
    Prepare();
  }
};

// One standard request with its expected answer. An empty `check` means that only the reply's type
// and frame count matter for that row.
struct RequestRow {
  // A factory instead of a finished message: the rows are copied out of an initializer list into
  // the vector, and a unique_ptr member could not be copied.
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  std::string replyType;
  // Checks the reply's payload and the device afterwards.
  std::function<void(const std::string& payload, testing::TestDevice& device)> check;
};

// Builds a row's factory. M has to be named by the caller, since it cannot be deduced from the
// generic lambdas passed as `fill`. The returned lambda holds its own copy of `fill`, so it stays
// usable after this call returns, and without a `fill` the message goes out with no field set.
template <typename M>
std::function<std::unique_ptr<google::protobuf::MessageLite>()> Make(std::function<void(M&)> fill = nullptr) {
  return [fill] {
    auto message = std::make_unique<M>();
    if (fill) fill(*message);
    return message;
  };
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed parse
// the caller therefore still gets a reply object and goes on checking it.
template <typename Reply>
Reply Parsed(const std::string& payload) {
  Reply reply;
  EXPECT_TRUE(reply.ParseFromString(payload));
  return reply;
}

// Runs each row against a new device: send the request, compare the reply type, run the row's
// check, then make sure no second answer follows. An ASSERT inside a row's check leaves only that
// lambda, so the steps after it still run.
TEST_F(StandardRequests, EveryStandardRequestIsAnsweredWithItsReply) {
  using testing::TestDevice;
  const std::vector<RequestRow> rows = {
      {Make<sd::GetLogParameters>(), "qv.sd.GetLogParameters.Reply", nullptr},
      {Make<sd::SetLogParameters>(), "qv.sd.SetLogParameters.Reply", nullptr},
      {Make<sd::GetConfigurationPropertyInfo>(), "qv.sd.GetConfigurationPropertyInfo.Reply",
       [](const std::string& payload, TestDevice&) {
         const auto reply = Parsed<sd::GetConfigurationPropertyInfo::Reply>(payload);
         ASSERT_EQ(reply.info().properties_size(), 1);
         EXPECT_EQ(reply.info().properties(0).common_property().name(), "Gain");
       }},
      {Make<sd::GetDeviceConfiguration>(), "qv.sd.GetDeviceConfiguration.Reply",
       [](const std::string& payload, TestDevice&) {
         const auto reply = Parsed<sd::GetDeviceConfiguration::Reply>(payload);
         ASSERT_EQ(reply.settings_size(), 1);
         EXPECT_EQ(reply.settings(0).name(), "Gain");
         // The current value set by Prepare, not the property's default of 1.
         EXPECT_EQ(reply.settings(0).value().float_(), 3.0f);
       }},
      {Make<sd::SetDeviceConfiguration>([](auto& m) { *m.add_settings() = Setting("Gain", testing::Str("4")); }),
       "qv.sd.SetDeviceConfiguration.Reply",
       [](const std::string&, TestDevice& d) {
         // The request carries the text "4", yet the state holds the float 4, so the value was
         // converted to the property's declared type on the way in.
         EXPECT_EQ(d.GetConfigurationState().GetValue("Gain").float_(), 4.0f);
       }},
      {Make<sd::ResetDeviceConfiguration>([](auto& m) { m.add_setting_names("Gain"); }),
       "qv.sd.ResetDeviceConfiguration.Reply",
       [](const std::string&, TestDevice& d) {
         EXPECT_EQ(d.GetConfigurationState().GetValue("Gain").float_(), 1.0f);
       }},
      {Make<sd::DeserializeDeviceConfiguration>([](auto& m) { m.set_manifest(kManifest); }),
       "qv.sd.DeserializeDeviceConfiguration.Reply",
       [](const std::string& payload, TestDevice&) {
         const auto reply = Parsed<sd::DeserializeDeviceConfiguration::Reply>(payload);
         EXPECT_EQ(reply.device_name(), "cam");
         EXPECT_EQ(reply.device_label(), "Camera");
         ASSERT_EQ(reply.settings_size(), 1);
         EXPECT_EQ(reply.settings(0).name(), "Gain");
       }},
      {Make<sd::SerializeDeviceConfiguration>([](auto& m) {
         m.set_device_name("cam");
         m.set_device_label("Camera");
       }),
       "qv.sd.SerializeDeviceConfiguration.Reply",
       [](const std::string& payload, TestDevice&) {
         EXPECT_THAT(Parsed<sd::SerializeDeviceConfiguration::Reply>(payload).manifest(), HasSubstr("\"cam\""));
       }},
      {Make<sd::DeserializeMultiDeviceConfiguration>([](auto& m) { m.set_manifest(kManifest); }),
       "qv.sd.DeserializeMultiDeviceConfiguration.Reply",
       [](const std::string& payload, TestDevice&) {
         // A manifest describing a single device is accepted by the multi device request too and
         // yields a list of one.
         EXPECT_EQ(Parsed<sd::DeserializeMultiDeviceConfiguration::Reply>(payload).devices_size(), 1);
       }},
      {Make<sd::SerializeMultiDeviceConfiguration>(), "qv.sd.SerializeMultiDeviceConfiguration.Reply",
       [](const std::string& payload, TestDevice&) {
         EXPECT_THAT(Parsed<sd::SerializeMultiDeviceConfiguration::Reply>(payload).manifest(),
                     HasSubstr("\"Manifests\""));
       }},
      {Make<sd::SetDeviceMaximumUpdateRate>([](auto& m) { m.set_update_hertz(30.0f); }),
       "qv.sd.SetDeviceMaximumUpdateRate.Reply",
       [](const std::string&, TestDevice& d) { EXPECT_EQ(d.GetUpdateHertz(), 30.0f); }},
      {Make<sd::GetDeviceMaximumUpdateRate>(), "qv.sd.GetDeviceMaximumUpdateRate.Reply",
       [](const std::string& payload, TestDevice&) {
         // The rate a new device starts with. The 30 set by the row before does not show here,
         // because each row gets its own device.
         EXPECT_EQ(Parsed<sd::GetDeviceMaximumUpdateRate::Reply>(payload).update_hertz(), 10.0f);
       }},
      {Make<sd::NotifyServerStopping>(), "qv.sd.NotifyServerStopping.Reply",
       [](const std::string&, TestDevice& d) {
         EXPECT_TRUE(d.IsServerStopping());
         EXPECT_TRUE(d.IsStopRequested());
       }},
      {Make<sd::RefreshDevice>(), "qv.sd.RefreshDevice.Reply",
       [](const std::string&, TestDevice& d) { EXPECT_FALSE(d.IsStopRequested()); }},
      {Make<sd::QuitDevice>(), "qv.sd.QuitDevice.Reply",
       [](const std::string&, TestDevice& d) { EXPECT_TRUE(d.IsStopRequested()); }},
      {Make<sd::QuitApplication>(), "qv.sd.QuitApplication.Reply",
       [](const std::string&, TestDevice& d) { EXPECT_TRUE(d.IsStopRequested()); }},
      {Make<sd::StartRecording>([](auto& m) {
         m.set_recording_path("/tmp/r");
         m.set_recorder_device_name("rec");
       }),
       "qv.sd.StartRecording.Reply",
       [](const std::string&, TestDevice& d) {
         // The device has no producers in this row, but the event is queued all the same.
         const auto queued = d.GetQueuedEvents();
         ASSERT_EQ(queued.size(), 1u);
         EXPECT_EQ(queued[0].typeName, "qv.sd.AddChannelsEvent");
       }},
      {Make<sd::StopRecording>([](auto& m) { m.set_recorder_device_name("rec"); }), "qv.sd.StopRecording.Reply",
       [](const std::string& payload, TestDevice&) {
         const auto reply = Parsed<sd::StopRecording::Reply>(payload);
         EXPECT_FALSE(reply.was_recording());
         EXPECT_EQ(reply.files_size(), 0);
       }},
      {Make<sd::StartPlayback>([](auto& m) { m.set_playback_device_name("player"); }),
       "qv.sd.StartPlayback.Reply", nullptr},
      {Make<sd::StopPlayback>([](auto& m) { m.set_playback_device_name("player"); }), "qv.sd.StopPlayback.Reply",
       [](const std::string& payload, TestDevice&) {
         // Compares raw bytes because a parsed reply would read false for an absent field as well.
         // 0x08 is the tag of field 1 as a varint and 0x00 its value. The explicit length 2 is
         // needed, as a plain C string would end at the zero byte.
         EXPECT_EQ(payload, std::string("\x08\x00", 2));  // was_playing = false, set
       }},
      {Make<sd::RequestStats>(), "qv.sd.RequestStats.Reply",
       [](const std::string& payload, TestDevice&) {
         EXPECT_TRUE(Parsed<sd::RequestStats::Reply>(payload).has_stats());
       }},
      {Make<sd::EnableAutomaticStatsCollection>([](auto& m) { m.set_enabled(true); }),
       "qv.sd.EnableAutomaticStatsCollection.Reply",
       [](const std::string&, TestDevice& d) { EXPECT_TRUE(d.IsAutomaticStatsEnabled()); }},
  };
  // Together with the lookup of each request type further down, the two counts tie the table to
  // the device: 22 different types, each registered, among 22 registered entries leave none
  // untested. A new standard request needs a new row and both counts raised.
  ASSERT_EQ(rows.size(), 22u);
  std::vector<std::string> registered;
  for (const auto& entry : device->GetCommandTypes()) registered.push_back(entry.first);
  EXPECT_EQ(registered.size(), 22u);

  for (const RequestRow& row : rows) {
    // Some rows ask the device to stop, and a stopping device refuses further requests, so sharing
    // one device would make later rows fail.
    NewDevice();
    const auto request = row.make();
    SCOPED_TRACE(request->GetTypeName());
    // Capturing starts before the exchange and at trace level, because the handler's trace line is
    // looked up at the end of the loop.
    LogCapture logs(LOG_LEVEL_TRACE);
    const std::optional<Frames> answer = Exchange(*request);
    ASSERT_TRUE(answer.has_value());
    // The later lookups rely on this count: the reply type is in frame 1 and the payload in frame
    // 2.
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ(answer->at(1), row.replyType) << Describe(*answer);
    if (row.check) row.check(answer->at(2), *device);
    EXPECT_FALSE(bench.Answer(10).has_value()) << "a second answer";
    EXPECT_EQ(device->GetCommandTypes().count(request->GetTypeName()), 1u);
    // The configuration handlers trace their own name.
    const std::string shortName = request->GetTypeName().substr(std::string("qv.sd.").size());
    const bool traced = shortName.find("Configuration") != std::string::npos;
    // Checked in both directions. SetDeviceConfiguration must log
    // "SparseDeviceCommandHandler::OnSetDeviceConfiguration", while RefreshDevice, whose name
    // lacks "Configuration", must not log its counterpart.
    EXPECT_EQ(logs.Has("SparseDeviceCommandHandler::On" + shortName), traced);
  }
}

TEST_F(StandardRequests, UpdateRatesBelowOneOrNotANumberAreStoredAsOne) {
  const float inf = std::numeric_limits<float>::infinity();
  // There is a lower bound but no upper one: 0.5, 0 and -3 are raised to 1, while 1001 and even
  // infinity are kept. NaN also becomes 1; it compares false with every number, so a plain "less
  // than 1" test would not catch it.
  const struct {
    float requested;
    float stored;
  } cases[] = {{0.5f, 1.0f}, {0.0f, 1.0f}, {-3.0f, 1.0f}, {std::nanf(""), 1.0f}, {30.0f, 30.0f},
               {1001.0f, 1001.0f}, {inf, inf}};
  // All cases share one device, so each pass overwrites the rate left by the pass before. The
  // value is read back through a second request, not from the device object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    LogCapture logs;
    sd::SetDeviceMaximumUpdateRate set;
    set.set_update_hertz(c.requested);
    Ask<sd::SetDeviceMaximumUpdateRate::Reply>(set);
    EXPECT_EQ(Ask<sd::GetDeviceMaximumUpdateRate::Reply>(sd::GetDeviceMaximumUpdateRate()).update_hertz(),
              c.stored);
    // Only NaN is reported. Raising a low rate such as 0.5 to 1 happens without a warning.
    EXPECT_EQ(logs.Warnings().size(), std::isnan(c.requested) ? 1u : 0u);
  }
}

TEST_F(StandardRequests, StatisticsComeCountersFirstInAscendingIdOrder) {
  const ProfileMarker markers[] = {QV_PROFILE_MARKER("Zeta"), QV_PROFILE_MARKER("Alpha"),
                                   QV_PROFILE_MARKER("Mid")};
  // Each marker is counted once so that it has an entry in the statistics to report.
  for (const ProfileMarker& marker : markers) device->GetStats().Increment(marker);
  device->GetStats().AddTimingSample(QV_PROFILE_MARKER("Timer"), 5);

  const auto reply = Ask<sd::RequestStats::Reply>(sd::RequestStats());
  std::vector<uint32_t> counterIds;
  std::vector<std::string> counterNames;
  for (const auto& counter : reply.stats().counters()) {
    counterIds.push_back(counter.id());
    counterNames.push_back(counter.name());
  }
  // Only the ids decide the order. The names are merely looked for, in any position, which leaves
  // room for other counters in the reply.
  EXPECT_TRUE(std::is_sorted(counterIds.begin(), counterIds.end()));
  for (const char* name : {"Zeta", "Alpha", "Mid"}) EXPECT_THAT(counterNames, ::testing::Contains(name));
  std::vector<uint32_t> timerIds;
  bool timerFound = false;
  for (const auto& timer : reply.stats().timers()) {
    timerIds.push_back(timer.id());
    timerFound = timerFound || timer.name() == "Timer";
  }
  EXPECT_TRUE(std::is_sorted(timerIds.begin(), timerIds.end()));
  EXPECT_TRUE(timerFound);
}

TEST_F(StandardRequests, AutomaticStatisticsFollowTheRequestAndAnAbsentFlagReadsFalse) {
  sd::EnableAutomaticStatsCollection enable;
  // Switched on first, so that the false seen after the empty request must have been written by
  // that request and is not just the starting state.
  enable.set_enabled(true);
  Ask<sd::EnableAutomaticStatsCollection::Reply>(enable);
  EXPECT_TRUE(device->IsAutomaticStatsEnabled());
  // No field at all: a well-formed request served with the default.
  const std::optional<Frames> answer = ExchangeRaw("qv.sd.EnableAutomaticStatsCollection", "");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->at(1), "qv.sd.EnableAutomaticStatsCollection.Reply");
  EXPECT_FALSE(device->IsAutomaticStatsEnabled());
}

// The producers are added out of name order, with one of the type that must be left out. The
// filter goes by channel type, not by name.
TEST_F(StandardRequests, StartRecordingQueuesTheProducersExceptSharedBufferChannels) {
  device->AddProducer("b.pose", "Head Pose");
  device->AddProducer("a.buffer", "Shared Buffer Data");
  device->AddProducer("a.timer", "Timestamp");
  sd::StartRecording request;
  request.set_recording_path("/tmp/rec");
  request.set_recorder_device_name("recorder");
  LogCapture logs(LOG_LEVEL_VERBOSE);
  Ask<sd::StartRecording::Reply>(request);
  EXPECT_TRUE(logs.Has("OnStartRecording begin"));
  EXPECT_TRUE(logs.Has("OnStartRecording end"));

  const auto queued = device->GetQueuedEvents();
  ASSERT_EQ(queued.size(), 1u);
  sd::AddChannelsEvent event;
  ASSERT_TRUE(event.ParseFromString(queued[0].bytes));
  std::vector<std::string> entries;
  for (const auto& channel : event.channels()) entries.push_back(channel.channel_name() + "=" + channel.channel_type());
  // Sorted by channel name: order of adding would put b.pose first, and so would sorting by type,
  // since "Head Pose" comes before "Timestamp".
  EXPECT_THAT(entries, ElementsAre("a.timer=Timestamp", "b.pose=Head Pose"));
}

TEST_F(StandardRequests, StartRecordingWithoutProducersQueuesAnEmptyEvent) {
  sd::StartRecording request;
  request.set_recording_path("/tmp/rec");
  request.set_recorder_device_name("recorder");
  Ask<sd::StartRecording::Reply>(request);
  const auto queued = device->GetQueuedEvents();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].typeName, "qv.sd.AddChannelsEvent");
  // An event without channels serializes to zero bytes, so only the type name identifies it. The
  // empty bytes also show that the recording path and the recorder's name are not passed on in the
  // event.
  EXPECT_TRUE(queued[0].bytes.empty());
}

// A derived handler changes a recording or playback default by overriding
// it, without registering the type again.
class RecordingHandler : public SparseDeviceCommandHandler {
 public:
  // Returns the result of SendReply as its own, so the request counts as handled only if the reply
  // went out.
  bool OnStopRecording(AMessage*) override {
    sd::StopRecording::Reply reply;
    reply.set_was_recording(true);
    reply.add_files("take1.bin");
    return SendReply(reply);
  }
};

TEST_F(StandardRequests, ADerivedHandlerOverridesARecordingDefault) {
  device->SetCommandHandler(0, std::make_unique<RecordingHandler>());
  // The fixture's constructor already ran the setup with the standard handler. Attaching again
  // repeats it with the derived handler in slot 0, and the reply below shows that the setup keeps
  // a handler it finds there.
  device->Attach(bench.Server(), "dev");
  sd::StopRecording request;
  request.set_recorder_device_name("rec");
  const auto reply = Ask<sd::StopRecording::Reply>(request);
  EXPECT_TRUE(reply.was_recording());
  EXPECT_THAT(reply.files(), ElementsAre("take1.bin"));
}

// Three notices are sent: the first is served normally, the second is refused by the dispatcher,
// and the third goes straight to the handler.
TEST_F(StandardRequests, TheVeksStopNoticeIsLoggedOnceAndStopsEveryTime) {
  LogCapture logs(LOG_LEVEL_INFO);
  Ask<sd::NotifyServerStopping::Reply>(sd::NotifyServerStopping());
  EXPECT_TRUE(device->IsServerStopping());
  EXPECT_TRUE(device->IsStopRequested());
  // The device is stopping now, so its dispatcher refuses further requests.
  const std::optional<Frames> refused = Exchange(sd::NotifyServerStopping());
  // Sent with Exchange and not Ask, because the expected answer is an error and Ask would fail the
  // test on any type but the reply's.
  ASSERT_TRUE(refused.has_value());
  EXPECT_THAT(ErrorText(*refused), HasSubstr("is shutting down, command type: qv.sd.NotifyServerStopping"));
  // A second notice handed to the handler itself is answered too, and
  // logged no more.
  bench.Send(sd::NotifyServerStopping());
  bool handled = false;
  // Calls handler 0 directly and so bypasses the dispatcher's check for a stopping device, which
  // would refuse this notice like the one before.
  ASSERT_TRUE(bench.Serve([&](AMessage* m) { return device->GetCommandHandler(0)->HandleCommand(m); }, &handled));
  EXPECT_TRUE(handled);
  sd::NotifyServerStopping::Reply reply;
  EXPECT_TRUE(bench.AnswerAs(reply));
  int stoppingLines = 0;
  // Counts over the whole test, so the single line has to come from the first notice and the
  // directly handled one must add none.
  for (const LogRecord& record : logs.Records()) {
    if (record.message.find("Vek stopping") != std::string::npos) ++stoppingLines;
  }
  EXPECT_EQ(stoppingLines, 1);
  EXPECT_TRUE(device->IsStopRequested());
}

// The fixture calls only ProcessMessages, never the device's update loop, so the stop stays a flag
// here. That lets the test see both the reply to the quit and how the device treats the next
// request.
TEST_F(StandardRequests, QuitRequestsAreAnsweredAndLeaveTheStopToTheDeviceLoop) {
  Ask<sd::QuitDevice::Reply>(sd::QuitDevice());
  EXPECT_TRUE(device->IsStopRequested());
  // Still there and answering: the request only set the flag. The next
  // request is refused because the device is stopping.
  const std::optional<Frames> next = Exchange(sd::GetDeviceMaximumUpdateRate());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ErrorText(*next),
            "unhandled request: sparse device 'dev'is shutting down, command type: qv.sd.GetDeviceMaximumUpdateRate");
}

}  // namespace
}  // namespace qv
