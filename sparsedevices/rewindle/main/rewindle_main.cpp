// The playback program: parses the command line and, when that succeeded,
// runs the playback application until it is asked to quit.
//
// Exit codes: 0 after a run (also when no Vek is running) and after the
// command-line help; -1 after an invalid option, a rejected logging option,
// a manifest that does not load, or -v, and when a standard descriptor it
// was started without cannot be opened on /dev/null; 1 when a hanging
// shutdown is cut short.
#include <stdlib.h>

#include <cstdlib>

#include "applicationsignals.h"
#include "rewindleapplication.h"

int main(int argc, char** argv) {
  // Without its standard descriptors the program would write its console
  // output into whatever file took them: it does not start.
  if (!qv::PrepareProcessStart()) return -1;
  // A load converts the time of every member of the archive; with TZ unset
  // the C library looks at its zone file anew for each conversion. Naming
  // the file it would read keeps the zone and reads it once.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  bool parsed = false;
  {
    qv::RewindleApplication application;
    parsed = application.ProcessParams(argc, argv);
    if (parsed) application.Run();
  }
  return parsed ? 0 : -1;
}
