/*
 * Exercises ChannelFactory and its process-wide Registrar: registration of the channel types,
 * creation of producers and observers, refusals, descriptor ownership and decoding of received
 * messages. Channels are made from a descriptor, found by name or passed in, and a creator looked
 * up by its channel type. The fixture supplies the context and pipes, and log captures show which
 * path the factory took. Because the registrar keeps its contents until the process ends, the
 * tests that need it empty run their bodies in a child process and report through the exit code.
 */
#include "channelfactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channelfixture.h"
#include "channeltypelist.h"
#include "channeltypetable.h"
#include "logcount.h"
#include "sharedmemoryaccessor_fixture.h"

namespace qv {
namespace {

using testing::LogCapture;

// The channel types in the order in which the first factory registers them.
const std::vector<std::string> kRegistrationOrder = {
    "Integer",           "Timestamp",           "Vec3",
    "Quat",              "Transform",           "Indexed Transform",
    "Audio Buffer Data", "Audio Output Status", "Shared Buffer Data",
    "Head Tracking State", "Graphics Contract", "Eye Tracking State",
    "Hand Tracking Keypoint Data", "Hand Tracking Data", "Input Controller",
    "Lifecycle Event",   "Feature",             "Image Target Result",
    "Raycast Results",   "Mesh",                "Mesh Info",
    "Planes",            "Pcf",                 "Controller System State",
    "Keyboard Data"};

class ChannelFactoryTest : public testing::SharedMemoryTest {
 protected:
  // A false flag hands the factory a null pipe, which is how the refusal tests get a factory that
  // can make only producers or only observers.
  std::unique_ptr<ChannelFactory> Factory(bool withSender = true, bool withListener = true) {
    return std::make_unique<ChannelFactory>(context_.get(), withSender ? Sender() : nullptr,
                                            withListener ? Listener() : nullptr);
  }
};

// The registrations happen once per process, so the 25 log lines appear only if no earlier test in
// this process has built a factory; keep this test ahead of the others.
TEST_F(ChannelFactoryTest, FirstFactoryRegistersTheTwentyFiveTypesOnce) {
  LogCapture logs(LOG_LEVEL_VERBOSE);
  auto first = Factory();
  ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::Instance();
  EXPECT_EQ(registrar.GetRegisteredNames(), kRegistrationOrder);
  EXPECT_EQ(registrar.CountChannelCreators(), 25u);
  EXPECT_EQ(registrar.GetRegistrations().size(), 25u);
  EXPECT_EQ(testing::CountLogs(logs, "ChannelFactory Registrar received registration for ", LOG_LEVEL_VERBOSE), 25);
  EXPECT_EQ(testing::CountLogs(logs, "ChannelFactory Registrar received registration for Shared Buffer Data"), 1);

  // The names are exactly those of the channel type table.
  std::set<std::string> table;
  for (const ChannelTypeBinding& binding : ChannelTypeBindings()) table.insert(binding.name);
  // kRegistrationOrder was compared in order above; here both sides are sets, since the table may
  // list its names in another order.
  EXPECT_EQ(std::set<std::string>(kRegistrationOrder.begin(), kRegistrationOrder.end()), table);

  LogCapture later(LOG_LEVEL_VERBOSE);
  auto second = Factory();
  // A second registration would grow this list to 50, because it keeps duplicates, whereas the
  // creator count would stay at 25.
  EXPECT_EQ(registrar.GetRegistrations().size(), 25u);
  EXPECT_EQ(testing::CountLogs(later, "ChannelFactory Registrar received registration"), 0);
}

TEST_F(ChannelFactoryTest, CreatesProducersAndObserversOfEveryRegisteredType) {
  auto factory = Factory();
  int types = 0;
  ForEachChannelEventType([&](auto tag) {
    using T = typename decltype(tag)::type;
    using D = ChannelDataHolder<T>;
    const std::string type = D::TypeName();
    SCOPED_TRACE(type);
    // The descriptor stays with the factory; the returned pointer is used below to show that
    // channels refer to this very object and not to a copy.
    ChannelDescriptor* descriptor = factory->CreateChannelDescriptor("channel " + type, type, "device");

    std::unique_ptr<Channel> producer = factory->CreateChannel("channel " + type, ch::CHANNEL_ROLE_PRODUCER);
    auto* typedProducer = dynamic_cast<typename ChannelClasses<T, D>::Producer*>(producer.get());
    // A failed assertion leaves only this call of the lambda, before types is raised, so the total
    // below fails too and the remaining types are still checked.
    ASSERT_NE(typedProducer, nullptr);
    EXPECT_EQ(typedProducer->GetDescriptor(), descriptor);
    EXPECT_EQ(typedProducer->GetRole(), ch::CHANNEL_ROLE_PRODUCER);
    EXPECT_EQ(typedProducer->GetSenderPipe(), Sender());
    EXPECT_EQ(typedProducer->GetContext(), context_.get());

    std::unique_ptr<Channel> observer = factory->CreateChannel(descriptor, ch::CHANNEL_ROLE_OBSERVER);
    auto* typedObserver = dynamic_cast<typename ChannelClasses<T, D>::Observer*>(observer.get());
    ASSERT_NE(typedObserver, nullptr);
    EXPECT_EQ(typedObserver->GetDescriptor(), descriptor);
    EXPECT_EQ(typedObserver->GetListenerPipe(), Listener());
    EXPECT_TRUE(typedObserver->AcceptsType(T::default_instance().GetTypeName()));

    const bool sharedBuffer = std::is_same<T, ch::SharedBufferChannelDataUpdatedEvent>::value;
    // Compared with a flag instead of just expected, so the 24 other types must not come out as
    // shared buffer channels.
    EXPECT_EQ(dynamic_cast<SharedBufferChannelProducer*>(producer.get()) != nullptr, sharedBuffer);
    EXPECT_EQ(dynamic_cast<SharedBufferChannelObserver*>(observer.get()) != nullptr, sharedBuffer);
    ++types;
  });
  EXPECT_EQ(types, 25);
}

TEST_F(ChannelFactoryTest, RefusalsSayWhy) {
  auto full = Factory();
  auto senderOnly = Factory(true, false);
  auto listenerOnly = Factory(false, true);
  ChannelDescriptor* vec3 = full->CreateChannelDescriptor("Head", "Vec3", "");
  ChannelDescriptor* unregistered = full->CreateChannelDescriptor("Odd", "No Such Type", "");
  ChannelDescriptor* undefined = full->CreateChannelDescriptor("Blank", "undefined", "");

  // The unknown name case passes "Vec3", which is a channel type; lookup goes by channel name, and
  // the Vec3 channel is called "Head". The observer without listener has an unregistered type as
  // well, yet only the pipe warning is expected, so the pipe is checked before the type.
  const struct {
    const char* label;
    ChannelFactory* factory;
    // The descriptors come from the full factory even where another factory is asked;
    // CreateChannel does not require that it holds the one it is given.
    ChannelDescriptor* descriptor;
    const char* name;  // by name when set
    // Kept as int so that the table can hold 2, which is no valid role; 0 is the producer and 1
    // the observer.
    int role;
    std::vector<std::pair<int, std::string>> logs;
  } cases[] = {
      {"unknown name", full.get(), nullptr, "Vec3", 0,
       {{LOG_LEVEL_ERROR, "Failed to create channel for Vec3 - undefined channel descriptor"}}},
      {"unregistered type", full.get(), unregistered, nullptr, 0,
       {{LOG_LEVEL_ERROR, "Failed to create channel - Odd"}}},
      {"undefined type", full.get(), undefined, nullptr, 1, {{LOG_LEVEL_ERROR, "Failed to create channel - Blank"}}},
      {"observer without listener", senderOnly.get(), unregistered, nullptr, 1,
       {{LOG_LEVEL_WARNING,
         "Warning: ChannelFactory not configured for Observer production - no listenerPipe available"}}},
      {"producer without sender", listenerOnly.get(), vec3, nullptr, 0,
       {{LOG_LEVEL_WARNING, "Warning: ChannelFactory not configured for Producer production - no senderPipe available"}}},
      {"no such role", full.get(), vec3, nullptr, 2,
       {{LOG_LEVEL_ERROR, "Failed to create channel for Head - invalid channel role"},
        {LOG_LEVEL_ERROR, "Failed to create channel - Head"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    const auto role = static_cast<ch::ChannelRole>(c.role);
    std::unique_ptr<Channel> channel =
        c.name != nullptr ? c.factory->CreateChannel(c.name, role) : c.factory->CreateChannel(c.descriptor, role);
    EXPECT_EQ(channel, nullptr);
    std::vector<std::pair<int, std::string>> got;
    for (const LogRecord& record : logs.Records()) got.emplace_back(record.level, record.message);
    // Whole lists are compared, so a missing, extra or reordered record fails; the invalid role
    // expects two records, first the specific reason and then the general failure.
    EXPECT_EQ(got, c.logs);
  }
  // The other role still works where its pipe is there.
  EXPECT_NE(senderOnly->CreateChannel(vec3, ch::CHANNEL_ROLE_PRODUCER), nullptr);
}

TEST_F(ChannelFactoryTest, KeepsTheFirstDescriptorOfEachName) {
  auto factory = Factory();
  // Started after the factory is built, so registration messages cannot spoil the check for
  // silence on an empty list.
  LogCapture logs(LOG_LEVEL_VERBOSE);
  std::vector<ChannelDescriptor*> none;
  factory->AddChannelDescriptors(none);
  EXPECT_TRUE(testing::AllMessages(logs).empty());

  auto* first = new ChannelDescriptor("Clock", "Clock", "Timestamp", "Rewindle", false, true);
  auto* duplicate = new ChannelDescriptor("Clock", "Other clock", "Integer", "Other", true, false);
  auto* head = new ChannelDescriptor("Head", "Head", "Transform", "Tracker", false, true);
  // Order decides: first and duplicate share the name "Clock", and the earlier one in the vector
  // wins, with its type Timestamp instead of Integer.
  std::vector<ChannelDescriptor*> offered{first, duplicate, head};
  factory->AddChannelDescriptors(offered);  // the duplicate is deleted (ASan watches)
  EXPECT_TRUE(offered.empty());
  EXPECT_EQ(factory->FindChannelDescriptor("Clock"), first);
  EXPECT_EQ(factory->FindChannelDescriptor("Clock")->channelType, "Timestamp");
  EXPECT_EQ(factory->FindChannelDescriptor("Head"), head);
  EXPECT_EQ(testing::CountLogs(logs, "Adding channel descriptor for channel Clock to the ChannelFactory"), 1);
  EXPECT_EQ(testing::CountLogs(logs, "Adding channel descriptor for channel Head to the ChannelFactory"), 1);
  EXPECT_EQ(testing::CountLogs(logs, "Attempting to add channel descriptor for channel Clock which already exists - "
                                     "ignoring this descriptor"),
            1);

  // The very object it holds is kept alive, not deleted.
  std::vector<ChannelDescriptor*> again{first};
  factory->AddChannelDescriptors(again);
  // Reading the label through the pointer would touch freed memory if the repeated offer had
  // deleted the descriptor.
  EXPECT_EQ(factory->FindChannelDescriptor("Clock")->label, "Clock");

  std::vector<std::unique_ptr<ChannelDescriptor>> owned;
  owned.push_back(testing::Descriptor("Gaze", "Eye Tracking State"));
  owned.push_back(testing::Descriptor("Head", "Vec3"));
  factory->AddChannelDescriptors(owned);
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(factory->FindChannelDescriptor("Gaze")->channelType, "Eye Tracking State");
  EXPECT_EQ(factory->FindChannelDescriptor("Head"), head);

  // Made on demand: placeholders for what is not given; an existing one
  // comes back unchanged.
  ChannelDescriptor* made = factory->CreateChannelDescriptor("Timer", "Timestamp", "");
  EXPECT_EQ(made->label, "undefined");
  // An empty producer counts as given and stays empty, unlike the label, which has no parameter
  // and becomes "undefined".
  EXPECT_EQ(made->defaultProducer, "");
  EXPECT_FALSE(made->resizable);
  EXPECT_TRUE(made->userVisible);
  EXPECT_EQ(factory->CreateChannelDescriptor("Timer", "Integer", "x"), made);
  EXPECT_EQ(made->channelType, "Timestamp");
  // Clock, Head, Gaze and Timer remain; the rejected duplicates are not counted.
  EXPECT_EQ(factory->GetChannelDescriptors().size(), 4u);
}

TEST_F(ChannelFactoryTest, ChannelsOutliveTheirFactory) {
  auto factory = Factory();
  factory->CreateChannelDescriptor("Frames", "Shared Buffer Data", "Camera")->resizable = true;
  factory->CreateChannelDescriptor("Clock", "Timestamp", "Rewindle");
  std::vector<std::unique_ptr<Channel>> channels;
  channels.push_back(factory->CreateChannel("Frames", ch::CHANNEL_ROLE_PRODUCER));
  channels.push_back(factory->CreateChannel("Frames", ch::CHANNEL_ROLE_OBSERVER));
  channels.push_back(factory->CreateChannel("Clock", ch::CHANNEL_ROLE_PRODUCER));
  channels.push_back(factory->CreateChannel("Clock", ch::CHANNEL_ROLE_OBSERVER));
  for (const auto& channel : channels) ASSERT_NE(channel, nullptr);

  auto& sharedProducer = dynamic_cast<SharedBufferChannelProducer&>(*channels[0]);
  auto& sharedObserver = dynamic_cast<SharedBufferChannelObserver&>(*channels[1]);
  for (SharedMemoryAccessor* accessor : {&sharedProducer.GetAccessor(), &sharedObserver.GetAccessor()}) {
    EXPECT_EQ(accessor->GetServerMemoryId(), "Frames");
    EXPECT_TRUE(accessor->IsResizable());
    ASSERT_NE(accessor->GetRequestReplyPipe(), nullptr);
    EXPECT_EQ(accessor->GetRequestReplyPipe()->localIdentity, "Frames0");
    EXPECT_EQ(accessor->GetRequestReplyPipe()->GetAddress(), standIn_->Address());
    EXPECT_NE(accessor->GetEventSender(), nullptr);
  }
  // Both channels of one name share the one request pipe.
  EXPECT_EQ(sharedProducer.GetAccessor().GetRequestReplyPipe(), sharedObserver.GetAccessor().GetRequestReplyPipe());
  // Building them asked the Vek nothing.
  EXPECT_TRUE(standIn_->Log().RequestTypes().empty());

  // The framework deletes the factory, and with it every descriptor, before
  // the channels: their destructors must not touch them (ASan watches).
  factory.reset();
  channels.clear();
  // The second check of the request log covers the destructors: closing the channels must send no
  // request either.
  EXPECT_TRUE(standIn_->Log().RequestTypes().empty());
}

TEST_F(ChannelFactoryTest, DecodesReceivedMessagesOfAnyRegisteredType) {
  auto factory = Factory();
  ch::Vec3ChannelDataEvent vec3;
  vec3.set_x(1);
  vec3.set_y(2);
  vec3.set_z(3);
  auto event = testing::ChannelEventOf(vec3, "Head");
  // The data creator is chosen by the message type name in the envelope, not by the channel name
  // "Head".
  std::unique_ptr<IData> data = factory->CreateDataFromMessage(event.get());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->GetChannelTypeName(), "Vec3");
  EXPECT_EQ(data->CreateMessage()->SerializeAsString(), vec3.SerializeAsString());

  ch::SharedBufferChannelDataUpdatedEvent update;
  update.set_server_memory_id("Frames");
  // value_6 is required in the descriptor; without it the event would be incomplete and would not
  // parse.
  update.mutable_descriptor()->set_value_6(1);
  update.set_generation(4);
  update.set_update_offset(0);
  update.set_update_size(16);
  auto updateEvent = testing::ChannelEventOf(update, "Frames");
  data = factory->CreateDataFromMessage(updateEvent.get());
  ASSERT_NE(dynamic_cast<SharedBufferDataChannelData*>(data.get()), nullptr);
  EXPECT_EQ(data->CreateMessage()->SerializeAsString(), update.SerializeAsString());

  // Captured from the TRACE level up, so the empty list below means that refusals are silent even
  // in detailed logging.
  LogCapture logs(LOG_LEVEL_TRACE);
  ch::HelloDataEvent hello;
  hello.set_call_sign("hi");
  auto helloEvent = testing::ChannelEventOf(hello, "Head");
  const std::string bytes = vec3.SerializeAsString();
  // Cutting the last byte breaks off the final field, so the parse fails although the type is
  // registered.
  auto truncated =
      testing::MakeChannelEvent("qv.ch.Vec3ChannelDataEvent", "Head", 0, bytes.substr(0, bytes.size() - 1));
  EXPECT_EQ(factory->CreateDataFromMessage(helloEvent.get()), nullptr);
  EXPECT_EQ(factory->CreateDataFromMessage(truncated.get()), nullptr);
  EXPECT_EQ(factory->CreateDataFromMessage(nullptr), nullptr);
  EXPECT_TRUE(testing::AllMessages(logs).empty());
}

// The registrar lives as long as the process. Tests that need it empty run
// in a fresh process of their own (the threadsafe death-test style starts
// the test binary anew for the statement).
class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each exits with 0 when the registrar behaved; run in a fresh process.
[[noreturn]] void RegisterBeforeTheFirstFactory() {
  ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::Instance();
  // Receives the number of the creator that ran, so 2 at the end proves that the second
  // registration replaced the first.
  int used = 0;
  auto creator = [&used](int which) {
    return [&used, which](ChannelFactory*, ChannelDescriptor*, ch::ChannelRole) {
      used = which;
      return std::unique_ptr<Channel>();
    };
  };
  auto noData = [](AMessageContext*, AChannelMessage*) { return std::unique_ptr<IData>(); };
  registrar.Register(creator(1), noData, "Mine");
  registrar.Register(creator(2), noData, "Mine");  // replaces the creator, adds a data creator
  // Null pipes are enough here: building a factory is what would add the 25 types if the registrar
  // were empty.
  ChannelFactory factory(nullptr, nullptr, nullptr);
  registrar.GetChannelCreator("Mine")(nullptr, nullptr, ch::CHANNEL_ROLE_PRODUCER);
  // The two records under one name count as one creator but two registrations, and "Vec3" has no
  // creator because the built-in types were held back.
  const bool ok = registrar.CountChannelCreators() == 1 && registrar.GetRegistrations().size() == 2 &&
                  registrar.GetRegisteredNames() == std::vector<std::string>{"Mine", "Mine"} &&
                  !registrar.GetChannelCreator("Vec3") && used == 2;
  std::exit(ok ? 0 : 1);
}

[[noreturn]] void MakeFirstFactoriesAtOnce() {
  std::vector<std::thread> threads;
  // The eight threads compete to be first. If each registered the types, the list would hold 200
  // entries; one must do it while the others find it done.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { ChannelFactory factory(nullptr, nullptr, nullptr); });
  for (std::thread& thread : threads) thread.join();
  const ChannelFactory::Registrar& registrar = ChannelFactory::Registrar::Instance();
  std::exit(registrar.GetRegistrations().size() == 25 && registrar.CountChannelCreators() == 25 ? 0 : 1);
}

TEST_F(RegistrarTest, ARegistrationBeforeTheFirstFactorySuppressesTheTwentyFive) {
  EXPECT_EXIT(RegisterBeforeTheFirstFactory(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RegistrarTest, FactoriesMadeAtOnceRegisterTheTypesOnce) {
  EXPECT_EXIT(MakeFirstFactoriesAtOnce(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
