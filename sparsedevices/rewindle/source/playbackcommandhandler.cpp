/*
 * Turns playback request messages into calls on the Rewindle device and the results back into
 * reply or error messages. RegisterHandlers ties each request type to a handler, and a handler
 * that needs the request decoded goes through WithRequest, which passes the decoded message to a
 * lambda. Load, start and unload yield an Outcome that ErrorText maps to a string; an empty string
 * means success, so the reply is built only after that test. Paths and durations in the replies
 * are read from the device after the operation and show the state it left behind.
 */
#include "playbackcommandhandler.h"

#include <string>
#include <unordered_map>
#include <vector>

#include "amessage.h"
#include "messageutils.h"
#include "playback.pb.h"
#include "playbackcommands.pb.h"
#include "rewindle.h"
#include "sparsedevicerequests.pb.h"

namespace qv {
namespace {

// The archive path and duration of a load or start reply.
template <typename Reply>
void SetArchiveFields(Rewindle& device, Reply& reply) {
  // Both values come from the device, not from the request, so the load or start must have run
  // before this is called.
  reply.set_recording_path(device.GetArchivePath());
  reply.mutable_duration()->set_milliseconds(device.GetRecordingDuration());
}

// The error text of an outcome other than kDone (empty for kDone): a
// refusal names the archive that plays.
std::string ErrorText(Rewindle& device, Rewindle::Outcome outcome, const char* refusedPrefix, const char* failedText) {
  // The switch has no default; the empty string at the end serves kDone.
  switch (outcome) {
    case Rewindle::Outcome::kDone:
      break;
    case Rewindle::Outcome::kRefusedWhilePlaying:
      // The prefix must end with a blank, since nothing is put between it and the path: "Rewindle
      // is already playing from " and "/data/a.zip" join into one readable sentence.
      return refusedPrefix + device.GetArchivePath();
    case Rewindle::Outcome::kFailed:
      return failedText;
  }
  return std::string();
}

}  // namespace

// The cast is unchecked, so a device of another type behind GetDevice would give undefined
// behaviour at the first use.
Rewindle* PlaybackCommandHandler::PlaybackDevice() const { return static_cast<Rewindle*>(GetDevice()); }

bool PlaybackCommandHandler::RegisterHandlers(CommandTypes& commandTypes) {
  // The base goes first, and its failure ends the registration before a playback request is added.
  if (!SparseDeviceCommandHandler::RegisterHandlers(commandTypes)) return false;
  RegisterHandler<sd::FinishPlayback>(commandTypes, this, &PlaybackCommandHandler::OnFinishPlayback);
  RegisterHandler<sd::GetPlaybackStatus>(commandTypes, this, &PlaybackCommandHandler::OnGetPlaybackStatus);
  RegisterHandler<sd::GetPlaybackArchivePath>(commandTypes, this, &PlaybackCommandHandler::OnGetPlaybackArchivePath);
  RegisterHandler<sd::StartPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnStartPlaybackArchive);
  RegisterHandler<sd::StopPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnStopPlaybackArchive);
  RegisterHandler<sd::LoadPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnLoadPlaybackArchive);
  RegisterHandler<sd::UnloadPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnUnloadPlaybackArchive);
  return true;
}

bool PlaybackCommandHandler::OnFinishPlayback(AMessage* message) {
  return WithRequest<sd::FinishPlayback>(message, kPlaybackDecoding, [this](const auto& request) {
    // The repeated protobuf field is copied into the vector FinishFiles takes. The reply sets no
    // field, so the client learns only that the request was handled.
    PlaybackDevice()->FinishFiles(request.device_name(),
                                std::vector<std::string>(request.files().begin(), request.files().end()));
    return SendReply(sd::FinishPlayback::Reply());
  });
}

// The message is not decoded, so the bytes of the request have no influence. A loaded but idle
// archive gives the same NOT_PLAYING as no archive at all.
bool PlaybackCommandHandler::OnGetPlaybackStatus(AMessage*) {
  sd::GetPlaybackStatus::Reply reply;
  reply.set_status(PlaybackDevice()->GetStatus().playing ? sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING
                                                       : sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING);
  return SendReply(reply);
}

bool PlaybackCommandHandler::OnGetPlaybackArchivePath(AMessage*) {
  sd::GetPlaybackArchivePath::Reply reply;
  reply.set_archive_path(PlaybackDevice()->GetStatus().archivePath);
  return SendReply(reply);
}

bool PlaybackCommandHandler::OnLoadPlaybackArchive(AMessage* message) {
  using Load = sd::LoadPlaybackArchive;
  return WithRequest<Load>(message, kPlaybackDecoding, [this](const Load& request) {
    // Filled by LoadArchive through a reference; it starts as false so that the reply holds a
    // defined value in any case.
    bool wasLoaded = false;
    const Rewindle::Outcome outcome = PlaybackDevice()->LoadArchive(request.recording_path(), wasLoaded);
    const std::string error = ErrorText(*PlaybackDevice(), outcome, "Rewindle is actively playing from ",
                                        "failed to load archive");
    // The text stands in for the outcome here, which works because both the refusal and the
    // failure text are non-empty.
    if (!error.empty()) return MessageUtils::SendError<Load::Error>(replyPipe_, error);
    Load::Reply reply;
    reply.set_was_loaded(wasLoaded);
    SetArchiveFields(*PlaybackDevice(), reply);
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnStartPlaybackArchive(AMessage* message) {
  using Start = sd::StartPlaybackArchive;
  return WithRequest<Start>(message, kPlaybackDecoding, [this](const Start& request) {
    // Maps a device name to its address, for StartPlayback.
    std::unordered_map<std::string, std::string> addresses;
    for (const sd::SparseDeviceRequestReplyPipe& entry : request.active_devices()) {
      addresses.emplace(entry.device_name(), entry.address());  // the first entry of a name counts
    }
    bool wasLoaded = false;
    const Rewindle::Outcome outcome = PlaybackDevice()->StartPlayback(request.recording_path(), addresses, wasLoaded);
    const std::string error = ErrorText(*PlaybackDevice(), outcome, "Rewindle is already playing from ",
                                        "failed to initiate playback");
    if (!error.empty()) return MessageUtils::SendError<Start::Error>(replyPipe_, error);
    Start::Reply reply;
    reply.set_was_loaded(wasLoaded);
    SetArchiveFields(*PlaybackDevice(), reply);  // the duration after the start, which may have loaded
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnStopPlaybackArchive(AMessage* message) {
  using Stop = sd::StopPlaybackArchive;
  return WithRequest<Stop>(message, kPlaybackDecoding, [this](const Stop&) {
    // Must be read before StopPlayback, because afterwards it would describe the stopped state and
    // the reply could not tell whether there was something to stop.
    const bool wasPlaying = PlaybackDevice()->IsPlaying();
    if (!PlaybackDevice()->StopPlayback()) {
      return MessageUtils::SendError<Stop::Error>(replyPipe_, "failed to stop playback");
    }
    Stop::Reply reply;
    reply.set_was_playing(wasPlaying);
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnUnloadPlaybackArchive(AMessage* message) {
  using Unload = sd::UnloadPlaybackArchive;
  return WithRequest<Unload>(message, kPlaybackDecoding, [this](const Unload&) {
    bool wasLoaded = false;
    // RefuseWhilePlaying makes a running playback an error for the remote client, unlike the
    // console command, which passes Always.
    const Rewindle::Outcome outcome =
        PlaybackDevice()->UnloadArchive(Rewindle::UnloadRule::RefuseWhilePlaying, wasLoaded);
    const std::string error = ErrorText(*PlaybackDevice(), outcome, "Rewindle is actively playing from ",
                                        "failed to unload playback archive");
    if (!error.empty()) return MessageUtils::SendError<Unload::Error>(replyPipe_, error);
    Unload::Reply reply;
    reply.set_was_loaded(wasLoaded);
    // Asked after the unload, so the reply names the path the device still holds then.
    reply.set_recording_path(PlaybackDevice()->GetArchivePath());
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnStartRecording(AMessage*) { return SendReply(sd::StartRecording::Reply()); }

}  // namespace qv
