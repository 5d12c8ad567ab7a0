// PlaybackCommandHandler: the command handler of the playback device.
//
// Besides the standard device requests it inherits, it answers the remote
// control of the playback: qv.sd.FinishPlayback, GetPlaybackStatus,
// GetPlaybackArchivePath, StartPlaybackArchive, StopPlaybackArchive,
// LoadPlaybackArchive and UnloadPlaybackArchive, and it answers
// qv.sd.StartRecording with a bare reply (the playback device does not
// record, so no channel list is queued).
//
// Every request gets exactly one answer: its Reply, or its own nested Error
// with one of the fixed texts ("failed to load archive", "Rewindle is
// actively playing from <path>", ...); the reasons are in the device's log.
// The playback requests are decoded leniently: a field that did not decode
// counts as empty; the standard ones keep the base's strict decoding. Load and start switch the archive when the request names a path
// that differs byte-wise from the device's absolute archive path: the loaded
// archive is closed and the new path stored. Every playback request goes
// through the device's control surface (rewindle.h), with the request's
// rules: load, start and unload are refused while playing.
//
// The standard device requests are answered by the base,
// SparseDeviceCommandHandler, whose RegisterHandlers runs first;
// qv.sd.StartRecording reaches the override below through the base's entry.
//
// Threads: the handlers run on the device thread, one request at a time, in
// the request step of the device update. The handler keeps no state beyond
// its device pointer.
#pragma once

#include <string>

#include "sparsedevicecommandhandler.h"

namespace qv {

class AMessage;
class Rewindle;

class PlaybackCommandHandler : public SparseDeviceCommandHandler {
 public:
  PlaybackCommandHandler() = default;
  // `context` decodes the playback requests (tests).
  explicit PlaybackCommandHandler(AMessageContext* context) : SparseDeviceCommandHandler(context) {}
  ~PlaybackCommandHandler() override = default;

  bool RegisterHandlers(CommandTypes& commandTypes) override;

  bool OnFinishPlayback(AMessage* message);
  bool OnGetPlaybackStatus(AMessage* message);
  bool OnGetPlaybackArchivePath(AMessage* message);
  bool OnStartPlaybackArchive(AMessage* message);
  bool OnStopPlaybackArchive(AMessage* message);
  bool OnLoadPlaybackArchive(AMessage* message);
  bool OnUnloadPlaybackArchive(AMessage* message);
  // A bare reply, whatever the request's bytes.
  bool OnStartRecording(AMessage* message) override;

 private:
  // The playback requests are decoded leniently.
  static constexpr DecodeMode kPlaybackDecoding = DecodeMode::kLenient;

  // The device this handler serves, which must be a Rewindle. It is cast
  // when used, never while the device is still being constructed (the base
  // device takes its handler in its constructor).
  Rewindle* PlaybackDevice() const;
};

}  // namespace qv
