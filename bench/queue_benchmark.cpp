// The window's queue, timed: converts the files named on the command line as
// if they had been chosen together in the window's dialog, on an offscreen
// display, and prints the run's wall and CPU seconds and its peak resident
// memory on one line:
//
//   queue_benchmark FILE...      wall 4.02 s, cpu 61.3 s, peak 812 MiB, 30 files
//
// The console lines go to standard output as the window writes them; the
// figures go to standard error. bench/queue runs it beside the command line.
#include <chrono>
#include <cstdio>

#include <QApplication>
#include <QStringList>

#include <sys/resource.h>

#include "main_window.h"

namespace {

double seconds_of(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: queue_benchmark FILE...\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QStringList files;
  for (int i = 1; i < argc; ++i) files.push_back(QString::fromLocal8Bit(argv[i]));
  stirreel::MainWindow window(QString::fromLocal8Bit(argv[0]),
                              stirreel::MainWindow::event_loop::leave_to_caller,
                              [&files](QWidget*, const QString&, const QString&) { return files; });

  const auto start = std::chrono::steady_clock::now();
  window.file_dialog(nullptr);  // returns once every file is done
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;

  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(stderr, "wall %.3f s, cpu %.2f s, peak %ld MiB, %d files\n", wall.count(),
               seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_maxrss / 1024,
               argc - 1);
  return 0;
}
