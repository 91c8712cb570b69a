// The window's queue of inputs: which files a choice or a drop brings, in
// what order, and what became of each. No widget and no event loop here: the
// window shows the queue and runs it (main_window.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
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
  // The name its row shows: the path below the folder that was dropped or
  // chosen, that folder's own name first ("cam/day 2/clip.mp4"), or the file
  // name of a file given itself. Empty: the path's file name.
  std::string shown;
  // What the path names on disk (file_identity); empty: not told yet.
  std::string identity;
};

// What names a file on disk, whatever path reaches it, links followed: its
// device and inode (on Windows its volume and file index), as text. Empty
// when it cannot be told: a path that is gone or closed to us. Never throws.
std::string file_identity(const std::string& path);

// The name a movie takes, as a key that every spelling of it shares on the
// file systems videos live on: its folder's path with links resolved, then the
// whole path in Unicode's canonical decomposition and case folding, so that
// "\xc3\x89t\xc3\xa9_move.mov" and "\xc3\xa9t\xc3\xa9_move.mov" share
// one, as exFAT, FAT, NTFS, APFS and a casefolded ext4 folder take them for one
// name. A name that is not UTF-8 (an old card's Latin-1 bytes) has its ASCII
// letters folded only. Never throws. Where the volume does tell two such
// names apart, their files merely take turns, and the second is skipped as
// one with the same movie name: never two movies in one.
std::string movie_name_key(const std::string& movie);

// True for a name that no folder's listing brings: our own movies
// ("*_move.mov") and what cameras write beside each video, which is no video
// of its own: DJI's and GoPro's low-resolution proxies (.LRF, .LRV), GoPro's
// thumbnails (.THM) and subtitle tracks of flight data (.SRT). A proxy is an
// MP4 of its video's base name, which would take the video's movie name.
// ASCII letters compare in either case.
bool left_out_of_listings(std::string_view name);

// The order names are listed in, the same on every platform and in every
// locale: runs of digits compare by their value, so "clip2" comes before
// "clip10" as in a file manager; everything else compares byte by byte, and
// names equal by value ("clip02", "clip2") fall back to their bytes.
bool name_order(std::string_view a, std::string_view b);

// What `paths` bring, in their order, each with its shown name and identity. A folder stands for
// the files in it and in its subfolders, depth first, each folder's entries in name_order, with an
// unreadable_folder entry for itself or any folder in it that cannot be listed; hidden entries (a
// name starting with ".", as our unfinished movies' do) and left_out_of_listings names are
// left out, and links to folders are not
// followed, so a loop of links ends. Anything else (a file, a link to one, a path that is gone)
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
  failed,       // the video library failed during the run; `movie` names what it kept, if any
  same_movie,   // not converted: its movie would replace one an earlier file of the run wrote
  not_done,     // stopped before its turn
};
inline constexpr std::size_t file_result_count = 11;

struct queued_file {
  std::string path;   // UTF-8
  std::string shown;  // the name its row shows (found_input::shown), never empty once queued
  file_result result = file_result::waiting;
  std::int64_t frames_kept = 0;
  bool stopped = false;  // stopped during its run: the movie holds the frames kept so far
  // The output path, once a movie was finished, also by a run that failed
  // midway; empty otherwise.
  std::string movie;
  std::string converter_result;  // what the converter returned; empty when it threw
  std::string movie_of;          // same_movie: the shown name of the file that wrote the movie
  unsigned cpus = 0;             // while it runs: the CPUs it was given
};

// The result's text in a file's row: "12 frames kept", "no motion", "not a
// video" and so on.
std::string result_text(const queued_file& file);

// Converts `path` with `convert` as the window converts one file (the
// console lines as always) and tells what became of it. A failure the
// converter raises is printed on standard error, in one write, and becomes
// failed, with the movie and the frames it kept when the converter finished
// one before it failed (run_report::movie_finished); nothing escapes. With
// `failure_line`, that line goes there instead, for a caller that holds the
// file's console lines back to write it after them. `options.report` is replaced
// by the call's own. Safe to call from several threads at once with a converter that is.
queued_file convert_queued(const std::string& path, const movie_converter& convert,
                           convert_options options, std::string* failure_line = nullptr);

// A file of the queue that start_next started, and the CPUs it may use.
struct started_file {
  std::size_t index;
  unsigned cpus;
};

// The queue of one run of the window: its files in the order they were
// chosen or dropped, which of them run, and what became of the others. Not
// thread-safe: the window's thread alone uses it. Each call costs about the
// same however long the list is, but for stop(), which visits every file once.
class file_queue {
 public:
  // Adds `batch` at the end of the list and returns how many of it joined.
  // Files already in the list are left out, compared by what they name on
  // disk (a folder and a link to it bring the same files once), and so are
  // left_out_of_listings names, except a lone file that makes the whole of
  // an empty list, which is converted whatever its name, as the window
  // always did. An unreadable_folder entry joins as done, unreadable. With
  // `as_not_done` the batch joins as not done: what a stop gave up.
  std::size_t add(const std::vector<found_input>& batch, bool as_not_done = false);

  // Drops every file: the list of a new run. The caller decides when a run
  // begins (the window: once the last one, its listings included, is over);
  // nothing may run.
  void start_afresh();

  // Starts the first waiting file that may run now beside the running ones,
  // with `cpus` usable CPUs in all, marks it running and returns it with its
  // share of them (share_cpus, runs_alone in usable_cpus.h); nullopt when
  // none may start now. The files start in their order, with two
  // exceptions, so that no movie replaces another of the same run:
  // - A file whose movie would take the name of a running file's movie waits
  //   until that one is done.
  // - A file whose movie would replace one that a file of this run wrote is
  //   not converted: it becomes same_movie, and both sources and the movie
  //   are left as they are. A movie a failed run kept counts too.
  // Both compare movie_name_key, so that a case-insensitive card counts
  // "Clip_move.mov" and "clip_move.mov" as one.
  // A file that would need more CPUs than are free waits for them.
  std::optional<started_file> start_next(unsigned cpus);

  // Records what became of the running file at `index` and frees its CPUs.
  void finish(std::size_t index, queued_file outcome);

  // Marks every waiting file not done.
  void stop();

  // True while a file waits or runs.
  bool busy() const { return count(file_result::waiting) + count(file_result::running) > 0; }

  // How many files have `result` now.
  std::size_t count(file_result result) const { return counts_[static_cast<std::size_t>(result)]; }

  const std::vector<queued_file>& files() const { return files_; }

  // The indices of the files whose result changed since the last call, in
  // no particular order, once each: what a view of the list has to redraw.
  // Files added since are not among them; they come after the view's rows.
  std::vector<std::size_t> take_changed();

  // The line under the finished list, such as "14 files: 9 with motion, 3
  // without, 2 not videos"; every kind of result with no file is left out.
  std::string summary() const;

 private:
  void set_result(std::size_t index, file_result result);

  std::vector<queued_file> files_;
  std::set<std::string> queued_identities_;  // what each file names on disk, to leave out a second
  std::array<std::size_t, file_result_count> counts_{};
  std::size_t first_waiting_ = 0;  // no file before it waits
  unsigned cpus_in_use_ = 0;
  // The movie_name_key of each file's movie, worked out at its first turn;
  // empty until then.
  const std::string& movie_key_of(std::size_t index);
  std::vector<std::string> movie_keys_;
  // The movie names the running files will write, by movie_name_key, with
  // the index of the file that claimed each.
  std::map<std::string, std::size_t> claimed_movie_names_;
  // The movies this run wrote, by movie_name_key: the writer's index.
  std::map<std::string, std::size_t> written_movies_;
  std::vector<std::size_t> changed_;
  std::vector<bool> is_changed_;
};

// Hands on listings in the order they were asked for, whichever ends first:
// drops and choices join the queue in the order the person made them. Not
// thread-safe: the window's thread alone uses it.
class listing_order {
 public:
  // The number of a new listing, one more than the last.
  std::uint64_t ask() { return next_asked_++; }

  // Takes what listing `number` found; returns the listings now due, this
  // one and every later one that came early, in their order. A number never
  // asked for, or taken already, is ignored.
  std::vector<std::pair<std::uint64_t, std::vector<found_input>>> arrive(
      std::uint64_t number, std::vector<found_input> found);

  // True while some listing asked for has not arrived.
  bool waiting() const { return next_due_ < next_asked_; }

  // How many listings were asked for, and how many were handed on: every
  // number below due() has been.
  std::uint64_t asked() const { return next_asked_; }
  std::uint64_t due() const { return next_due_; }

 private:
  std::uint64_t next_asked_ = 0;
  std::uint64_t next_due_ = 0;
  std::map<std::uint64_t, std::vector<found_input>> early_;
};

}  // namespace stirreel
