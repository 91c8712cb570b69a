// The built executable run as a user runs it, in a temporary working folder.
#include <signal.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace stirreel {
namespace {

using testing::fs::path;

class CommandLine : public testing::temp_dir_test {
 protected:
  testing::process_result run(const std::vector<std::string>& arguments) {
    return testing::run_process(STIRREEL_EXECUTABLE, arguments, dir_);
  }

  // A clip in which every frame after the first moves.
  static void make_clip(const path& file, int frame_count = 9) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < frame_count; ++i) frames.push_back(testing::textured_frame(96, 64, 9 * i));
    testing::fs::create_directories(file.parent_path());
    testing::write_mp4_clip(file, frames);
  }
};

TEST_F(CommandLine, ConvertsTheFileNamedUnderTheWorkingDirectory) {
  struct cli_case {
    const char* argument;
    const char* clip;    // where the clip is made, relative to the working folder
    const char* output;  // the output path as printed, relative to the working folder
  };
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
  { std::ofstream(dir_ / "work" / "notes.mp4") << "just text\n"; }
  for (const failing_case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, c.arguments, dir_ / "work");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "") << "no library message reaches the terminal";
    EXPECT_EQ(testing::lines_of(result.out), c.expected_lines);
  }
  EXPECT_FALSE(testing::fs::exists(dir_ / "outside" / "clip_move.mov"));
  EXPECT_EQ(std::distance(testing::fs::directory_iterator(dir_ / "work"), {}), 1)
      << "nothing but the input stays in the working folder";
}

TEST_F(CommandLine, ABlockedOutputPathIsNotReportedAsGenerated) {
  make_clip(dir_ / "clip.mp4");
  testing::fs::create_directory(dir_ / "clip_move.mov");

  const testing::process_result result = run({"clip.mp4"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing::lines_of(result.out), (std::vector<std::string>{"True", "Not support file"}));
  EXPECT_TRUE(testing::fs::is_directory(dir_ / "clip_move.mov"));
}

TEST_F(CommandLine, AStopSignalFinishesTheMovieWithTheFramesSoFar) {
  constexpr int frame_count = 1500;
  make_clip(dir_ / "clip.mp4", frame_count);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    bool sent = false;
    const auto stop_after_third_progress_line = [&](int pid, const std::string& out) {
      if (!sent && testing::lines_of(out).size() >= 4) {
        sent = true;
        ::kill(pid, signal_number);
      }
    };
    const testing::process_result result = testing::run_process(
        STIRREEL_EXECUTABLE, {"clip.mp4"}, dir_, stop_after_third_progress_line);

    ASSERT_TRUE(sent);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.signal, 0);
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "Generated ./clip_move.mov");
    const std::size_t progress_lines = lines.size() - 2;
    EXPECT_LT(progress_lines, static_cast<std::size_t>(frame_count - 1)) << "the run stopped early";
    EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), progress_lines)
        << "the movie was finished and holds every frame reported";
  }
}

TEST_F(CommandLine, AClosedStandardOutputDoesNotCutTheMovieShort) {
  constexpr int frame_count = 300;
  make_clip(dir_ / "clip.mp4", frame_count);
  const testing::process_result result = testing::run_process(
      "/bin/sh", {"-c", std::string("'") + STIRREEL_EXECUTABLE + "' clip.mp4 | head -n 1"}, dir_);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "True\n");
  EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(),
            static_cast<std::size_t>(frame_count - 1));
}

}  // namespace
}  // namespace stirreel
