/*
 * Drives QvlinkAccessor against a scripted fake of the command-line tool and checks the exact
 * commands it issues, the results it parses and the errors it logs. The fake is set up before any
 * accessor, so an accessor resolves its tool path to the fake's directory. A test then scripts
 * output or failures, calls the accessor and reads back the recorded commands. Port mappings that
 * succeed are remembered by the accessor until they are removed singly, by CleanupPorts or by its
 * destructor. The changed-format flag is static and outlives an accessor, so the tests that depend
 * on it reset it.
 */
#include "qvlinkaccessor.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fakeqvlink.h"
#include "logcapture.h"
#include "process.h"

namespace qv {
namespace {

using testing::FakeQvlink;
using testing::LogCapture;

TEST(QvlinkAccessorTest, CommandLinesSelectTheDeviceExceptForTheListing) {
  FakeQvlink tool;
  tool.SetDevices("List of devices attached\nS1\tdevice\n");
  QvlinkAccessor accessor("S1");
  ASSERT_TRUE(accessor.IsConfigured());
  EXPECT_EQ(accessor.GetToolPath(), tool.Dir() + "qvlink");
  EXPECT_EQ(accessor.BuildArguments({"x"}), (std::vector<std::string>{tool.Dir() + "qvlink", "-s", "S1", "x"}));
  // An empty serial drops the "-s" pair altogether instead of passing an empty argument.
  EXPECT_EQ(QvlinkAccessor("").BuildArguments({"x"}), (std::vector<std::string>{tool.Dir() + "qvlink", "x"}));

  std::vector<std::string> serials;
  ASSERT_TRUE(accessor.GetConnectedDevices(serials));
  ASSERT_TRUE(accessor.ForwardPort(5000, 6000));
  ASSERT_TRUE(accessor.ReversePort(5000, 6000));
  ASSERT_TRUE(accessor.UnforwardPort(5000, 6000));
  ASSERT_TRUE(accessor.UnreversePort(5000, 6000));
  // The reverse commands swap the ports: ReversePort(5000, 6000) becomes "tcp:6000 tcp:5000" and
  // its removal names tcp:6000. Forwards keep the caller's order and are removed by 5000.
  EXPECT_EQ(tool.Commands(), (std::vector<std::string>{
                                 "devices",
                                 "-s S1 forward --no-rebind tcp:5000 tcp:6000",
                                 "-s S1 reverse --no-rebind tcp:6000 tcp:5000",
                                 "-s S1 forward --remove tcp:5000",
                                 "-s S1 reverse --remove tcp:6000",
                             }));
  // Removing a mapping must also drop its record, or the destructor would try to remove it a
  // second time.
  EXPECT_TRUE(accessor.GetForwardedPorts().empty());
  EXPECT_TRUE(accessor.GetReversedPorts().empty());
}

TEST(QvlinkAccessorTest, ASerialIsOneArgumentWhateverItHolds) {
  FakeQvlink tool;
  QvlinkAccessor accessor("a b;$(touch x)");
  ASSERT_TRUE(accessor.ForwardPort(1, 2));
  ASSERT_EQ(tool.Calls().size(), 1u);
  // Calls() shows the argument boundaries as tabs, so the space and the shell characters are seen
  // to stay inside one argument. The space-separated text of Commands() could not show that.
  EXPECT_EQ(tool.Calls()[0], tool.Dir() + "qvlink\t-s\ta b;$(touch x)\tforward\t--no-rebind\ttcp:1\ttcp:2");
}

// One row for SelectDevice: what the tool lists and the environment holds, then the expected
// result, serial and error text.
struct SelectCase {
  const char* name;
  const char* devices;
  const char* serialEnv;  // null: QV_SERIAL unset
  bool listFails;
  bool ok;
  const char* serial;
  const char* error;
};

TEST(QvlinkAccessorTest, SelectDevice) {
  // A failed selection can still hand back a serial: with QV_SERIAL at S9 and only S1 listed, the
  // call returns false and yet serial is "S9".
  const SelectCase cases[] = {
      {"none", "List of devices attached\n\n", nullptr, false, false, "", "No Corvane devices connected."},
      {"one", "List of devices attached\nS1\tdevice\n", nullptr, false, true, "S1", ""},
      {"several", "List of devices attached\nS1\tdevice\nS2\tdevice\n", nullptr, false, false, "",
       "More than one Corvane device connected.  Specify one with QV_SERIAL=<...> or with --device <...>:\n"
       "\n\tS1\n\tS2"},
      {"env names one", "List\nS1\tdevice\nS2\tdevice\n", "S2", false, true, "S2", ""},
      {"env names none", "List\nS1\tdevice\n", "S9", false, false, "S9",
       "QV_SERIAL refers to 'S9' which is not currently connected"},
      {"listing fails", "", nullptr, true, false, "", "Failed to talk to qvlink."},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQvlink tool;
    tool.SetDevices(c.devices);
    if (c.listFails) tool.SetFailing({"devices"});
    // The variable belongs to the whole process, so each row sets or clears it explicitly.
    // Otherwise a value from the caller's environment would change the rows that expect none.
    if (c.serialEnv) {
      ::setenv("QV_SERIAL", c.serialEnv, 1);
    } else {
      ::unsetenv("QV_SERIAL");
    }
    LogCapture capture;
    // The stale values prove that both outputs are written in every row, for instance that a
    // success empties the error.
    std::string serial = "stale", error = "stale";
    // The accessor's own serial plays no part in the selection, which is why "ignored" turns up in
    // no expected result.
    EXPECT_EQ(QvlinkAccessor("ignored").SelectDevice(serial, error), c.ok);
    EXPECT_EQ(serial, c.serial);
    EXPECT_EQ(error, c.error);
    ::unsetenv("QV_SERIAL");
  }
}

TEST(QvlinkAccessorTest, ListingKeepsLinesWithATabInOrder) {
  FakeQvlink tool;
  // The serial is the text before the tab. The header and the blank line have no tab and are
  // dropped, while "B2\tdevice usb:1" still gives "B2".
  tool.SetDevices("List of devices attached\nA1\tdevice\n\nB2\tdevice usb:1\n");
  // The old entry must vanish: the list is replaced, not appended to.
  std::vector<std::string> serials{"old"};
  ASSERT_TRUE(QvlinkAccessor("").GetConnectedDevices(serials));
  EXPECT_EQ(serials, (std::vector<std::string>{"A1", "B2"}));
  tool.SetFailing({"devices"});
  LogCapture capture;
  EXPECT_FALSE(QvlinkAccessor("").GetConnectedDevices(serials));
  // The vector still held A1 and B2 from the first call, so a failed listing has to empty it.
  EXPECT_TRUE(serials.empty());
  EXPECT_NE(capture.FirstError().find("Error 1 detecting devices:"), std::string::npos);
}

TEST(QvlinkAccessorTest, DeviceState) {
  FakeQvlink tool;
  QvlinkAccessor accessor("S1");
  tool.SetState("device\n");
  EXPECT_TRUE(accessor.IsConnected());
  tool.SetState("offline\n");
  LogCapture capture;
  EXPECT_FALSE(accessor.IsConnected());
  // The tool's output is logged as it came, with its newline.
  EXPECT_EQ(capture.FirstError(), "Unexpected device state: offline\n");
  tool.SetFailing({"get-state"});
  EXPECT_FALSE(accessor.IsConnected());
  EXPECT_EQ(capture.Errors().size(), 1u);  // a failing run logs nothing of its own
}

// One row for GetPackageState: the listing fed in, then the expected return value and state.
struct PackageCase {
  const char* name;
  const char* ps;
  bool ok;
  uint32_t state;
};

TEST(QvlinkAccessorTest, PackageState) {
  const char* kEntry = R"({"package":"com.x","component":"/.Main","state":"%s"})";
  auto entry = [&](const char* state) {
    char buffer[128];
    // The longest entry, with "Running", takes 58 characters, so the buffer has room; snprintf
    // would silently cut one that did not fit.
    std::snprintf(buffer, sizeof buffer, kEntry, state);
    // Another package that is running comes first, so a lookup that just took the first entry
    // would fail the paused row.
    return std::string("[{\"package\":\"other\",\"component\":\"c\",\"state\":\"Running\"},") + buffer + "]";
  };
  // The table keeps raw pointers into these strings, so they have to be named variables that
  // outlive it.
  const std::string paused = entry("Paused"), lower = entry("paused"), running = entry("Running");
  // The return value tells whether the entry was found, not whether its state is known: "paused"
  // matches no state word because of its case, yet the call succeeds.
  const PackageCase cases[] = {
      {"paused", paused.c_str(), true, PACKAGE_STATE_PAUSED},
      {"running", running.c_str(), true, PACKAGE_STATE_RUNNING},
      {"word in lower case", lower.c_str(), true, PACKAGE_STATE_UNRECOGNIZED},
      {"no match", "[]", false, PACKAGE_STATE_UNRECOGNIZED},
      {"not json", "{oops", false, PACKAGE_STATE_UNRECOGNIZED},
  };
  FakeQvlink tool;
  QvlinkAccessor accessor("S1");
  for (const PackageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Once the flag is set, a missing package counts as running, which would turn the "no match"
    // row around.
    QvlinkAccessor::ResetFormatChangedForTesting();
    tool.SetPs(c.ps);
    uint32_t state = 99;
    EXPECT_EQ(accessor.GetPackageState(&state, "com.x", "/.Main"), c.ok);
    EXPECT_EQ(state, c.state);
  }
  tool.SetFailing({"ps -j"});
  uint32_t state = 99;
  EXPECT_FALSE(accessor.GetPackageState(&state, "com.x", "/.Main"));
  EXPECT_EQ(state, PACKAGE_STATE_UNRECOGNIZED);
}

TEST(QvlinkAccessorTest, AChangedFormatIsReportedOnceAndThePackageAssumedRunning) {
  FakeQvlink tool;
  QvlinkAccessor::ResetFormatChangedForTesting();
  QvlinkAccessor accessor("");
  // This parses as JSON but is an object, not a list of entries, and so counts as a changed
  // format. Text that does not parse, such as "{oops", just fails the call.
  tool.SetPs("{}");
  LogCapture capture;
  for (int i = 0; i < 2; ++i) {
    uint32_t state = 0;
    EXPECT_TRUE(accessor.GetPackageState(&state, "com.x", "c"));
    EXPECT_EQ(state, PACKAGE_STATE_RUNNING);
  }
  // Two calls give one error but two warnings: the error is tied to the static flag, the warning
  // to each call.
  EXPECT_EQ(capture.Errors(), std::vector<std::string>{"format of 'qvlink ps -j' changed!"});
  EXPECT_EQ(capture.Warnings().size(), 2u);
  // Once the format was seen to change, a missing package is assumed running too.
  tool.SetPs("[]");
  uint32_t state = 0;
  // In PackageState the same "[]" returns false, because there the flag is clear.
  EXPECT_TRUE(accessor.GetPackageState(&state, "com.x", "c"));
  EXPECT_EQ(state, PACKAGE_STATE_RUNNING);
  // Leaves the flag clear for tests that run later in the same process.
  QvlinkAccessor::ResetFormatChangedForTesting();
}

TEST(QvlinkAccessorTest, FailedPortCommandsRecordNothing) {
  FakeQvlink tool;
  // The second pattern has its ports swapped because ReversePort(3, 4) issues "tcp:4 tcp:3"; the
  // logged message keeps the caller's order, "3 to 4".
  tool.SetFailing({"forward --no-rebind tcp:1 tcp:2", "reverse --no-rebind tcp:4 tcp:3"});
  QvlinkAccessor accessor("");
  LogCapture capture;
  EXPECT_FALSE(accessor.ForwardPort(1, 2));
  EXPECT_FALSE(accessor.ReversePort(3, 4));
  EXPECT_TRUE(accessor.GetForwardedPorts().empty());
  EXPECT_TRUE(accessor.GetReversedPorts().empty());
  EXPECT_EQ(capture.Errors(),
            (std::vector<std::string>{"Error 1 forwarding port 1 to 2:\n\nscripted failure: forward --no-rebind "
                                      "tcp:1 tcp:2\n\n",
                                      "Error 1 reversing port 3 to 4:\n\nscripted failure: reverse --no-rebind "
                                      "tcp:4 tcp:3\n\n"}));
}

TEST(QvlinkAccessorTest, CleanupRemovesForwardsThenReverses) {
  struct Case {
    bool stop;
    bool failForward;
    bool result;
    size_t reverseRemovals;
  };
  // In the second row the removal of 11 fails, 12 is still tried, and then stop keeps both
  // reverses from being tried. In the third row the reverses are removed all the same, but the
  // result is still false.
  for (const Case c : {Case{true, false, true, 2}, Case{true, true, false, 0}, Case{false, true, false, 2}}) {
    SCOPED_TRACE(::testing::Message() << "stop " << c.stop << " failForward " << c.failForward);
    FakeQvlink tool;
    if (c.failForward) tool.SetFailing({"forward --remove tcp:11"});
    QvlinkAccessor accessor("");
    ASSERT_TRUE(accessor.ForwardPort(11, 21));
    ASSERT_TRUE(accessor.ForwardPort(12, 22));
    ASSERT_TRUE(accessor.ReversePort(13, 23));
    ASSERT_TRUE(accessor.ReversePort(14, 24));
    // Forgets the four setup commands, leaving just the removals to count.
    tool.ClearCalls();
    LogCapture capture;
    EXPECT_EQ(accessor.CleanupPorts(c.stop), c.result);
    // Both records end up empty even where a removal failed or was skipped.
    EXPECT_TRUE(accessor.GetForwardedPorts().empty());
    EXPECT_TRUE(accessor.GetReversedPorts().empty());
    size_t forwards = 0, reverses = 0;
    for (const std::string& command : tool.Commands()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (command.rfind("forward --remove", 0) == 0) ++forwards;
      if (command.rfind("reverse --remove", 0) == 0) ++reverses;
    }
    EXPECT_EQ(forwards, 2u);
    EXPECT_EQ(reverses, c.reverseRemovals);
    if (c.failForward) {
      EXPECT_EQ(capture.FirstError().rfind("Error 1 removing forwarded port 11:", 0), 0u);
    }
  }
}

TEST(QvlinkAccessorTest, DestructionRemovesWhatTheAccessorMade) {
  FakeQvlink tool;
  {
    // The inner block ends the accessor's life while the fake is still there to record the
    // removals.
    QvlinkAccessor accessor("S");
    ASSERT_TRUE(accessor.ForwardPort(31, 41));
    ASSERT_TRUE(accessor.ReversePort(32, 42));
    tool.ClearCalls();
  }
  EXPECT_EQ(tool.Commands(), (std::vector<std::string>{"-s S forward --remove tcp:31", "-s S reverse --remove tcp:42"}));
}

TEST(QvlinkAccessorTest, DestructionRemovesEveryReverseAfterAFailedForwardRemoval) {
  FakeQvlink tool;
  // Reverses are removed by their second port, so 63 belongs to the mapping made from 53.
  tool.SetFailing({"forward --remove tcp:51", "reverse --remove tcp:63"});
  // Declared outside the inner block so that it still captures what the destructor logs.
  LogCapture capture;
  {
    QvlinkAccessor accessor("");
    for (uint32_t port : {51u, 52u}) ASSERT_TRUE(accessor.ForwardPort(port, port + 10));
    for (uint32_t port : {53u, 54u, 55u}) ASSERT_TRUE(accessor.ReversePort(port, port + 10));
    tool.ClearCalls();
  }
  std::vector<std::string> commands = tool.Commands();
  // The sorts below split the list after two entries, so the size has to be certain first.
  ASSERT_EQ(commands.size(), 5u);
  // The forwards go first (in any order among themselves), then the reverses.
  std::sort(commands.begin(), commands.begin() + 2);
  // Each part is sorted on its own: sorting the whole list would hide a reverse that ran before a
  // forward.
  std::sort(commands.begin() + 2, commands.end());
  EXPECT_EQ(commands, (std::vector<std::string>{"forward --remove tcp:51", "forward --remove tcp:52",
                                                "reverse --remove tcp:63", "reverse --remove tcp:64",
                                                "reverse --remove tcp:65"}));
  std::vector<std::string> errors = capture.Errors();
  std::sort(errors.begin(), errors.end());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Error 1 removing forwarded port 51:", 0), 0u);
  EXPECT_EQ(errors[1].rfind("Error 1 removing reversed port mapping to 63:", 0), 0u);
}

TEST(QvlinkAccessorTest, AMissingToolIsReportedAndItsRunsFail) {
  FakeQvlink tool(false);
  LogCapture capture(LOG_LEVEL_FATAL);  // raw records are written whatever the verbosity
  QvlinkAccessor accessor("");
  // Without a located tool the path falls back to the bare name, and the accessor can still be
  // called.
  EXPECT_EQ(accessor.GetToolPath(), "qvlink");
  EXPECT_FALSE(accessor.IsConfigured());
  EXPECT_TRUE(capture.Has("Failed to locate 'qvlink': please run 'envsetup'"));
  EXPECT_FALSE(accessor.ForwardPort(1, 2));
  bool sawRunFailure = false;
  for (const std::string& message : capture.Errors()) {
    if (message.rfind("Failed to run qvlink: ", 0) == 0) sawRunFailure = true;
  }
  EXPECT_TRUE(sawRunFailure);
  std::vector<std::string> serials;
  // ForwardPort turns a tool that cannot be started into false, but the listing throws. A tool
  // that runs and fails makes the listing return false instead.
  EXPECT_THROW(accessor.GetConnectedDevices(serials), ProcessException);
}

}  // namespace
}  // namespace qv
