// The playback program: parses the command line and, when that succeeded,
// runs the playback application until it is asked to quit.
//
// Exit codes: 0 after a run (also when no Vek is running) and after the
// command-line help; -1 after an invalid option, a rejected logging option,
// a manifest that does not load, or -v; 1 when a hanging shutdown is cut
// short.
#include "rewindleapplication.h"

int main(int argc, char** argv) {
  bool parsed = false;
  {
    qv::RewindleApplication application;
    parsed = application.ProcessParams(argc, argv);
    if (parsed) application.Run();
  }
  return parsed ? 0 : -1;
}
