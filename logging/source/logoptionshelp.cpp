// The text printed for -Vh.
#include "logoptions.h"

namespace qv {

// Returns a pointer to a string literal, which lives as long as the program, so callers must
// neither free nor change it.
const char* LoggingHelpText() {
  // The raw literal prints exactly as laid out here, so any change of indentation or line breaks
  // shows in the output. It starts directly after the opening parenthesis, which avoids a blank
  // first line, and ends with an empty one. In the closing example the '+' before "Ff" is needed:
  // the '-' before 'c' would otherwise carry over and switch both file letters off.
  return R"HELP(Verbosity/logging help:

Virtual device projects can generate developer log messages.
The -V or --verbosity option controls this.  The primary function
is to set the global logging level and control where output goes.

In the short form, -V is followed by a log level (number or name) or
optional '+' or '-' to enable or disable the following options, denoted
by letter.  The default state is 'enable'.  Enablement/disablement state
sticks until the next -V option.

      -V<level> | --verbosity <level>
                          - sets maximum message level reported:
                            (0|fatal, 1|error, 2|warning, 3|info, 4|verbose,
                             5|trace)

      -V-c | --no-console - disable logging to console
      -V[+]c | --console  - enable logging to console
      -V-C | --no-console-color
                          - disable color on console
      -V[+]C | --console-color
                          - enable color on console
      -V-f                - disable logging to file
      -V[+]f | --logfile [FILE]
                          - enable logging to file
      -V-F | --no-logfile-color
                          - disable color in file
      -V[+]F | --logfile-color
                          - enable color in file
      -V-b | --no-logfile-buffer
                          - disable per-process buffering in logfiles
      -V[+]b | --logfile-buffer
                          - enable buffering in logfile (default)

For example:

   '-Vinfo-c+Ff' turns off console logging and logs in color to the default file
   '--verbosity 3 --no-console --logfile --logfile-color' is equivalent

)HELP";
}

}  // namespace qv
