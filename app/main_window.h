// The window mode: a title, a credit line, a button that opens the file
// dialog, and a status line that shows how the last conversion went. Several
// files chosen at once, or files and folders dropped on the window, are
// converted in turn, with a list of what became of each.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QString>
#include <QStringList>

#include "file_queue.h"
#include "motion_filter.h"

class QDropEvent;
class QEvent;
class QLabel;
class QMouseEvent;
class QProgressBar;
class QTimer;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace stirreel {

// The patterns the open-file dialog offers, as one file-type entry with no description.
inline constexpr char video_file_filter[] = "(*.avi *.AVI *.mov *.MOV *.mp4 *.MP4)";

// Asks the person for one existing video file, modal over `parent`, starting
// in `start_directory` and offering `filter`. Returns the chosen path, or an
// empty text when the person cancelled.
using file_chooser =
    std::function<QString(QWidget* parent, const QString& start_directory, const QString& filter)>;

// Asks the person for one or more existing video files, as file_chooser
// does. Returns the chosen paths, or none when the person cancelled.
using files_chooser = std::function<QStringList(QWidget* parent, const QString& start_directory,
                                                const QString& filter)>;

// The platform's own open-file dialog where there is one, Qt's elsewhere.
QString platform_file_chooser(QWidget* parent, const QString& start_directory,
                              const QString& filter);
// The same dialog, with the platform's own way of choosing several files.
QStringList platform_files_chooser(QWidget* parent, const QString& start_directory,
                                   const QString& filter);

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
                      files_chooser choose_files = platform_files_chooser,
                      movie_converter convert = convert_movie);
  // The same window with a dialog that gives one file at a time.
  MainWindow(const QString& argument_zero, event_loop loop, file_chooser choose_file,
             movie_converter convert = convert_movie);
  // Stops and waits for the listing of dropped folders still under way.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Bound to the press of any mouse button on the button. Opens the dialog
  // and, unless it was cancelled, converts the chosen videos in turn and
  // shows each outcome in the status line: "Generated" and the output path on
  // a second line, "Canceled", or "Not support file". A failure raised by the
  // conversion is printed on standard error and shown as "Not support file";
  // nothing escapes. The event is not used.
  //
  // While the conversion runs the window goes on handling its events (see
  // wait_for_key) and shows a progress bar below the status line, with how
  // to stop the run under it, both hidden again once the run is over; a press on
  // the button then does nothing, Escape stops the run, and closing the
  // window stops the run and closes the window once the movie is finished.
  // Files not started by then stay in the list as not done.
  //
  // With more than one file, a line above the bar says which file of how
  // many is being converted, and a list below shows every file's result and,
  // once the run is over, a summary line; activating a row with a movie
  // opens the movie in the platform's player.
  void file_dialog(QMouseEvent* event);

  // Adds `paths` (files and folders, as dropped on the window) to the queue
  // and starts it unless it runs. Folders are listed on a thread of their
  // own (list_inputs), so the window stays responsive; their files join in
  // the order the paths were given, also when added while the queue runs.
  void add_paths(const QStringList& paths);

  // True while paths handed to add_paths are still being listed.
  bool listing() const { return !pending_listings_.empty(); }

  // The queue as it stands, for tests.
  const file_queue& queue() const { return queue_; }

  // The status text the status line shows.
  QString file_name() const;

  // The top-level window, for tests and for the toolkit.
  QWidget& window() const;

 private:
  void set_file_name(const QString& text);
  // Converts the queue's waiting files in turn, unless a run is under way
  // already (that run takes up what joined).
  void run_queue();
  // Converts one file with the progress shown, as one file always was.
  queued_file convert_one(const std::string& filename);
  // Takes what the listing threads left in arrived_ and runs the queue.
  void take_arrived();
  // Joins the listings that are done to the queue, in the order they were
  // asked for.
  void take_listed(std::uint64_t listing, std::vector<found_input> found);
  void join_queue(const std::vector<found_input>& batch);
  // Brings the list's rows, the line above the bar and the summary up to date.
  void show_queue();
  void open_movie_of(QTreeWidgetItem* row);
  bool accepts_drop(QDropEvent* event) const;
  // The conversion's key wait: handles the window's pending events, no more
  // often than keeps it responsive, shows the progress, and answers stop_key
  // once Escape was pressed or the window was asked to close.
  int wait_for_key(int delay_ms, const run_progress& progress);
  bool on_window_event(QEvent* event);
  // Sets the bar to the frames read of the total, or to busy when the total
  // is unknown, with the frame count as its text.
  void show_progress(const run_progress& progress);

  QString start_directory_;
  files_chooser choose_files_;
  movie_converter convert_;
  std::unique_ptr<QWidget> window_;
  QLabel* title_ = nullptr;
  QLabel* credit_ = nullptr;
  QPushButton* button_ = nullptr;
  QLabel* status_ = nullptr;
  QWidget* progress_ = nullptr;  // the bar and the line on how to stop
  QProgressBar* progress_bar_ = nullptr;
  QLabel* queue_line_ = nullptr;  // which file of how many
  QWidget* results_ = nullptr;    // the summary and the list, shown for more than one file
  QLabel* summary_ = nullptr;
  QTreeWidget* rows_ = nullptr;

  file_queue queue_;
  std::vector<queued_file> shown_;  // what each row shows now; paths unused
  // Listings under way, by the number they were asked for in; the results
  // wait in listed_ until every earlier one is in.
  std::map<std::uint64_t, std::jthread> pending_listings_;
  std::map<std::uint64_t, std::vector<found_input>> listed_;
  std::uint64_t next_listing_ = 0;
  std::mutex arrived_mutex_;
  std::map<std::uint64_t, std::vector<found_input>> arrived_;  // under arrived_mutex_
  QTimer* listing_arrived_ = nullptr;  // started by a listing thread once it left its list

  std::uint64_t next_to_join_ = 0;

  bool queue_running_ = false;
  bool stop_requested_ = false;
  bool close_after_run_ = false;
  std::chrono::steady_clock::time_point last_events_handled_;
};

}  // namespace stirreel
