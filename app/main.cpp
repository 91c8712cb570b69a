// Process entry: exactly one argument runs the command-line mode; any other
// count opens the window. The exit status is always 0.
#include <memory>

#include <QApplication>
#include <QFile>
#include <QSocketNotifier>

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
  // A stop signal closes the window as a person would: the run stops, every
  // running movie is finished, and the process ends.
  std::unique_ptr<QSocketNotifier> stop_signals;
  if (const int signal_pipe = stirreel::cli::watch_window_stop_signals(); signal_pipe >= 0) {
    stop_signals = std::make_unique<QSocketNotifier>(signal_pipe, QSocketNotifier::Read);
    QObject::connect(stop_signals.get(), &QSocketNotifier::activated, [signal_pipe] {
      stirreel::cli::drain_window_stop_signals(signal_pipe);
      QApplication::closeAllWindows();
    });
  }
  stirreel::MainWindow window(QFile::decodeName(argv[0]));
  return 0;
}
