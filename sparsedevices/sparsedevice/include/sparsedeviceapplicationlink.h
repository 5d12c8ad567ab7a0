// What a device asks of the device application that owns it.
//
// A device keeps a plain SparseDeviceApplication pointer (null when it runs
// without one) and reaches the application only through these functions.
// They are defined with SparseDeviceApplication, in the same object file as
// its constructor (sparsedeviceapplication.cpp), so every program that makes
// an application links them. The framework carries weak stand-ins that
// answer as an application without an id, a quit request or a record
// would; they are only ever reached in a program without an application
// class, where the pointer is always null.
//
// Threads: as the application's own operations (the quit and refresh flags
// are atomics; the application record and id are written before devices
// start).
#pragma once

#include <cstdint>

#include "manifestprocessor.h"

namespace qv {

class SparseDeviceApplication;

namespace applink {

// SparseDeviceApplication::GetApplicationId.
uint32_t GetApplicationId(SparseDeviceApplication& application);
// SparseDeviceApplication::IsQuitRequested.
bool IsQuitRequested(SparseDeviceApplication& application);
// SparseDeviceApplication::RequestQuitApplication: the previous quit flag.
bool RequestQuitApplication(SparseDeviceApplication& application);
// SparseDeviceApplication::TriggerRefresh.
void TriggerRefresh(SparseDeviceApplication& application);
// The application record of the application's manifest processor (name,
// label, no-auto-mapping flag).
const ManifestProcessor::ApplicationData& GetApplicationData(SparseDeviceApplication& application);

}  // namespace applink
}  // namespace qv
