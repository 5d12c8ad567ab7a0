// The playback program: parses the command line and, when that succeeded,
// runs the playback application until it is asked to quit.
//
// Exit codes: 0 after a run (also when no Vek is running) and after the
// command-line help; -1 after an invalid option, a rejected logging option,
// a manifest that does not load, or -v, and when a standard descriptor it
// was started without cannot be opened on /dev/null; 1 when a hanging
// shutdown is cut short.
#include "applicationsignals.h"
#include "rewindleapplication.h"

int main(int argc, char** argv) {
  // Without its standard descriptors the program would write its console
  // output into whatever file took them: it does not start.
  if (!qv::PrepareProcessStart()) return -1;
  bool parsed = false;
  {
    qv::RewindleApplication application;
    parsed = application.ProcessParams(argc, argv);
    if (parsed) application.Run();
  }
  return parsed ? 0 : -1;
}
