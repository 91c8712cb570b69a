// The window mode: a title, a credit line, a button that opens the file
// dialog, and a status line that shows how the last conversion went. Several
// files chosen at once, or files and folders dropped on the window, are
// converted side by side where the CPUs allow, with a list of what became of
// each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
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
  // was closed: a close that is taken ends every loop running then, a
  // dialog's too. A QApplication must exist. `argument_zero` is the path the
  // program was started by.
  explicit MainWindow(const QString& argument_zero, event_loop loop = event_loop::run,
                      files_chooser choose_files = platform_files_chooser,
                      movie_converter convert = convert_movie);
  // The same window with a dialog that gives one file at a time.
  MainWindow(const QString& argument_zero, event_loop loop, file_chooser choose_file,
             movie_converter convert = convert_movie);
  // Stops the listings of dropped folders still under way and the running
  // files, and waits for each: every running file finishes its movie. Qt's
  // aboutToQuit (on Windows a session's end) does the same for the files.
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Bound to the press of any mouse button on the button. Unless the queue
  // is busy or the dialog is open already, opens the dialog once the press
  // has been handled (from the event loop, never inside the mouse handler)
  // and, unless it was cancelled, adds the chosen videos as add_paths does;
  // a choice made while the window was closed is dropped. Each file's
  // outcome shows in the status line: "Generated" and the output path on a
  // second line, "Canceled", or "Not support file". A failure raised by the
  // conversion is printed on standard error and shown as "Not support file";
  // nothing escapes. The event is not used.
  //
  // The queue is a state machine on the event loop that runs the window,
  // with no loop of its own: the conversions and the listings run on threads
  // of their own, and their ends come back as queued calls. While it is busy
  // (busy()), a progress bar shows below the status line with how to stop
  // under it, both hidden again once the run is over; a press on the button
  // then does nothing, Escape stops the run (stop_run), and closing the
  // window, SIGINT, SIGTERM or SIGHUP (main.cpp), or a session's end stops
  // the run and closes the window once every running movie is finished.
  //
  // Several files run side by side where the CPUs allow (file_queue's
  // start_next). With more than one file, a line above the bar says how many
  // run and how many are done, the bar shows the whole queue, and a list
  // below shows every file's state and result and, once the run is over, a
  // summary line; activating a row with a movie opens the movie in the
  // platform's player. Each file's console lines come out as one block, in
  // the list's order; a file that runs while every file before it is done
  // writes its lines as they come, as a lone file does.
  void file_dialog(QMouseEvent* event);

  // Adds `paths` (files and folders, as dropped on the window) to the queue
  // and starts what may start. Folders are listed on a thread of their own
  // (list_inputs), so the window stays responsive; their files join in the
  // order the paths were given (listing_order), also when added while the
  // queue runs. Paths added while a stop winds down join a new run once it
  // is over.
  void add_paths(const QStringList& paths);

  // True while paths handed to add_paths are still being listed.
  bool listing() const { return listings_.waiting(); }

  // True while files wait or run or paths are being listed: the window's one
  // notion of a run under way.
  bool busy() const { return queue_.busy() || listing(); }

  // Stops the run, as Escape does: every running file finishes its movie
  // and is marked stopped, the waiting ones are marked not done, and paths
  // still being listed join as not done, a row each.
  // Nothing when the queue is not busy.
  void stop_run();

  // The CPUs the queue shares out among its files, in place of usable_cpus()
  // read at each run's start; 0 goes back to that. For tests and benchmarks.
  void use_cpus(unsigned cpus) { cpus_override_ = cpus; }

  // The queue as it stands, for tests.
  const file_queue& queue() const { return queue_; }

  // The status text the status line shows.
  QString file_name() const;

  // The top-level window, for tests and for the toolkit.
  QWidget& window() const;

 private:
  // A file being converted on its own thread.
  struct running_file {
    std::string path;  // a copy: the queue's list grows while this runs
    // Its console lines, when another file's block is still to come first;
    // null while they go straight to standard output.
    std::unique_ptr<std::ostringstream> block;
    std::string failure_line;  // with a block: the line for standard error, after it
    std::atomic<std::int64_t> frames_read{0};
    std::atomic<std::int64_t> frames_total{0};
    std::jthread thread;
  };

  void set_file_name(const QString& text);
  // Opens the dialog and adds what was chosen.
  void choose_files();
  // The one place the run's state moves on: starts what may start, writes
  // the blocks now due, ends a stop that has wound down (closing the window,
  // or starting what came during it), and brings the view up to date.
  void settle();
  // A new list and a new run: the rows and the console's order start afresh.
  void start_list();
  // Starts as many waiting files as the CPUs allow, each on a thread of its own.
  void start_files();
  // Takes the outcomes the conversion threads left in finished_.
  void take_finished();
  // Records what the threads that ended left, and writes the blocks now due.
  void record_finished();
  // Stops every running file and waits for each to finish its movie, on
  // this thread: the process ends next (a session's end, the destructor).
  void finish_running_now();
  // Writes the console blocks of the files now done, in the list's order,
  // up to the first file still waiting or running, each followed by its
  // failure's line on standard error.
  void write_blocks();
  // Lists `paths` (the bytes of paths on disk) as add_paths does.
  void add_local_paths(std::vector<std::string> paths);
  // Takes what the listing threads left in arrived_, in listing order.
  void take_arrived();
  // What listing `number` found, in its turn: given up by a stop, held
  // for the run after a stop, or joined to the queue.
  void receive(std::uint64_t number, const std::vector<found_input>& batch);
  // Brings the list's new and changed rows, the line above the bar and the
  // summary up to date.
  void show_queue();
  // Shows how far the running files have come: the bar, and the rows of
  // the running files.
  void show_progress();
  void open_movie_of(QTreeWidgetItem* row);
  bool accepts_drop(QDropEvent* event) const;
  bool on_window_event(QEvent* event);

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
  event_loop loop_;
  // Listings under way, by their listing_order number.
  std::map<std::uint64_t, std::jthread> pending_listings_;
  listing_order listings_;
  std::mutex arrived_mutex_;
  std::map<std::uint64_t, std::vector<found_input>> arrived_;  // under arrived_mutex_
  QTimer* listing_arrived_ = nullptr;  // started by a listing thread once it left its list

  // The run: the files being converted by their index in the queue, the
  // outcomes their threads left, and the blocks of lines that wait for an
  // earlier file's.
  std::map<std::size_t, std::unique_ptr<running_file>> running_;
  std::mutex finished_mutex_;
  std::vector<std::pair<std::size_t, queued_file>> finished_;  // under finished_mutex_
  QTimer* file_finished_ = nullptr;  // started by a conversion thread once it left its outcome
  QTimer* progress_timer_ = nullptr;
  // The console lines of the files done whose turn to write them has not
  // come, and the line each has for standard error, if any.
  std::map<std::size_t, std::pair<std::string, std::string>> blocks_;
  std::size_t next_block_ = 0;    // every file before it has written its block
  std::size_t followed_row_ = 0;  // the row the list last scrolled to
  unsigned cpus_ = 1;
  unsigned cpus_override_ = 0;

  bool list_open_ = false;  // the rows tell of the run under way
  // A stop winds down until every file it stopped has ended and every
  // listing asked for before it (numbers below first_listing_after_stop_)
  // has come back; what arrives meanwhile waits in after_stop_.
  bool stopping_ = false;
  std::uint64_t first_listing_after_stop_ = 0;
  std::vector<found_input> after_stop_;
  std::atomic<bool> stop_requested_{false};  // read by the conversion threads
  bool closing_ = false;       // closed during a run: the window closes once it is over
  bool closed_ = false;        // a close was taken
  bool dialog_asked_ = false;  // the dialog is open or about to open
};

}  // namespace stirreel
