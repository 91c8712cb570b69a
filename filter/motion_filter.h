// The motion filter: keeps the frames of a video in which something moved.
//
// Everything here is independent of any window toolkit and of the process's
// signals; front ends reach the filter through convert_movie and the key-wait
// seam below. How the output is named is output_path.h; how a frame is scored
// and its score written, motion_score.h.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "motion_score.h"
#include "output_path.h"

namespace stirreel {

// A frame is kept when its motion score is strictly greater than this.
inline constexpr double motion_threshold = 5.0;
// Milliseconds handed to the key wait after every frame.
inline constexpr int key_wait_ms = 10;
// A key wait that returns this code stops the run; the output is finished.
inline constexpr int stop_key = 27;
// What convert_movie returns instead of a path when the run failed.
inline constexpr std::string_view failure_marker = "ERROR";

// How far a run has come, handed to the key wait after every frame.
struct run_progress {
  std::int64_t frames_read = 0;   // frames decoded so far, the first one included
  std::int64_t frames_total = 0;  // the container's frame count, or 0 when it does not say
};

// Called after every frame with key_wait_ms and the progress so far. Returns
// the code of a key that was pressed, or -1 for none; stop_key ends the run.
// It may handle a front end's pending events, but must not throw.
using key_wait = std::function<int(int delay_ms, const run_progress& progress)>;

// The default key wait: no key is ever pressed and it returns at once.
int no_key_pressed(int delay_ms, const run_progress& progress);

// What became of a run, beyond the returned path: enough for a front end to
// tell "no motion" from kept frames, and a file that is no video from a movie
// that could not be written.
struct run_report {
  bool first_frame_read = false;  // false: the input is no video the library can read
  std::int64_t frames_kept = 0;   // frames in the movie, when one was finished
  // The movie was finished and put in place at output_path_for(filename),
  // also by a run that then threw.
  bool movie_finished = false;
  bool stopped = false;  // the key wait answered stop_key
};

struct convert_options {
  std::ostream* console = nullptr;  // where the console lines go; nullptr means standard output
  key_wait wait_key = no_key_pressed;
  run_report* report = nullptr;  // filled in on every way out, a throw included, unless nullptr
  // The CPUs this run may keep busy, which its decoder's, conversion's and
  // encoder's threads follow; 0: every CPU the process may use (usable_cpus).
  // Several runs side by side each get their share. The lines and the
  // movie's frames are the same on any count; the movie's bytes follow the
  // encoder's slice threads, so two counts can give two encodings of them.
  unsigned cpus = 0;
};

// Sets up the video library for this process, once: the environment
// variables through which OpenCV hands its options to FFmpeg, OpenCV's own
// thread count and its logging. Returns the CPUs this process may use, as
// counted then, which a run's threads follow unless convert_options::cpus
// says otherwise. convert_movie calls it first thing; a front end that
// converts on several threads calls it before they start, since changing the
// environment while another thread reads it is a race.
unsigned configure_video_library();

// Reads the video at `filename` (handed to the video library unchanged) and
// writes beside it, at output_path_for(filename), a QuickTime movie (MPEG-4
// Part 2, FourCC "mp4v", the first frame's size, as many frames per second as
// the frames have channels) holding every frame whose green mean absolute
// difference from the frame before exceeds motion_threshold. The first frame
// is never written.
//
// The movie is written under a temporary name in the output's folder (see
// unfinished_movie in movie_file.h) and, once finished, checked and synced to
// the disk, renamed to the output's name in one step, replacing a file or
// link that stood there; the folder is synced after the rename, so a returned
// path names a movie that survives a power cut. Until then an earlier file of
// that name is untouched, and a movie that could not be finished never takes
// its name: its temporary file is removed. Only a process killed outright (or
// a power cut) leaves the temporary file behind.
//
// Frames are read as grab_next_frame (frame_pipeline.h) reads them: damaged
// stretches that the decoder refuses are skipped, and the run goes on to the
// real end of the input. A frame's position counts the frames the library
// gave, not the reads it refused. Frames decoded in part come concealed, and
// for video without B frames the same on every run: the video library as we
// build it decodes a video on one thread from its first damage on
// (tools/contrib/opencv-*/). Next to damage in video with B frames, a frame
// can still differ between runs.
//
// Console lines, each flushed as it is written: "True" or "False" for the
// first read, then for every kept frame its position divided by the channel
// count, a space and format_score(score).
//
// Returns the output path once the movie is in place: at the end of the
// input, at a frame that cannot be converted, or when the key wait returned
// stop_key. Returns failure_marker, leaving the output's name as it was, when
// no first frame could be read, when something other than a file or a link
// stands at the output's name, or when the movie could not be written and
// finished (a folder that cannot be written, a full disk, a file size limit,
// a temporary file removed during the run, a sync of the movie or of its
// folder that failed), and when the input could not be read to its end (its
// storage failed, or stalled for longer than the library's read timeout; see
// read_failure in frame_pipeline.h).
//
// Throws cv::Exception (or std::exception) when the video library fails during
// a run, for instance on a frame that cannot be converted. The frames written
// before the failure are still finished as a movie and moved into place when
// that succeeds. The capture and the writer are closed on every way out.
std::string convert_movie(const std::string& filename, const convert_options& options = {});

}  // namespace stirreel
