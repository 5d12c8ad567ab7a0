// The profiling markers of the device update cycle.
//
// The markers are statistics ids (the CRC-32 of the name, fixed at compile
// time, statscollector.h); each device samples them into its own
// StatsCollector. Read-only, any thread.
#pragma once

#include "statscollector.h"

namespace qv {

namespace markers {

inline const ProfileMarker kUpdateCalls = QV_PROFILE_MARKER("SparseDevice_UpdateCalls");
inline const ProfileMarker kUpdateTime = QV_PROFILE_MARKER("SparseDevice_UpdateTime");
inline const ProfileMarker kUpdateSleepTime = QV_PROFILE_MARKER("SparseDevice_UpdateSleepTime");
inline const ProfileMarker kUpdateWorkTime = QV_PROFILE_MARKER("SparseDevice_UpdateWorkTime");
inline const ProfileMarker kAutoReinit = QV_PROFILE_MARKER("SparseDevice_AutoReinit");
inline const ProfileMarker kUpdateProducers = QV_PROFILE_MARKER("SparseDevice_UpdateProducers");
inline const ProfileMarker kSendStatsUpdate = QV_PROFILE_MARKER("SparseDevice_SendStatsUpdate");
inline const ProfileMarker kOnUpdateTime = QV_PROFILE_MARKER("SparseDevice_OnUpdateTime");
inline const ProfileMarker kDistributeEvents = QV_PROFILE_MARKER("SparseDevice_DistributeEvents");
inline const ProfileMarker kProcessMessages = QV_PROFILE_MARKER("SparseDevice_ProcessMessages");
inline const ProfileMarker kProcessEvents = QV_PROFILE_MARKER("SparseDevice_ProcessEvents");
inline const ProfileMarker kSendHelloEvents = QV_PROFILE_MARKER("SparseDevice_SendHelloEvents");
// Data events not sent to a subscriber (one for each subscriber that missed
// one), as the data event sender counts them.
inline const ProfileMarker kEventsNotSent = QV_PROFILE_MARKER("SparseDevice_EventsNotSent");
// Defined with the others; nothing samples it.
inline const ProfileMarker kUpdateFrequency = QV_PROFILE_MARKER("SparseDevice_UpdateFrequency_CallsPerSec");

}  // namespace markers
}  // namespace qv
