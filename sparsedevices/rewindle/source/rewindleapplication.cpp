#include "rewindleapplication.h"

#include <cstdio>
#include <utility>

#include "logalways.h"
#include "logger.h"
#include "osutils.h"
#include "playbackcommandhandler.h"
#include "playbackconsolecommands.h"
#include "recordingarchiveupgrader.h"
#include "stringutils.h"

namespace qv {

const char* const RewindleApplication::kDefaultManifestName = "RewindleManifest.json";

namespace {

// The console command that is not waited for, and its task's priority:
// ahead of the tasks queued in the same cycle (smaller runs first).
const char* const kLoadCommand = "load-playback";
constexpr int32_t kLoadCommandPriority = -1;

}  // namespace

RewindleApplication::RewindleApplication(std::shared_ptr<TimeSource> timeSource,
                                         std::shared_ptr<TimeSource> terminatorTimeSource)
    : SparseDeviceApplication(timeSource, std::move(terminatorTimeSource)), mule_(std::move(timeSource)) {
  cliProcessor_.Reset();
  QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Rewindle");
}

RewindleApplication::~RewindleApplication() {
  // Runs once: stops the device host while it still exists.
  Shutdown();
}

bool RewindleApplication::ProcessParams(int argc, char** argv) {
  if (!SparseDeviceApplication::ProcessParams(argc, argv)) return false;
  if (!cliProcessor_.ProcessParams(argc, argv)) return false;
  const CLIProcessor::Params& params = cliProcessor_.params;
  const SparseDeviceParams base = params;
  if (!HandleParams(base, GetDataDirectory() + kDefaultManifestName)) return false;
  if (params.printVersion) {
    RecordingArchiveUpgrader upgrader;
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Rewindle Supported Archive Version: %u", upgrader.GetLatestVersion());
    return false;
  }
  if (!params.recordingPath.empty()) {
    GetManifestProcessor().GetData().configurationState.SetValue(Rewindle::kRecordingPathSetting,
                                                                 params.recordingPath);
  }
  return true;
}

bool RewindleApplication::StartDevices() {
  return StartMuleDevice(mule_, GetManifestProcessor().GetData(), this, new PlaybackCommandHandler());
}

bool RewindleApplication::OnStarted(std::shared_ptr<SparseDevice> device) {
  bool result = SparseDeviceApplication::OnStarted(device);
  const bool ours = device != nullptr && device == ToSparseDevice(mule_.GetTypedDevice().lock());
  device.reset();  // never hold the device while waiting for its thread
  // A quit during the device's start-up (a signal while it waited for the
  // Vek) leaves the archive alone: nothing to unpack only to remove again.
  if (!ours || IsQuitRequested()) return result;
  const CLIProcessor::Params& params = cliProcessor_.params;
  // The calls wait for the device thread, which may be inside a request to
  // the Vek: a quit that came meanwhile is looked at again there, so no
  // load begins after it.
  const auto unlessQuitting = [this](bool (Rewindle::*call)()) {
    return mule_.RunOnDeviceThread([this, call](Rewindle& d) { return IsQuitRequested() || (d.*call)(); })
        .value_or(false);
  };
  if (params.loadAtStartup && !unlessQuitting(&Rewindle::LoadArchive)) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "failed to load archive on start");
    result = false;
  }
  if (params.playAtStartup && !IsQuitRequested() && !unlessQuitting(&Rewindle::StartPlayback)) {
    QV_LOG_RAW_ALWAYS(LOG_LEVEL_ERROR, "failed to play archive on start");
    result = false;
  }
  return result;
}

bool RewindleApplication::OnShutdown() {
  const bool wasPlaying = mule_.RunOnDeviceThread([](Rewindle& d) {
                                 if (!d.IsPlaying()) return false;
                                 d.StopPlayback();
                                 return true;
                               })
                               .value_or(false);
  if (wasPlaying) {
    // The device carries the stop out in its next update (peers told,
    // session events sent); tasks run after the update, so this waits for it.
    mule_.RunOnDeviceThread([](Rewindle&) {});
  }
  return SparseDeviceApplication::OnShutdown();
}

bool RewindleApplication::ProcessInputCommand(const std::string& line) {
  if (SparseDeviceApplication::ProcessInputCommand(line)) return true;
  if (mule_.GetTypedDevice().expired()) return false;
  const std::string word = FirstWord(line);
  QV_LOG_RAW_ALWAYS(LOG_LEVEL_INFO, "Command %s", PrintableText(word).c_str());
  if (word == kLoadCommand) {
    // Runs on the device thread (where a call into the host runs at once);
    // a device gone by then is not loaded.
    return mule_.PostTask(
        [this] { mule_.RunOnDeviceThread([](Rewindle& d) { return RunPlaybackConsoleCommand(d, kLoadCommand); }); },
        kLoadCommandPriority);
  }
  return mule_.RunOnDeviceThread([&word](Rewindle& d) { return RunPlaybackConsoleCommand(d, word); })
      .value_or(false);
}

void RewindleApplication::PrintInputHelp() {
  SparseDeviceApplication::PrintInputHelp();
  std::fputs(PlaybackConsoleHelpText().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace qv
