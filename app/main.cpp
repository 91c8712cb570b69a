// Process entry: exactly one argument runs the command-line mode; any other
// count opens the window. The exit status is always 0.
#include "command_line.h"

int main(int argc, char** argv) {
  if (argc == 2) {
    stirreel::cli::main(argv[1]);
  }
  return 0;
}
