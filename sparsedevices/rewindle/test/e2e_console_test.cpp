// The program driven through its console (standard input), and its exit
// codes for the command-line cases that end before or without a Vek.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2efixture.h"
#include "osutils.h"
#include "zipbytes.h"

namespace qv {
namespace testing {
namespace {

using RewindleConsole = RewindleE2E;

// Each expected line appears in `text`, in this order.
void ExpectLinesInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: \"" << line << "\"\n" << text;
    at = found + line.size();
  }
}

TEST_F(RewindleConsole, ShowsAndDrivesThePlayback) {
  ArchiveSpec longSpec = StandardSpec();
  longSpec.durationMs = 3723004;  // 1:02:03:04, longer than the test
  const std::string archive = WriteArchive(dir_, "long", longSpec);
  ASSERT_FALSE(archive.empty());
  Launch({"-s", archive});

  for (const char* line : {"playback-status", "loaded-version", "supported-version", "load-playback",
                           "playback-status", "loaded-version", "recording-duration", "   start-playback now",
                           "playback-status", "Start-playback", "help "}) {
    ASSERT_TRUE(program_->Type(line));
  }
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStartedEvent", kPlaybackMs));
  ASSERT_TRUE(WaitUntil([&] { return TimerValues().size() >= 3; }, kPlaybackMs));
  ASSERT_TRUE(program_->Type("stop-playback"));
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs));
  for (const char* line : {"playback-timer", "stop-playback", "playback-path", "help", "unload-playback",
                           "playback-status", "quit"}) {
    ASSERT_TRUE(program_->Type(line));
  }
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running);
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  // Console output (raw records) goes to standard output, warnings and
  // errors to standard error.
  ExpectLinesInOrder(result.stdoutText,
                     {"Command playback-status", "Playback Status: Unloaded - Ready To Play", "Command loaded-version",
                      "No loaded archive", "Supported Archive Version: 2", "Command load-playback",
                      "Playback Status: Loaded - Ready To Play", "Loaded Archive Version: 2",
                      "Current Recording Duration: 1:02:03:04", "Command start-playback", "Playback Status: Playing",
                      "Command Start-playback", "Command help", "Current Playback Timer: 0:00:0",
                      GetAbsolutePath(archive), "Playback Commands:",
                      "recording-duration                    - prints the recording duration of the",
                      "Playback Status: Unloaded - Ready To Play"});
  ExpectLinesInOrder(result.stderrText, {"Failed to process input thread, invalid sparse device input command",
                                         "Failed to process input thread, invalid sparse device input command",
                                         "Attempting to stop playback with no active playback running"});
  EXPECT_FALSE(IsDirectory(dir_ + "/long"));
  EXPECT_EQ(SessionEvents(),
            (std::vector<std::string>{"qv.sd.PlaybackArchiveLoadedEvent", "qv.sd.PlaybackSessionStartedEvent",
                                      "qv.sd.PlaybackSessionStoppingEvent", "qv.sd.PlaybackSessionStoppedEvent",
                                      "qv.sd.PlaybackArchiveUnloadedEvent"}));
}

// A quit typed while a load-playback runs is read and answered at once:
// unzip, spinning on a bzip2 member cut short right after its stream
// header, is ended by the quit (not by its bound of processor time without
// writing), and the program exits 0 with the folder removed.
TEST_F(RewindleConsole, AQuitTypedDuringALoadAbandonsIt) {
  RawZipMember events{"events.bin", "BZh9", kHostUnix, 0, 12};
  const std::string archive = dir_ + "/cut.recording";
  ASSERT_TRUE(WriteTextFile(archive, RawZip({{"manifest.json", "{}"}, events})));
  Launch({"-s", archive});
  ASSERT_TRUE(program_->Type("load-playback"));
  // unzip has written the manifest and spins on the member after it.
  const std::string written = dir_ + "/cut/.rewindle-staging/manifest.json";
  ASSERT_TRUE(WaitUntil([&] { return ::access(written.c_str(), F_OK) == 0; }, kPlaybackMs));
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  ASSERT_NE(result.state, ProcessState::Running);
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  ExpectLinesInOrder(result.stderrText, {"Failed to unpack recording archive " + archive + ", the load was abandoned"});
  EXPECT_EQ(result.stderrText.find("processor time"), std::string::npos) << result.stderrText;
  EXPECT_FALSE(IsDirectory(dir_ + "/cut"));
}

TEST_F(RewindleConsole, VersionOneArchiveLoadsAndPlaysAtStartUpAndEndsWithItsRecords) {
  ArchiveSpec v1 = StandardSpec();
  v1.version1 = true;  // duration 0: the playback ends with its last record
  v1.recordingMap.clear();
  const std::string archive = WriteArchive(dir_, "old", v1);
  ASSERT_FALSE(archive.empty());
  Launch({"-s", dir_ + "/old", "-l", "-p"});  // the extension is added
  ASSERT_TRUE(WaitForSessionEvent("qv.sd.PlaybackSessionStoppedEvent", kPlaybackMs));
  // The session ends in the update after the last record's: that record can
  // reach the stand-in after the stopped event.
  ASSERT_TRUE(WaitForRecords(v1.records.size())) << "recorded events missing";
  ExpectPlayedInOrder(DataEvents(), v1);
  EXPECT_EQ(SessionEvents().front(), "qv.sd.PlaybackArchiveLoadedEvent");
  EXPECT_EQ(SessionEvents().size(), 4u) << "-l and -p load the archive once";
  ASSERT_TRUE(program_->Type("loaded-version"));
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  EXPECT_NE(result.stdoutText.find("Loaded Archive Version: 1"), std::string::npos) << result.stdoutText;
}

TEST_F(RewindleConsole, StartUpPlayOfABrokenArchiveLeavesTheProgramRunning) {
  ASSERT_TRUE(WriteTextFile(dir_ + "/broken.recording", "this is not a zip file"));
  Launch({"-s", dir_ + "/broken.recording", "-p"});
  ASSERT_TRUE(program_->Type("playback-status"));
  ASSERT_TRUE(program_->Type("quit"));
  const ProcessResult result = Finish();
  EXPECT_EQ(RewindleProcess::ExitCode(result), 0);
  ExpectLinesInOrder(result.stderrText, {"failed to play archive on start"});
  ExpectLinesInOrder(result.stdoutText, {"Playback Status: Unloaded - Ready To Play"});
  EXPECT_TRUE(SessionEvents().empty());
}

// Command-line outcomes that end without a Vek.
TEST(RewindleCommandLine, ExitCodesAndTheirLines) {
  const std::string dir = MakeTempDir("cli");
  const std::string manifest = dir + "/m.json";
  ASSERT_TRUE(WriteTextFile(manifest, R"({"ManifestType": "SparseDevice", "DeviceName": "Rewindle",
      "DeviceType": "Playback"})"));
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string present;
    std::string absent;
  } cases[] = {
      {{"-v"}, 255, "Rewindle Supported Archive Version: 2", ""},  // the installed default manifest
      {{"-m", manifest, "-v"}, 255, "Rewindle Supported Archive Version: 2", ""},
      {{"-m", dir + "/missing.json", "-v"}, 255, "", "Supported Archive Version"},
      {{"-h", "-v"}, 0, "ABOUT  : Recorder Device is the channel recorder sparse device for the VEK \n",
       "Supported Archive Version"},
      {{"--bogus"}, 255, "invalid command", ""},
      {{"-m", manifest}, 0, "Did not detect a running Vek.\nPlease (re-)start it first, e.g. with 'vekctl -s'.", ""},
  };
  for (const auto& c : cases) {
    RewindleProcess program(c.args, {});
    program.CloseInput();
    const ProcessResult result = program.WaitForExit(30000);
    const std::string output = result.stdoutText + result.stderrText;
    const std::string name = c.args.back();
    ASSERT_NE(result.state, ProcessState::Running) << name;
    EXPECT_EQ(RewindleProcess::ExitCode(result), c.exitCode) << name << "\n" << output;
    if (!c.present.empty()) {
      EXPECT_NE(output.find(c.present), std::string::npos) << name << "\n" << output;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(output.find(c.absent), std::string::npos) << name << "\n" << output;
    }
  }
}

}  // namespace
}  // namespace testing
}  // namespace qv
