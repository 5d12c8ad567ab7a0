// Weak stand-ins for the application link (sparsedeviceapplicationlink.h):
// the definitions beside SparseDeviceApplication replace them in every
// program that has an application. They answer as an application that has
// no id, no quit request and an empty record.
#include "sparsedeviceapplicationlink.h"

namespace qv {
namespace applink {

__attribute__((weak)) uint32_t GetApplicationId(SparseDeviceApplication& /*application*/) { return 0; }

__attribute__((weak)) bool IsQuitRequested(SparseDeviceApplication& /*application*/) { return false; }

__attribute__((weak)) bool RequestQuitApplication(SparseDeviceApplication& /*application*/) { return false; }

__attribute__((weak)) void TriggerRefresh(SparseDeviceApplication& /*application*/) {}

__attribute__((weak)) const ManifestProcessor::ApplicationData& GetApplicationData(
    SparseDeviceApplication& /*application*/) {
  static const ManifestProcessor::ApplicationData kNone;
  return kNone;
}

}  // namespace applink
}  // namespace qv
