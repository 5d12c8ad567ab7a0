// The command-line parameters every sparse device application understands.
//
// A plain record filled by a program's command-line processor and applied by
// SparseDeviceApplication::HandleParams: the manifest to load (already made
// absolute; empty for the application's default), overrides of the
// application's label and name and of the first device's name, the
// no-auto-mapping flag (applied only together with a label override) and
// whether a help text was printed (the application then ends with exit code 0
// before loading anything).
#pragma once

#include <string>

namespace qv {

struct SparseDeviceParams {
  std::string manifestPath;
  std::string appLabel;
  std::string appName;
  std::string deviceName;
  bool noAutoMapping = false;
  bool helpShown = false;
};

}  // namespace qv
