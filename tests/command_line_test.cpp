// The built executable run as a user runs it, in a temporary working folder.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "test_support.h"

namespace stirreel {
namespace {

using testing::fs::path;

// Starts the built program as a child process with the temporary folder as its working directory,
// then judges it by exit status, error output, printed lines and the movie on disk. The checks
// share one contract: the first line is True or False, the last is the result, and between them
// stands one progress line for each frame of the movie, so lines.size() - 2 is the movie's frame
// count. The exit status is 0 even when a conversion fails, so only the last line tells. Tests
// that act during a run pass run_process a callback, which gets the process id and the output so
// far.
class CommandLine : public testing::temp_dir_test {
 protected:
  testing::process_result run(const std::vector<std::string>& arguments) {
    return testing::run_process(STIRREEL_EXECUTABLE, arguments, dir_);
  }

  // A clip in which every frame after the first moves.
  static void make_clip(const path& file, int frame_count = 9) {
    std::vector<cv::Mat> frames;
    // Frame i is drawn with 9 * i (0, 9, 18 and so on), so neighbours differ. A clip of n frames
    // therefore gives n - 1 kept frames: the default 9 give 8.
    for (int i = 0; i < frame_count; ++i) frames.push_back(testing::textured_frame(96, 64, 9 * i));
    testing::fs::create_directories(file.parent_path());
    testing::write_mp4_clip(file, frames);
  }
};

TEST_F(CommandLine, ConvertsTheFileNamedUnderTheWorkingDirectory) {
  struct cli_case {
    const char* argument;
    // Written without a leading slash even where the argument has one: joining an absolute path to
    // dir_ would discard dir_ and put the clip outside the temporary folder.
    const char* clip;    // where the clip is made, relative to the working folder
    const char* output;  // the output path as printed, relative to the working folder
  };
  // The printed path is "./" followed by the argument as given, so a leading slash is not
  // collapsed: "/videos/clip.mp4" comes out as ".//videos/clip_move.mov".
  const cli_case cases[] = {
      {"clip.mp4", "clip.mp4", "./clip_move.mov"},
      {"sub/clip.mp4", "sub/clip.mp4", "./sub/clip_move.mov"},
      {"/videos/clip.mp4", "videos/clip.mp4", ".//videos/clip_move.mov"},
      {"my clip.mp4", "my clip.mp4", "./my clip_move.mov"},
  };
  for (const cli_case& c : cases) {
    SCOPED_TRACE(c.argument);
    make_clip(dir_ / c.clip);

    const testing::process_result result = run({c.argument});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = testing::lines_of(result.out);
    // Fatal, because front() and back() need a line to read and lines.size() - 2 would wrap round
    // to a huge number on fewer than two.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "True");
    EXPECT_EQ(lines.back(), std::string("Generated ") + c.output);
    EXPECT_EQ(lines.size(), 2u + 8u) << "every frame after the first moves";
    EXPECT_EQ(testing::read_all_frames(dir_ / c.output).size(), lines.size() - 2);
  }
}

TEST_F(CommandLine, ReportsWhatItCannotConvert) {
  struct failing_case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> expected_lines;
  };
  // A clip that exists, but outside the working folder: the argument is
  // still looked up below it.
  const path outside = dir_ / "outside" / "clip.mp4";
  make_clip(outside);
  testing::fs::create_directory(dir_ / "work");
  const failing_case cases[] = {
      {"missing file", {"missing.mp4"}, {"False", "Not support file"}},
      {"absolute path outside the working folder",
       {outside.string()},
       {"False", "Not support file"}},
      {"not a video", {"notes.mp4"}, {"False", "Not support file"}},
  };
  std::ofstream(dir_ / "work" / "notes.mp4") << "just text\n";
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not run(), which would start in dir_: from "work", the clip in "outside" can be reached only
    // if the absolute argument is taken as it stands.
    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, c.arguments, dir_ / "work");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "") << "no library message reaches the terminal";
    EXPECT_EQ(testing::lines_of(result.out), c.expected_lines);
  }
  EXPECT_FALSE(testing::fs::exists(dir_ / "outside" / "clip_move.mov"));
  // The empty braces are the end iterator, so the distance is the number of entries: 1 is
  // notes.mp4 alone.
  EXPECT_EQ(std::distance(testing::fs::directory_iterator(dir_ / "work"), {}), 1)
      << "nothing but the input stays in the working folder";
}

TEST_F(CommandLine, ABlockedOutputPathIsNotReportedAsGenerated) {
  make_clip(dir_ / "clip.mp4");
  // A folder cannot be replaced by renaming a file onto it, so the movie can never take this name.
  testing::fs::create_directory(dir_ / "clip_move.mov");

  const testing::process_result result = run({"clip.mp4"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // Exactly two lines: the clip opens, yet no progress line is printed, though its frames move.
  EXPECT_EQ(testing::lines_of(result.out), (std::vector<std::string>{"True", "Not support file"}));
  EXPECT_TRUE(testing::fs::is_directory(dir_ / "clip_move.mov"));
}

// What stands in the folder under the unfinished movie's name pattern.
std::vector<path> unfinished_movies_in(const path& folder) {
  std::vector<path> found;
  for (const auto& entry : testing::fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // The part between prefix and suffix is left open. The prefix holds the clip's stem, so this
    // finds only movies made from clip.mp4.
    if (name.starts_with(".clip_move.unfinished-") && name.ends_with(".mov")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

std::string contents_of(const path& file) {
  std::ifstream in(file, std::ios::binary);
  // Stream buffer iterators keep whitespace and line ends. A file that cannot be opened gives an
  // empty string, which never equals the earlier movie's text.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(CommandLine, OnlyAFinishedMovieTakesTheOutputName) {
  // Long enough that the run is still going when the callback deletes its unfinished movie.
  constexpr int frame_count = 600;
  make_clip(dir_ / "clip.mp4", frame_count);
  const path output = dir_ / "clip_move.mov";
  const path elsewhere = dir_ / "elsewhere.mov";
  const std::string earlier = "an earlier movie, to be kept unless a new one is finished";

  // An unlimited run first: the movie is the same every time, so its size
  // tells where a limit falls. Its index is its last box, longer than 8 bytes.
  ASSERT_EQ(testing::lines_of(run({"clip.mp4"}).out).back(), "Generated ./clip_move.mov");
  const std::uintmax_t full_size = testing::fs::file_size(output);

  struct output_case {
    const char* name;
    std::function<void()> set_up;  // what stands at the output's name before the run
    // 0 sets no limit.
    std::uintmax_t file_size_limit;
    bool delete_unfinished_midway;
    bool generated;
  };
  const auto earlier_file = [&] { std::ofstream(output, std::ios::binary) << earlier; };
  const auto nothing = [] {};
  const output_case cases[] = {
      {"size limit reached midway", earlier_file, full_size / 2, false, false},
      {"size limit reached midway, no earlier file", nothing, full_size / 2, false, false},
      {"size limit reached inside the index", earlier_file, full_size - 8, false, false},
      {"the unfinished movie deleted during the run", earlier_file, 0, true, false},
      {"room to spare replaces an earlier file", earlier_file, full_size + 4096, false, true},
      {"a link at the output's name is replaced, its target untouched",
       [&] {
         std::ofstream(elsewhere, std::ios::binary) << earlier;
         // The link holds the bare name "elsewhere.mov", which is resolved from the link's own
         // folder.
         testing::fs::create_symlink(elsewhere.filename(), output);
       },
       0, false, true},
  };
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not its target, so both names have to be cleared before the next case
    // sets up.
    testing::fs::remove(output);
    testing::fs::remove(elsewhere);
    c.set_up();
    // Taken after the set-up and before the run. symlink_status looks at the name itself, without
    // following a link.
    const bool existed = testing::fs::exists(testing::fs::symlink_status(output));

    bool deleted = false;
    const auto delete_after_third_progress_line = [&](int, const std::string& out) {
      // Four lines are "True" and three progress lines, so the movie is already being written.
      if (!c.delete_unfinished_midway || deleted || testing::lines_of(out).size() < 4) return;
      for (const path& unfinished : unfinished_movies_in(dir_)) {
        // Stays false when no unfinished movie is found, and the next call tries again.
        deleted = testing::fs::remove(unfinished);
      }
    };
    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, {"clip.mp4"}, dir_,
                             delete_after_third_progress_line, c.file_size_limit);

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    // Without this, a case whose deletion never happened could pass for the wrong reason.
    EXPECT_EQ(deleted, c.delete_unfinished_midway);
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "True");
    if (c.generated) {
      EXPECT_EQ(lines.back(), "Generated ./clip_move.mov");
      // Following the link would accept one still standing here; symlink_status makes sure a real
      // file took its place.
      EXPECT_TRUE(testing::fs::is_regular_file(testing::fs::symlink_status(output)));
      EXPECT_EQ(testing::read_all_frames(output).size(), lines.size() - 2);
    } else {
      EXPECT_EQ(lines.back(), "Not support file");
      // A failed run neither removes an earlier file nor leaves a new one.
      EXPECT_EQ(testing::fs::exists(output), existed);
      if (existed) {
        EXPECT_TRUE(contents_of(output) == earlier) << "the earlier file is untouched";
      }
    }
    if (testing::fs::exists(elsewhere)) {
      EXPECT_TRUE(contents_of(elsewhere) == earlier) << "the link's target is untouched";
    }
    EXPECT_EQ(unfinished_movies_in(dir_), std::vector<path>{}) << "no unfinished movie is left";
  }
}

TEST_F(CommandLine, AStopSignalFinishesTheMovieWithTheFramesSoFar) {
  constexpr int frame_count = 1500;
  make_clip(dir_ / "clip.mp4", frame_count);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    bool sent = false;
    const auto stop_after_third_progress_line = [&](int pid, const std::string& out) {
      // The flag keeps it to one signal a run, though the callback may see more output later.
      if (!sent && testing::lines_of(out).size() >= 4) {
        sent = true;
        ::kill(pid, signal_number);
      }
    };
    const testing::process_result result = testing::run_process(
        STIRREEL_EXECUTABLE, {"clip.mp4"}, dir_, stop_after_third_progress_line);

    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exit_status, 0);
    // 0 means that the process ended by itself and was not killed by the signal.
    EXPECT_EQ(result.signal, 0);
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "Generated ./clip_move.mov");
    const std::size_t progress_lines = lines.size() - 2;
    // A whole run would report 1499 frames, one fewer than the clip has.
    EXPECT_LT(progress_lines, static_cast<std::size_t>(frame_count - 1)) << "the run stopped early";
    EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), progress_lines)
        << "the movie was finished and holds every frame reported";
    EXPECT_EQ(unfinished_movies_in(dir_), std::vector<path>{});
  }
}

// Under a limit on the process's threads, the work goes on with those it can
// have: the lines and the movie are those of a run without the limit, down to
// the caller's own thread alone.
TEST_F(CommandLine, ALimitOnThreadsLeavesTheLinesAndTheMovieWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit on threads binds only an unprivileged user";
  constexpr int frame_count = 200;
  make_clip(dir_ / "clip.mp4", frame_count);
  // The limited runs work under an unprivileged user, who must be able to create the movie in this
  // folder.
  testing::fs::permissions(dir_, testing::fs::perms::all);
  const testing::process_result unlimited = run({"clip.mp4"});
  const std::vector<std::string> expected = testing::lines_of(unlimited.out);
  ASSERT_EQ(expected.back(), "Generated ./clip_move.mov");
  for (const unsigned limit : {1u, 2u, 4u, 10u, 16u}) {
    SCOPED_TRACE(std::to_string(limit) + " threads");
    // Otherwise the movie of the run before could pass for this one's.
    testing::fs::remove(dir_ / "clip_move.mov");
    testing::process_setting setting;
    setting.thread_limit = limit;
    // Under AddressSanitizer, its leak check at the exit needs a thread of its
    // own, which the lowest limits refuse it.
    const char* asan_options = std::getenv("ASAN_OPTIONS");
    // Keeps the caller's options and appends the leak setting, so that it has the last word: "x=1"
    // becomes "x=1:detect_leaks=0".
    setting.environment.push_back(std::string("ASAN_OPTIONS=") +
                                  (asan_options != nullptr ? asan_options : "") +
                                  ":detect_leaks=0");
    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, {"clip.mp4"}, dir_, {}, setting);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(testing::lines_of(result.out), expected);
    EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), expected.size() - 2);
    EXPECT_EQ(unfinished_movies_in(dir_), std::vector<path>{});
  }
}

TEST_F(CommandLine, AClosedStandardOutputDoesNotCutTheMovieShort) {
  constexpr int frame_count = 300;
  make_clip(dir_ / "clip.mp4", frame_count);
  // head leaves after one line, so the program's later writes meet a closed pipe. The single
  // quotes keep a path with spaces in one word.
  const testing::process_result result = testing::run_process(
      "/bin/sh", {"-c", std::string("'") + STIRREEL_EXECUTABLE + "' clip.mp4 | head -n 1"}, dir_);
  // A pipeline's status is that of its last command, here head, so it says nothing about the
  // conversion; the frame count below does.
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "True\n");
  EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(),
            static_cast<std::size_t>(frame_count - 1));
}

}  // namespace
}  // namespace stirreel
