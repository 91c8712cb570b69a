#include "motion_filter.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "test_support.h"

namespace stirreel {
namespace {

using testing::lines_of;
using testing::read_all_frames;
using testing::solid_frame;
using testing::textured_frame;

// ---------------------------------------------------------------------------
// Output path rules

struct path_case {
  path_rules rules;
  const char* input;
  const char* expected;
};

TEST(OutputPathFor, FollowsTheRulesOfEachPlatform) {
  const path_case cases[] = {
      {path_rules::posix, "/data/clip.mp4", "/data/clip_move.mov"},
      {path_rules::posix, "./clip.tar.mp4", "./clip.tar_move.mov"},
      {path_rules::posix, "./.mp4", "./.mp4_move.mov"},
      {path_rules::posix, "./..mp4", "./..mp4_move.mov"},
      {path_rules::posix, "./a..mp4", "./a._move.mov"},
      {path_rules::posix, "./clip", "./clip_move.mov"},
      {path_rules::posix, "clip.mp4", "./clip_move.mov"},
      {path_rules::posix, "clip.tar.mp4", "./clip.tar_move.mov"},
      {path_rules::posix, "/clip.mp4", "//clip_move.mov"},
      {path_rules::posix, "//clip.mp4", "///clip_move.mov"},
      {path_rules::posix, "./a_move.mov", "./a_move_move.mov"},
      {path_rules::posix, "a//b///clip.mp4", "a//b/clip_move.mov"},
      {path_rules::posix, ".//videos/a.mp4", ".//videos/a_move.mov"},
      {path_rules::posix, "./dir.d/clip", "./dir.d/clip_move.mov"},
      {path_rules::posix, "C:\\clip.mp4", "./C:\\clip_move.mov"},
      {path_rules::posix, "sub\\clip.mp4", "./sub\\clip_move.mov"},
      {path_rules::windows, "C:\\clip.mp4", "C:\\/clip_move.mov"},
      {path_rules::windows, "C:clip.mp4", "C:/clip_move.mov"},
      {path_rules::windows, "c:/videos/clip.mp4", "c:/videos/clip_move.mov"},
      {path_rules::windows, "C:\\videos\\\\clip.mp4", "C:\\videos/clip_move.mov"},
      {path_rules::windows, "\\\\server\\share\\clip.mp4", "\\\\server\\share/clip_move.mov"},
      {path_rules::windows, "sub\\clip.mp4", "sub/clip_move.mov"},
      {path_rules::windows, "sub/clip.mp4", "sub/clip_move.mov"},
      {path_rules::windows, "clip.mp4", "./clip_move.mov"},
      {path_rules::windows, "\\clip.mp4", "\\/clip_move.mov"},
      {path_rules::windows, ".\\.mp4", "./.mp4_move.mov"},
      {path_rules::windows, "1:clip.mp4", "./1:clip_move.mov"},
  };
  for (const path_case& c : cases) {
    const char* rules = c.rules == path_rules::posix ? "posix" : "windows";
    EXPECT_EQ(output_path_for(c.input, c.rules), c.expected)
        << rules << " rules, input " << c.input;
  }
}

TEST(OutputPathFor, NeverEqualsTheFailureMarkerOrTheInput) {
  for (const char* input : {"ERROR", "./ERROR", "x_move.mov", "./x_move"}) {
    const std::string output = output_path_for(input, path_rules::posix);
    EXPECT_NE(output, failure_marker) << input;
    EXPECT_NE(output, input) << input;
  }
}

// ---------------------------------------------------------------------------
// Score formatting

TEST(FormatScore, ShortestRoundTripInFixedNotation) {
  const std::pair<double, const char*> cases[] = {
      {7.0, "7.0"},
      {6.25, "6.25"},
      {5.0, "5.0"},
      {0.0, "0.0"},
      {255.0, "255.0"},
      {0.1, "0.1"},
      {15361.0 / 3072.0, "5.000325520833333"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-7, "0.0000001"},
      {123456789.5, "123456789.5"},
      {1e21, "1000000000000000000000.0"},
  };
  for (const auto& [score, expected] : cases) {
    EXPECT_EQ(format_score(score), expected) << "score " << expected;
    EXPECT_EQ(std::stod(format_score(score)), score) << "does not read back: " << expected;
  }
}

// ---------------------------------------------------------------------------
// The motion score

double reference_score(const cv::Mat& previous, const cv::Mat& current) {
  cv::Mat difference;
  cv::absdiff(previous, current, difference);
  return cv::mean(difference)[score_channel];
}

// The same mean by a plain loop over the green samples: an exact integer
// sum scaled as cv::mean scales it.
double plain_loop_score(const cv::Mat& previous, const cv::Mat& current) {
  std::uint64_t sum = 0;
  for (int row = 0; row < previous.rows; ++row) {
    for (int column = 0; column < previous.cols; ++column) {
      sum += static_cast<std::uint64_t>(
          std::abs(int{previous.at<cv::Vec3b>(row, column)[score_channel]} -
                   int{current.at<cv::Vec3b>(row, column)[score_channel]}));
    }
  }
  return static_cast<double>(sum) * (1.0 / static_cast<double>(previous.total()));
}

TEST(MotionScore, TheVectorPathIsBuiltWhereTheCpuHasOne) {
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || defined(_M_ARM64)
  // SSE2 and NEON are part of these CPUs: without a vector path the score
  // would silently fall back to the plain loop.
  EXPECT_TRUE(CV_SIMD) << "built without OpenCV's universal intrinsics";
#else
  GTEST_SKIP() << "no vector unit is assumed on this CPU";
#endif
}

TEST(MotionScore, EqualsTheMeanOfTheDifferenceImageBitForBit) {
  struct size_case {
    int width;
    int height;
    int pairs;
  };
  const size_case sizes[] = {{1, 1, 20},      {2, 1, 20},      {5, 3, 40},     {17, 9, 40},
                             {63, 31, 40},    {97, 65, 40},    {640, 360, 30}, {1279, 719, 10},
                             {1280, 720, 10}, {1920, 1080, 5}, {3840, 2160, 2}};
  cv::RNG random(2024);
  for (const size_case& size : sizes) {
    for (int pair = 0; pair < size.pairs; ++pair) {
      cv::Mat previous(size.height, size.width, CV_8UC3);
      cv::Mat current(size.height, size.width, CV_8UC3);
      random.fill(previous, cv::RNG::UNIFORM, 0, 256);
      // Alternate wholly random pairs with nearly equal ones, whose scores
      // lie near the threshold.
      if (pair % 2 == 0) {
        random.fill(current, cv::RNG::UNIFORM, 0, 256);
      } else {
        cv::Mat noise(previous.size(), CV_8UC3);
        random.fill(noise, cv::RNG::UNIFORM, 0, 12);
        cv::add(previous, noise, current);
      }
      const double score = motion_score(previous, current);
      EXPECT_EQ(score, reference_score(previous, current))
          << size.width << "x" << size.height << " pair " << pair;
      EXPECT_EQ(score, plain_loop_score(previous, current))
          << size.width << "x" << size.height << " pair " << pair << ", against a plain loop";
    }
  }
}

TEST(MotionScore, HandlesViewsAndOtherChannelCounts) {
  cv::RNG random(7);
  cv::Mat big_a(300, 400, CV_8UC3);
  cv::Mat big_b(300, 400, CV_8UC3);
  random.fill(big_a, cv::RNG::UNIFORM, 0, 256);
  random.fill(big_b, cv::RNG::UNIFORM, 0, 256);
  const cv::Rect window(13, 7, 301, 203);  // rows that are not contiguous in memory
  EXPECT_EQ(motion_score(big_a(window), big_b(window)),
            reference_score(big_a(window), big_b(window)));

  cv::Mat four_a(50, 71, CV_8UC4);
  cv::Mat four_b(50, 71, CV_8UC4);
  random.fill(four_a, cv::RNG::UNIFORM, 0, 256);
  random.fill(four_b, cv::RNG::UNIFORM, 0, 256);
  EXPECT_EQ(motion_score(four_a, four_b), reference_score(four_a, four_b));
}

TEST(MotionScore, FramesThatDoNotMatchAreAFailureAsForTheDifferenceImage) {
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  const std::pair<const char*, cv::Mat> mismatches[] = {
      {"other size", cv::Mat(48, 66, CV_8UC3, cv::Scalar::all(0))},
      {"other channel count", cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(0))},
  };
  for (const auto& [name, other] : mismatches) {
    EXPECT_THROW(motion_score(frame, other), cv::Exception) << name;
    EXPECT_THROW(reference_score(frame, other), cv::Exception) << name;
  }
}

// ---------------------------------------------------------------------------
// Runs of the filter on generated clips

class ConvertMovie : public testing::temp_dir_test {
 protected:
  // Runs the filter on `input` and returns its result; the console lines land in lines_.
  std::string convert(const testing::fs::path& input, key_wait wait = no_key_pressed) {
    std::ostringstream console;
    convert_options options;
    options.console = &console;
    options.wait_key = std::move(wait);
    std::string result = convert_movie(input.string(), options);
    lines_ = lines_of(console.str());
    return result;
  }

  // The path the filter reports for an output in the test's folder: it joins
  // with "/" on every platform.
  std::string reported_output(const char* name) const { return dir_.string() + "/" + name; }

  std::vector<std::string> lines_;
};

constexpr int width = 64;
constexpr int height = 48;  // 3072 pixels: one green step of 1 moves the score by 1/3072

cv::Mat green(int level) { return solid_frame(width, height, cv::Scalar(40, level, 80)); }

cv::Mat green_with_one_pixel(int level, int pixel_level) {
  cv::Mat frame = green(level);
  frame.at<cv::Vec3b>(0, 0)[1] = static_cast<uchar>(pixel_level);
  return frame;
}

struct selection_case {
  const char* name;
  std::function<std::vector<cv::Mat>()> frames;
  std::vector<int> kept;                           // positions of the input frames the output holds
  std::optional<std::vector<std::string>> scores;  // the printed scores, where known in closed form
};

TEST_F(ConvertMovie, KeepsExactlyTheFramesThatMovedMoreThanTheThreshold) {
  const selection_case cases[] = {
      {"a score of exactly 5 is not kept, one just above is",
       [] {
         return std::vector{green(100), green(105), green_with_one_pixel(110, 111),
                            green_with_one_pixel(110, 111), green(200)};
       },
       {2, 4},
       std::vector<std::string>{"5.000325520833333", "89.99967447916666"}},
      {"changes in blue or red alone keep nothing",
       [] {
         return std::vector{
             solid_frame(width, height, {50, 100, 50}), solid_frame(width, height, {250, 100, 50}),
             solid_frame(width, height, {250, 100, 250}), solid_frame(width, height, {0, 100, 0})};
       },
       {},
       std::vector<std::string>{}},
      {"a slow drift of 5 per frame keeps nothing, however far it goes",
       [] {
         std::vector<cv::Mat> frames;
         for (int level = 0; level <= 250; level += 5) frames.push_back(green(level));
         return frames;
       },
       {},
       std::vector<std::string>{}},
      {"the reference is the frame just before, not the first one",
       [] {
         std::vector frames{green(0), green(100), green(100), green(106), green(0)};
         return frames;
       },
       {1, 3, 4},
       std::vector<std::string>{"100.0", "6.0", "106.0"}},
      {"a moving square keeps every frame but the first",
       [] {
         std::vector<cv::Mat> frames;
         for (int i = 0; i < 8; ++i) frames.push_back(textured_frame(width, height, 10 * i));
         return frames;
       },
       {1, 2, 3, 4, 5, 6, 7},
       std::nullopt},
  };

  for (const selection_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<cv::Mat> input = c.frames();
    const auto input_path = dir_ / "clip.avi";
    testing::write_lossless_clip(input_path, input);

    const std::string result = convert(input_path);
    const std::string output_path = reported_output("clip_move.mov");
    ASSERT_EQ(result, output_path);

    std::vector<std::string> expected_lines{"True"};
    for (std::size_t k = 0; k < c.kept.size(); ++k) {
      const int position = c.kept[k];
      cv::Mat difference;
      cv::absdiff(input[static_cast<std::size_t>(position) - 1],
                  input[static_cast<std::size_t>(position)], difference);
      const std::string score =
          c.scores ? (*c.scores)[k] : format_score(cv::mean(difference)[score_channel]);
      expected_lines.push_back(std::to_string(position / 3) + " " + score);
    }
    EXPECT_EQ(lines_, expected_lines);

    // The output holds the kept input frames themselves, never the first
    // frame and never a difference image (which would be far darker); the
    // encoder is lossy, hence the tolerance.
    const std::vector<cv::Mat> output = read_all_frames(output_path);
    ASSERT_EQ(output.size(), c.kept.size());
    for (std::size_t k = 0; k < output.size(); ++k) {
      const cv::Mat& expected = input[static_cast<std::size_t>(c.kept[k])];
      EXPECT_LT(testing::mean_abs_difference(output[k], expected), 6.0) << "output frame " << k;
    }
  }
}

TEST_F(ConvertMovie, WritesAQuickTimeMovieAtThreeFramesPerSecond) {
  std::vector<cv::Mat> input;
  for (int i = 0; i < 10; ++i) input.push_back(textured_frame(96, 80, 10 * i));
  const auto input_path = dir_ / "clip.avi";
  testing::write_lossless_clip(input_path, input, 30);

  ASSERT_EQ(convert(input_path), reported_output("clip_move.mov"));

  const auto info = testing::probe(dir_ / "clip_move.mov");
  EXPECT_EQ(info.at("major_brand"), "qt  ");
  EXPECT_EQ(info.at("codec_tag_string"), "mp4v");
  EXPECT_EQ(info.at("r_frame_rate"), "3/1");
  EXPECT_EQ(info.at("width"), "96");
  EXPECT_EQ(info.at("height"), "80");
  EXPECT_EQ(info.at("nb_read_frames"), std::to_string(lines_.size() - 1));
  EXPECT_EQ(lines_.size(), 10u);
}

TEST_F(ConvertMovie, AnInputWithNothingToKeepGivesAnEmptyMovie) {
  const std::pair<const char*, std::vector<cv::Mat>> cases[] = {
      {"one frame", {green(10)}},
      {"nothing changes", {green(10), green(10), green(10), green(12)}},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const auto input_path = dir_ / "still.avi";
    testing::write_lossless_clip(input_path, input);

    EXPECT_EQ(convert(input_path), reported_output("still_move.mov"));
    EXPECT_EQ(lines_, std::vector<std::string>{"True"});
    ASSERT_TRUE(testing::fs::is_regular_file(dir_ / "still_move.mov"));
    EXPECT_EQ(testing::probe(dir_ / "still_move.mov").at("major_brand"), "qt  ");
    EXPECT_TRUE(read_all_frames(dir_ / "still_move.mov").empty());
  }
}

TEST_F(ConvertMovie, AnUnreadableInputGivesTheFailureMarkerAndNoOutput) {
  const std::pair<const char*, std::function<void(const testing::fs::path&)>> cases[] = {
      {"missing", [](const testing::fs::path&) {}},
      {"empty", [](const testing::fs::path& p) { std::ofstream{p}; }},
      {"text", [](const testing::fs::path& p) { std::ofstream{p} << "not a video\n"; }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const auto input_path = dir_ / "clip.mp4";
    testing::fs::remove(input_path);
    make(input_path);
    EXPECT_EQ(convert(input_path), failure_marker);
    EXPECT_EQ(lines_, std::vector<std::string>{"False"});
    EXPECT_FALSE(testing::fs::exists(dir_ / "clip_move.mov"));
  }
}

TEST_F(ConvertMovie, AnOutputThatCannotBeWrittenIsAFailureNotASuccess) {
  struct refused_case {
    const char* name;
    cv::Size frame_size;
    bool directory_at_output;
  };
  const refused_case cases[] = {
      {"a directory stands at the output path", {64, 48}, true},
      {"one pixel wide", {1, 16}, false},
      {"wider than the encoder allows", {8200, 16}, false},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input_path = dir_ / "clip.avi";
    const auto output_path = dir_ / "clip_move.mov";
    testing::fs::remove_all(output_path);
    if (c.directory_at_output) testing::fs::create_directory(output_path);
    testing::write_raw_clip(input_path,
                            {solid_frame(c.frame_size.width, c.frame_size.height, {0, 0, 0}),
                             solid_frame(c.frame_size.width, c.frame_size.height, {0, 90, 0})});

    EXPECT_EQ(convert(input_path), failure_marker);
    EXPECT_EQ(lines_, std::vector<std::string>{"True"});
    EXPECT_EQ(testing::fs::is_directory(output_path), c.directory_at_output);
    EXPECT_FALSE(testing::fs::is_regular_file(output_path));
  }
}

TEST_F(ConvertMovie, TheStopKeyFinishesTheMovieWithTheFramesSoFar) {
  std::vector<cv::Mat> input;
  for (int i = 0; i < 12; ++i) input.push_back(textured_frame(width, height, 10 * i));
  const auto input_path = dir_ / "clip.avi";
  testing::write_lossless_clip(input_path, input);

  std::vector<run_progress> seen;
  const auto stop_on_third_call = [&seen](int delay_ms, const run_progress& progress) {
    EXPECT_EQ(delay_ms, key_wait_ms);
    seen.push_back(progress);
    return seen.size() == 3 ? stop_key : -1;
  };
  ASSERT_EQ(convert(input_path, stop_on_third_call), reported_output("clip_move.mov"));

  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].frames_read, static_cast<std::int64_t>(i) + 2);
    EXPECT_EQ(seen[i].frames_total, 12);
  }
  EXPECT_EQ(lines_.size(), 4u);
  EXPECT_EQ(read_all_frames(dir_ / "clip_move.mov").size(), 3u);
}

}  // namespace
}  // namespace stirreel
