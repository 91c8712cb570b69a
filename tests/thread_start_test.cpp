// A thread that cannot start, wherever it is started: by the filter, by our
// capture and writer, by OpenCV's pool or by FFmpeg. A process under a limit
// on its threads (a container's pids limit, a batch job's, systemd's
// TasksMax) meets it. The work then goes on with fewer threads: every run
// gives the lines of a run without the failure, and a movie that holds every
// kept frame.
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "hostile_inputs.h"
#include "motion_filter.h"
#include "test_support.h"
#include "thread_starts.h"

namespace stirreel {
namespace {

namespace fs = testing::fs;

// What a run printed and wrote.
struct run_result {
  std::string result;
  std::vector<std::string> lines;
  std::vector<cv::Mat> movie;
  int starts = 0;  // the threads it started or tried to
};

run_result convert(const fs::path& clip, unsigned cpus, int failing, bool from_then_on) {
  std::ostringstream console;
  convert_options options;
  options.console = &console;
  options.cpus = cpus;
  testing::fail_thread_starts(failing, from_then_on);
  run_result run;
  try {
    run.result = convert_movie(clip.string(), options);
  } catch (const std::exception& error) {
    run.result = std::string("threw: ") + error.what();
  }
  run.starts = testing::thread_starts();
  testing::fail_thread_starts(0);
  run.lines = testing::lines_of(console.str());
  if (run.result != failure_marker) run.movie = testing::read_all_frames(run.result);
  return run;
}

struct start_case {
  const char* name;
  unsigned cpus;
  void (*make_clip)(const fs::path& clip);
};

// Busy footage, every frame kept: on 5 CPUs the movie is written by two
// encoders side by side, a group of twelve frames each in turn.
void busy_clip(const fs::path& clip) {
  testing::ffmpeg(
      "-f lavfi -i testsrc2=s=320x240:r=25:d=3 -threads 1 -c:v libx264 "
      "-preset veryfast -g 25 -bf 2 -pix_fmt yuv420p " +
      testing::quoted(clip));
}

// A camera's quiet scene where something crosses now and then, with a key
// frame every two seconds: on 15 CPUs it is read in stretches side by side.
void camera_clip(const fs::path& clip) {
  testing::ffmpeg(
      "-f lavfi -i testsrc2=s=320x240:r=25:d=1,trim=end_frame=1,loop=loop=-1:size=1,"
      "trim=duration=12,setpts=N/25/TB -f lavfi -i color=c=red:s=80x120:r=25:d=12 "
      "-filter_complex \"[0][1]overlay=x='mod(t*500,320)':y=0:"
      "enable='between(mod(t+0.7,2.3),0,0.3)'\" -threads 1 -c:v libx264 -preset veryfast "
      "-g 50 -bf 3 -pix_fmt yuv420p " +
      testing::quoted(clip));
}

class ThreadStarts : public testing::temp_dir_test {};

TEST_F(ThreadStarts, AnyThreadThatCannotStartLeavesTheLinesAndTheMovieWhole) {
  const start_case cases[] = {
      {"busy footage, two encoders side by side, 5 CPUs", 5, busy_clip},
      {"camera footage read in stretches, 15 CPUs", 15, camera_clip},
      {"busy footage on 2 CPUs", 2, busy_clip},
  };
  const auto expect_as_reference = [](const run_result& run, const run_result& reference,
                                      const std::string& what) {
    EXPECT_EQ(run.result, reference.result) << what;
    EXPECT_EQ(run.lines, reference.lines) << what;
    EXPECT_EQ(run.movie.size(), reference.movie.size()) << what;
    if (run.movie.size() != reference.movie.size()) return;
    for (std::size_t k = 0; k < run.movie.size(); ++k) {
      // Another split of the encoding gives other bytes, never another picture.
      EXPECT_GT(cv::PSNR(run.movie[k], reference.movie[k]), 30.0) << what << ", frame " << k;
    }
  };
  bool first_of_process = true;
  for (const start_case& c : cases) {
    const fs::path clip = dir_ / (testing::test_name_of(c.name) + ".mp4");
    c.make_clip(clip);
    // The process's first run, with no thread to be had at all: OpenCV's
    // pool, which starts its threads once for the process, is left with
    // none, and every later run works without them.
    std::optional<run_result> without_any_thread;
    if (first_of_process) without_any_thread = convert(clip, c.cpus, 1, true);
    first_of_process = false;
    const run_result reference = convert(clip, c.cpus, 0, false);
    ASSERT_NE(reference.result, failure_marker) << c.name;
    ASSERT_GT(reference.lines.size(), 2u) << c.name;
    ASSERT_EQ(reference.movie.size(), reference.lines.size() - 1) << c.name;
    ASSERT_GT(reference.starts, 0) << c.name;
    if (without_any_thread) {
      expect_as_reference(*without_any_thread, reference,
                          std::string(c.name) + ", first run of the process, no thread at all");
    }

    struct failure {
      int start;
      bool from_then_on;
    };
    std::vector<failure> failures;
    for (int start = 1; start <= reference.starts; ++start) failures.push_back({start, false});
    failures.push_back({1, true});  // no thread at all beyond the caller's
    for (const failure& f : failures) {
      const std::string what = std::string(c.name) + ", thread start " + std::to_string(f.start) +
                               (f.from_then_on ? " and every later one" : "") + " failing";
      expect_as_reference(convert(clip, c.cpus, f.start, f.from_then_on), reference, what);
    }
  }
}

}  // namespace
}  // namespace stirreel
