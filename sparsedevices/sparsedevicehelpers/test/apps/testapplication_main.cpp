// A device application with one fake device, for tests and benchmarks that
// need a whole process: signals, the terminator, console input through a
// pipe, exit codes, start-up and shutdown times.
//
//   sparsedevice_testapp [--hz=N] [--hang-shutdown]
//
// --hang-shutdown makes the shutdown hook block for good, so only the
// terminator can end the process. The application is named "HelperApp",
// labelled "Helper App".
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "testapplication.h"

int main(int argc, char** argv) {
  qv::testing::TestApplication app;
  auto& record = app.GetManifestProcessor().GetMutableApplication();
  record.applicationName = "HelperApp";
  record.applicationLabel = "Helper App";
  qv::testing::TestApplication::DeviceSpec spec;
  spec.name = "HelperDevice";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--hz=", 5) == 0) spec.hz = std::strtof(argv[i] + 5, nullptr);
    if (std::strcmp(argv[i], "--hang-shutdown") == 0) {
      app.shutdownHook = [] {
        for (;;) ::pause();
      };
    }
  }
  // The device keeps its own rate, as a real one does.
  const int64_t periodNs = qv::SparseDeviceApplication::UpdatePeriodNs(spec.hz);
  spec.script->onUpdate = [periodNs] { qv::RealTimeSource()->SleepForNs(periodNs); };
  app.devices.push_back(spec);
  app.Run();
  return 0;
}
