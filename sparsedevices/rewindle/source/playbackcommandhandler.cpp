#include "playbackcommandhandler.h"

#include <string>
#include <unordered_map>

#include <google/protobuf/message_lite.h>

#include "amessage.h"
#include "amessagecontext.h"
#include "messageutils.h"
#include "playback.pb.h"
#include "playbackcommands.pb.h"
#include "rewindle.h"
#include "sparsedevicerequests.pb.h"
#include "timeouts.h"

namespace qv {
namespace {

// Answers a request with its own nested Error type.
template <typename Error>
bool SendNestedError(AMessagePipeRequestReply* pipe, const std::string& text) {
  Error error;
  error.set_message(text);
  return MessageUtils::Send(pipe, error, InfiniteTimeout);
}

// The archive path and duration of a load or start reply.
template <typename Reply>
void SetArchiveFields(Rewindle& device, Reply& reply) {
  reply.set_recording_path(device.GetArchivePath());
  reply.mutable_duration()->set_milliseconds(device.GetRecordingDuration());
}

template <typename Request>
void DecodeLeniently(AMessageContext* context, const AMessage* message, Request& request) {
  // The result is not acted on: fields that did not decode stay empty.
  if (context != nullptr) context->DecodeMessage(message, &request);
}

}  // namespace

PlaybackCommandHandler::PlaybackCommandHandler() {
  if (QvCreateStandardCommandHandler != nullptr) standard_.reset(QvCreateStandardCommandHandler());
}

PlaybackCommandHandler::PlaybackCommandHandler(AMessageContext* context) : ASparseDeviceCommandHandler(context) {
  if (QvCreateStandardCommandHandler != nullptr) standard_.reset(QvCreateStandardCommandHandler());
}

PlaybackCommandHandler::~PlaybackCommandHandler() = default;

void PlaybackCommandHandler::SetDevice(SparseDevice* device) {
  playbackDevice = static_cast<Rewindle*>(device);
  if (standard_) standard_->SetDevice(device);
  ASparseDeviceCommandHandler::SetDevice(device);
}

bool PlaybackCommandHandler::RegisterHandlers(CommandTypes& commandTypes) {
  if (standard_) {
    standard_->SetReplyPipe(replyPipe);
    if (!standard_->RegisterHandlers(commandTypes)) return false;
    for (const auto& entry : standard_->GetHandlers()) handlers[entry.first] = entry.second;
  }
  RegisterHandler<sd::FinishPlayback>(commandTypes, this, &PlaybackCommandHandler::OnFinishPlayback);
  RegisterHandler<sd::GetPlaybackStatus>(commandTypes, this, &PlaybackCommandHandler::OnGetPlaybackStatus);
  RegisterHandler<sd::GetPlaybackArchivePath>(commandTypes, this, &PlaybackCommandHandler::OnGetPlaybackArchivePath);
  RegisterHandler<sd::StartPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnStartPlaybackArchive);
  RegisterHandler<sd::StopPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnStopPlaybackArchive);
  RegisterHandler<sd::LoadPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnLoadPlaybackArchive);
  RegisterHandler<sd::UnloadPlaybackArchive>(commandTypes, this, &PlaybackCommandHandler::OnUnloadPlaybackArchive);
  // The playback device does not record: a bare reply, no channel list.
  RegisterHandler<sd::StartRecording>(commandTypes, this, &PlaybackCommandHandler::OnStartRecording);
  return true;
}

void PlaybackCommandHandler::SwitchArchivePath(const std::string& path) {
  if (path.empty() || path == playbackDevice->GetArchivePath()) return;
  if (playbackDevice->IsArchiveLoaded()) playbackDevice->GetRecordingArchive().CloseArchive();
  playbackDevice->SetArchivePath(path);
}

bool PlaybackCommandHandler::OnFinishPlayback(AMessage* message) {
  sd::FinishPlayback request;
  DecodeLeniently(messageContext, message, request);
  for (const std::string& file : request.files()) {
    playbackDevice->GetRecordingArchive().RemoveRecording(request.device_name(), file);
  }
  return MessageUtils::Send(replyPipe, sd::FinishPlayback::Reply(), InfiniteTimeout);
}

bool PlaybackCommandHandler::OnGetPlaybackStatus(AMessage*) {
  sd::GetPlaybackStatus::Reply reply;
  reply.set_status(playbackDevice->IsPlaying() ? sd::GetPlaybackStatus::PLAYBACK_STATUS_PLAYING
                                               : sd::GetPlaybackStatus::PLAYBACK_STATUS_NOT_PLAYING);
  return MessageUtils::Send(replyPipe, reply, InfiniteTimeout);
}

bool PlaybackCommandHandler::OnGetPlaybackArchivePath(AMessage*) {
  sd::GetPlaybackArchivePath::Reply reply;
  reply.set_archive_path(playbackDevice->GetArchivePath());
  return MessageUtils::Send(replyPipe, reply, InfiniteTimeout);
}

bool PlaybackCommandHandler::OnLoadPlaybackArchive(AMessage* message) {
  sd::LoadPlaybackArchive request;
  DecodeLeniently(messageContext, message, request);
  if (playbackDevice->IsPlaying()) {
    return SendNestedError<sd::LoadPlaybackArchive::Error>(
        replyPipe, "Rewindle is actively playing from " + playbackDevice->GetArchivePath());
  }
  SwitchArchivePath(request.recording_path());
  sd::LoadPlaybackArchive::Reply reply;
  if (playbackDevice->IsArchiveLoaded()) {
    reply.set_was_loaded(true);
  } else {
    reply.set_was_loaded(false);
    if (!playbackDevice->LoadArchive()) {
      return SendNestedError<sd::LoadPlaybackArchive::Error>(replyPipe, "failed to load archive");
    }
  }
  SetArchiveFields(*playbackDevice, reply);
  return MessageUtils::Send(replyPipe, reply, InfiniteTimeout);
}

bool PlaybackCommandHandler::OnStartPlaybackArchive(AMessage* message) {
  sd::StartPlaybackArchive request;
  DecodeLeniently(messageContext, message, request);
  if (playbackDevice->IsPlaying()) {
    return SendNestedError<sd::StartPlaybackArchive::Error>(
        replyPipe, "Rewindle is already playing from " + playbackDevice->GetArchivePath());
  }
  SwitchArchivePath(request.recording_path());
  sd::StartPlaybackArchive::Reply reply;
  reply.set_was_loaded(playbackDevice->IsArchiveLoaded());
  std::unordered_map<std::string, std::string> addresses;
  for (const sd::SparseDeviceRequestReplyPipe& entry : request.active_devices()) {
    addresses.emplace(entry.device_name(), entry.address());  // the first entry of a name counts
  }
  playbackDevice->SetActiveDeviceAddresses(addresses);
  if (!playbackDevice->StartPlayback()) {
    return SendNestedError<sd::StartPlaybackArchive::Error>(replyPipe, "failed to initiate playback");
  }
  SetArchiveFields(*playbackDevice, reply);  // the duration after the start, which may have loaded
  return MessageUtils::Send(replyPipe, reply, InfiniteTimeout);
}

bool PlaybackCommandHandler::OnStopPlaybackArchive(AMessage* message) {
  sd::StopPlaybackArchive request;
  DecodeLeniently(messageContext, message, request);
  const bool wasPlaying = playbackDevice->IsPlaying();
  if (!playbackDevice->StopPlayback()) {
    return SendNestedError<sd::StopPlaybackArchive::Error>(replyPipe, "failed to stop playback");
  }
  sd::StopPlaybackArchive::Reply reply;
  reply.set_was_playing(wasPlaying);
  return MessageUtils::Send(replyPipe, reply, InfiniteTimeout);
}

bool PlaybackCommandHandler::OnUnloadPlaybackArchive(AMessage* message) {
  sd::UnloadPlaybackArchive request;
  DecodeLeniently(messageContext, message, request);
  if (playbackDevice->IsPlaying()) {
    return SendNestedError<sd::UnloadPlaybackArchive::Error>(
        replyPipe, "Rewindle is actively playing from " + playbackDevice->GetArchivePath());
  }
  sd::UnloadPlaybackArchive::Reply reply;
  reply.set_was_loaded(playbackDevice->IsArchiveLoaded());
  if (!playbackDevice->GetRecordingArchive().CloseArchive()) {
    return SendNestedError<sd::UnloadPlaybackArchive::Error>(replyPipe, "failed to unload playback archive");
  }
  reply.set_recording_path(playbackDevice->GetArchivePath());
  return MessageUtils::Send(replyPipe, reply, InfiniteTimeout);
}

bool PlaybackCommandHandler::OnStartRecording(AMessage*) {
  return MessageUtils::Send(replyPipe, sd::StartRecording::Reply(), InfiniteTimeout);
}

}  // namespace qv
