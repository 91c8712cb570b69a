// The window's queue of inputs: which files a choice or a drop brings, in
// what order, and what became of each. No widget and no event loop here: the
// window shows the queue and runs it (main_window.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "motion_filter.h"

namespace stirreel {

// Runs one conversion; convert_movie unless a test stands in for it.
using movie_converter =
    std::function<std::string(const std::string& filename, const convert_options& options)>;

// One thing a choice or a drop brought: a file to convert in its turn, or a
// folder that could not be read, which has its row at once.
struct found_input {
  std::string path;  // UTF-8, as the person gave it or joined to the folder's path
  bool unreadable_folder = false;
};

// The order names are listed in, the same on every platform and in every
// locale: runs of digits compare by their value, so "clip2" comes before
// "clip10" as in a file manager; everything else compares byte by byte, and
// names equal by value ("clip02", "clip2") fall back to their bytes.
bool name_order(std::string_view a, std::string_view b);

// What `paths` bring, in their order. A folder stands for the files in it and
// in its subfolders, depth first, each folder's entries in name_order, with
// an unreadable_folder entry for itself or any folder in it that cannot be
// listed; hidden entries (a name starting with ".", as our unfinished movies'
// do) are left out, and links to folders are not followed, so a loop of
// links ends. Anything else (a file, a link to one, a path that is gone)
// stands for itself: its turn tells what became of it. Checks `stop` between
// entries and returns what it found so far once a stop was asked for. Never
// throws for what it finds on disk.
std::vector<found_input> list_inputs(const std::vector<std::string>& paths,
                                     std::stop_token stop = {});

// What became of a file of the queue.
enum class file_result {
  waiting,      // not started yet
  running,      // being converted now
  kept_frames,  // a movie with at least one frame
  no_motion,    // a movie with none
  not_a_video,  // no first frame could be read
  unreadable,   // a file that cannot be opened for reading, or a folder that cannot be listed
  not_found,    // removed or renamed before its turn
  not_written,  // a video whose movie could not be written
  failed,       // the video library failed during the run
  not_done,     // stopped before its turn
};

struct queued_file {
  std::string path;  // UTF-8
  file_result result = file_result::waiting;
  std::int64_t frames_kept = 0;
  bool stopped = false;          // stopped during its run: the movie holds the frames kept so far
  std::string movie;             // the output path, once a movie was finished; empty otherwise
  std::string converter_result;  // what the converter returned; empty when it threw
};

// The result's text in a file's row: "12 frames kept", "no motion", "not a
// video" and so on.
std::string result_text(const queued_file& file);

// Converts `path` with `convert` as the window converts one file (the
// console lines as always) and tells what became of it. A failure the
// converter raises is printed on standard error and becomes failed; nothing
// escapes. `options.report` is replaced by the call's own.
queued_file convert_queued(const std::string& path, const movie_converter& convert,
                           convert_options options);

class file_queue {
 public:
  // Adds `batch` and returns how many of it joined. When nothing waits or
  // runs, the last run's files are dropped first: the list tells of one run.
  // Files already in the list are left out, and so are our own outputs
  // (names ending in "_move.mov"), except a lone file added to an idle queue,
  // which is converted whatever its name, as the window always did. An
  // unreadable_folder entry joins as done, unreadable.
  std::size_t add(const std::vector<found_input>& batch);

  // Marks the first waiting file running and returns its index, or nullopt
  // when none waits.
  std::optional<std::size_t> start_next();

  // Records what became of the running file at `index`.
  void finish(std::size_t index, queued_file outcome);

  // Marks every waiting file not done.
  void stop();

  // True while a file waits or runs.
  bool busy() const;

  const std::vector<queued_file>& files() const { return files_; }

  // The line under the finished list, such as "14 files: 9 with motion, 3
  // without, 2 not videos"; every kind of result with no file is left out.
  std::string summary() const;

 private:
  std::vector<queued_file> files_;
  std::set<std::string> queued_paths_;  // every file's path made comparable, to leave out a second
};

}  // namespace stirreel
