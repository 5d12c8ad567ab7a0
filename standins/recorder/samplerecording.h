// The sample recording: a few seconds of a head pose (channel "HeadPose",
// "Transform", 1000 Hz), one controller ("Controller", "Input Controller",
// 200 Hz) and both hands ("Hands", "Hand Tracking Data", 60 Hz), moving
// smoothly, with canonical payloads. Records are in time order; at equal
// times head pose, then controller, then hands.
//
// Pure function; thread-safe.
#pragma once

#include "recordingwriter.h"

namespace qv {
namespace standins {

RecordingSpec SampleRecording(int seconds = 3);

}  // namespace standins
}  // namespace qv
