// Process entry: exactly one argument runs the command-line mode; any other
// count opens the window. The exit status is always 0.
#include <QApplication>
#include <QFile>

#include "command_line.h"
#include "main_window.h"
#include "platform.h"

int main(int argc, char** argv) {
  stirreel::cli::use_utf8_console();
  stirreel::cli::fail_writes_past_file_size_limit();
  if (argc == 2) {
    stirreel::cli::main(argv[1]);
    return 0;
  }
  stirreel::cli::release_own_console();
  QApplication application(argc, argv);
  stirreel::MainWindow window(QFile::decodeName(argv[0]));
  return 0;
}
