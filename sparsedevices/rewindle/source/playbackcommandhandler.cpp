#include "playbackcommandhandler.h"

#include <string>
#include <unordered_map>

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
  reply.set_recording_path(device.GetArchivePath());
  reply.mutable_duration()->set_milliseconds(device.GetRecordingDuration());
}

}  // namespace

Rewindle* PlaybackCommandHandler::PlaybackDevice() const { return static_cast<Rewindle*>(GetDevice()); }

bool PlaybackCommandHandler::RegisterHandlers(CommandTypes& commandTypes) {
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

void PlaybackCommandHandler::SwitchArchivePath(const std::string& path) {
  if (path.empty() || path == PlaybackDevice()->GetArchivePath()) return;
  if (PlaybackDevice()->IsArchiveLoaded()) PlaybackDevice()->GetRecordingArchive().CloseArchive();
  PlaybackDevice()->SetArchivePath(path);
}

bool PlaybackCommandHandler::OnFinishPlayback(AMessage* message) {
  return WithRequest<sd::FinishPlayback>(message, kPlaybackDecoding, [this](const auto& request) {
    for (const std::string& file : request.files()) {
      PlaybackDevice()->GetRecordingArchive().RemoveRecording(request.device_name(), file);
    }
    return SendReply(sd::FinishPlayback::Reply());
  });
}

bool PlaybackCommandHandler::OnGetPlaybackStatus(AMessage*) {
  sd::GetPlaybackStatus::Reply reply;
  reply.set_status(PlaybackDevice()->IsPlaying() ? sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING
                                               : sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING);
  return SendReply(reply);
}

bool PlaybackCommandHandler::OnGetPlaybackArchivePath(AMessage*) {
  sd::GetPlaybackArchivePath::Reply reply;
  reply.set_archive_path(PlaybackDevice()->GetArchivePath());
  return SendReply(reply);
}

bool PlaybackCommandHandler::OnLoadPlaybackArchive(AMessage* message) {
  using Load = sd::LoadPlaybackArchive;
  return WithRequest<Load>(message, kPlaybackDecoding, [this](const Load& request) {
    if (PlaybackDevice()->IsPlaying()) {
      return MessageUtils::SendError<Load::Error>(
          replyPipe, "Rewindle is actively playing from " + PlaybackDevice()->GetArchivePath());
    }
    SwitchArchivePath(request.recording_path());
    Load::Reply reply;
    if (PlaybackDevice()->IsArchiveLoaded()) {
      reply.set_was_loaded(true);
    } else {
      reply.set_was_loaded(false);
      if (!PlaybackDevice()->LoadArchive()) return MessageUtils::SendError<Load::Error>(replyPipe, "failed to load archive");
    }
    SetArchiveFields(*PlaybackDevice(), reply);
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnStartPlaybackArchive(AMessage* message) {
  using Start = sd::StartPlaybackArchive;
  return WithRequest<Start>(message, kPlaybackDecoding, [this](const Start& request) {
    if (PlaybackDevice()->IsPlaying()) {
      return MessageUtils::SendError<Start::Error>(
          replyPipe, "Rewindle is already playing from " + PlaybackDevice()->GetArchivePath());
    }
    SwitchArchivePath(request.recording_path());
    Start::Reply reply;
    reply.set_was_loaded(PlaybackDevice()->IsArchiveLoaded());
    std::unordered_map<std::string, std::string> addresses;
    for (const sd::SparseDeviceRequestReplyPipe& entry : request.active_devices()) {
      addresses.emplace(entry.device_name(), entry.address());  // the first entry of a name counts
    }
    PlaybackDevice()->SetActiveDeviceAddresses(addresses);
    if (!PlaybackDevice()->StartPlayback()) {
      return MessageUtils::SendError<Start::Error>(replyPipe, "failed to initiate playback");
    }
    SetArchiveFields(*PlaybackDevice(), reply);  // the duration after the start, which may have loaded
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnStopPlaybackArchive(AMessage* message) {
  using Stop = sd::StopPlaybackArchive;
  return WithRequest<Stop>(message, kPlaybackDecoding, [this](const Stop&) {
    const bool wasPlaying = PlaybackDevice()->IsPlaying();
    if (!PlaybackDevice()->StopPlayback()) {
      return MessageUtils::SendError<Stop::Error>(replyPipe, "failed to stop playback");
    }
    Stop::Reply reply;
    reply.set_was_playing(wasPlaying);
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnUnloadPlaybackArchive(AMessage* message) {
  using Unload = sd::UnloadPlaybackArchive;
  return WithRequest<Unload>(message, kPlaybackDecoding, [this](const Unload&) {
    if (PlaybackDevice()->IsPlaying()) {
      return MessageUtils::SendError<Unload::Error>(
          replyPipe, "Rewindle is actively playing from " + PlaybackDevice()->GetArchivePath());
    }
    Unload::Reply reply;
    reply.set_was_loaded(PlaybackDevice()->IsArchiveLoaded());
    if (!PlaybackDevice()->GetRecordingArchive().CloseArchive()) {
      return MessageUtils::SendError<Unload::Error>(replyPipe, "failed to unload playback archive");
    }
    reply.set_recording_path(PlaybackDevice()->GetArchivePath());
    return SendReply(reply);
  });
}

bool PlaybackCommandHandler::OnStartRecording(AMessage*) { return SendReply(sd::StartRecording::Reply()); }

}  // namespace qv
