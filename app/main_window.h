// The window mode: a title, a credit line, a button that opens the file
// dialog, and a status line that shows how the last conversion went.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QString>

#include "motion_filter.h"

class QEvent;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QPushButton;
class QWidget;

namespace stirreel {

// The patterns the open-file dialog offers, as one file-type entry with no description.
inline constexpr char video_file_filter[] = "(*.avi *.AVI *.mov *.MOV *.mp4 *.MP4)";

// Asks the person for one existing video file, modal over `parent`, starting
// in `start_directory` and offering `filter`. Returns the chosen path, or an
// empty text when the person cancelled.
using file_chooser =
    std::function<QString(QWidget* parent, const QString& start_directory, const QString& filter)>;

// The platform's own open-file dialog where there is one, Qt's elsewhere.
QString platform_file_chooser(QWidget* parent, const QString& start_directory,
                              const QString& filter);

// Runs one conversion; convert_movie unless a test stands in for it.
using movie_converter =
    std::function<std::string(const std::string& filename, const convert_options& options)>;

// The directory of the path the program was started by, made absolute
// against the working directory: a bare program name gives the working directory.
QString dialog_start_directory(const QString& argument_zero);

class MainWindow {
 public:
  enum class event_loop { run, leave_to_caller };

  // Builds and shows the window. With event_loop::run (the program's own use)
  // it then runs the application's event loop and returns once the window
  // was closed. A QApplication must exist. `argument_zero` is the path the
  // program was started by.
  explicit MainWindow(const QString& argument_zero, event_loop loop = event_loop::run,
                      file_chooser choose_file = platform_file_chooser,
                      movie_converter convert = convert_movie);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Bound to the press of any mouse button on the button. Opens the dialog
  // and, unless it was cancelled, converts the chosen video and shows the
  // outcome in the status line: "Generated" and the output path on a second
  // line, "Canceled", or "Not support file". A failure raised by the
  // conversion is printed on standard error and shown as "Not support file";
  // nothing escapes. The event is not used.
  //
  // While the conversion runs the window goes on handling its events (see
  // wait_for_key) and shows a progress bar below the status line, with how
  // to stop the run under it, both hidden again once the run is over; a press on
  // the button then does nothing, Escape stops the run, and closing the
  // window stops the run and closes the window once the movie is finished.
  void file_dialog(QMouseEvent* event);

  // The status text the status line shows.
  QString file_name() const;

  // The top-level window, for tests and for the toolkit.
  QWidget& window() const;

 private:
  void set_file_name(const QString& text);
  std::string convert_reporting_failures(const std::string& filename);
  // The conversion's key wait: handles the window's pending events, no more
  // often than keeps it responsive, shows the progress, and answers stop_key
  // once Escape was pressed or the window was asked to close.
  int wait_for_key(int delay_ms, const run_progress& progress);
  bool on_window_event(QEvent* event);
  // Sets the bar to the frames read of the total, or to busy when the total
  // is unknown, with the frame count as its text.
  void show_progress(const run_progress& progress);

  QString start_directory_;
  file_chooser choose_file_;
  movie_converter convert_;
  std::unique_ptr<QWidget> window_;
  QLabel* title_ = nullptr;
  QLabel* credit_ = nullptr;
  QPushButton* button_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* progress_ = nullptr;  // the bar and the line on how to stop
  QProgressBar* progress_bar_ = nullptr;

  bool converting_ = false;
  bool stop_requested_ = false;
  bool close_after_run_ = false;
  std::chrono::steady_clock::time_point last_events_handled_;
};

}  // namespace stirreel
