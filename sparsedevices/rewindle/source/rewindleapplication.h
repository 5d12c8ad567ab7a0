// RewindleApplication: the playback program's application object.
//
// On top of the device application it parses the playback command line,
// picks the default manifest ("RewindleManifest.json" in the data
// directory), hands the archive path of -s to the device's "RecordingPath",
// starts the one Rewindle device on its own thread with a
// PlaybackCommandHandler, loads (-l) and plays (-p) the archive at start-up
// (unless a quit came while the device started),
// stops a running playback at shutdown and adds the playback console
// commands.
//
// Threads: construction, ProcessParams, StartDevices, OnStarted and
// OnShutdown run on the main thread; ProcessInputCommand and PrintInputHelp
// on the console input thread. Every call into the device (the start-up
// load and play, the console commands, the stop at shutdown) is posted to
// the device thread through the host's RunOnDeviceThread and waited for;
// once the host has stopped it is refused, so a console line that arrives
// during shutdown never reaches a device that is going away. The console's
// load-playback alone is not waited for (an unpack may take long): the
// console reads on meanwhile, so a typed quit abandons the load at once,
// and it is posted ahead of the tasks queued with it, so the commands typed
// after it run after it.
//
// Time: the main loop, its heartbeat watch, the device host and the Rewindle
// device (its ticks, playback clock and player) all take now and sleep from
// the one time source given at construction; the terminator from the second.
// Both are the real clock by default, which is what the program uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "playbackcliprocessor.h"
#include "rewindle.h"
#include "sparsedeviceapplication.h"
#include "sparsedevicemule.h"
#include "timesource.h"

namespace qv {

class RewindleApplication : public SparseDeviceApplication {
 public:
  explicit RewindleApplication(std::shared_ptr<TimeSource> timeSource = RealTimeSource(),
                               std::shared_ptr<TimeSource> terminatorTimeSource = RealTimeSource());
  // Shuts down (once) before the device host goes, so the base never
  // reaches a destroyed host.
  ~RewindleApplication() override;

  bool ProcessParams(int argc, char** argv) override;
  bool StartDevices() override;
  bool ProcessInputCommand(const std::string& line) override;
  void PrintInputHelp() override;
  bool OnStarted(std::shared_ptr<SparseDevice> device) override;
  bool OnShutdown() override;

  SparseDeviceMule<Rewindle>& GetMule() { return mule_; }
  const CLIProcessor& GetCLIProcessor() const { return cliProcessor_; }

  static const char* const kDefaultManifestName;  // "RewindleManifest.json"

 private:
  CLIProcessor cliProcessor_;
  SparseDeviceMule<Rewindle> mule_;
};

}  // namespace qv
