/*
 * Feeds small generated clips through convert_movie and checks what comes back: the returned path
 * or failure marker, the console lines, the run report and the movie on disk. The fixture's
 * convert() makes one run and leaves its console lines and report in members that the assertions
 * read, so each call replaces the results of the one before. Frames are built from known pixel
 * values, which lets the tests work out beforehand which frames pass the threshold and what score
 * is printed. The cases cover frame selection, container format, empty results, bad input,
 * unwritable output and stopping early.
 */
#include "motion_filter.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "test_support.h"

namespace stirreel {
namespace {

using testing::lines_of;
using testing::read_all_frames;
using testing::solid_frame;
using testing::textured_frame;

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
    report_ = run_report{};
    // A run has to overwrite this even when it fails: the failure tests expect 0, which a report
    // that was never filled in could not show.
    report_.frames_kept = -1;  // shows a report left as it was
    options.report = &report_;
    std::string result = convert_movie(input.string(), options);
    lines_ = lines_of(console.str());
    return result;
  }

  // The path the filter reports for an output in the test's folder: it joins
  // with "/" on every platform.
  std::string reported_output(const char* name) const { return dir_.string() + "/" + name; }

  // The first entry is "True" or "False" for whether a first frame was read; after it comes one
  // line per kept frame.
  std::vector<std::string> lines_;
  run_report report_;
};

constexpr int width = 64;
constexpr int height = 48;  // 3072 pixels: one green step of 1 moves the score by 1/3072

// Blue and red stay fixed, so two such frames differ in green alone and their score is the
// difference of the levels.
cv::Mat green(int level) { return solid_frame(width, height, cv::Scalar(40, level, 80)); }

// Moves the mean by less than a whole step. From green(105) to levels 110 and 111 the sum is 3071
// * 5 + 6 = 15361, and 15361 / 3072 = 5.000325520833333, just over the threshold.
cv::Mat green_with_one_pixel(int level, int pixel_level) {
  cv::Mat frame = green(level);
  frame.at<cv::Vec3b>(0, 0)[1] = static_cast<uchar>(pixel_level);
  return frame;
}

struct selection_case {
  const char* name;
  std::function<std::vector<cv::Mat>()> frames;
  // Counted from 0. Position 0 must not appear, because the expected score is taken against the
  // frame at position - 1.
  std::vector<int> kept;                           // positions of the input frames the output holds
  // When set, it needs one entry per entry of `kept`, since both are indexed together.
  std::optional<std::vector<std::string>> scores;  // the printed scores, where known in closed form
};

TEST_F(ConvertMovie, KeepsExactlyTheFramesThatMovedMoreThanTheThreshold) {
  const selection_case cases[] = {
      {"a score of exactly 5 is not kept, one just above is",
       [] {
         // The steps score 5, 5.0003, 0 and 89.9997. The last is just under 90 because the odd
         // pixel rises by only 89, from 111 to 200.
         return std::vector{green(100), green(105), green_with_one_pixel(110, 111),
                            green_with_one_pixel(110, 111), green(200)};
       },
       {2, 4},
       std::vector<std::string>{"5.000325520833333", "89.99967447916666"}},
      {"changes in blue or red alone keep nothing",
       [] {
         // Channels are in BGR order: blue jumps by 200, then red by 200, then both fall by 250,
         // while green stays at 100.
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
         // The steps score 100, 0, 6 and 106. Measured against the first frame, position 2 would
         // score 100 and be kept as well.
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
    // The input must survive encoding unchanged, as a single level in a single pixel decides
    // whether a frame is kept.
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
      // Integer division: positions 1 and 2 print 0, positions 3 to 5 print 1, and 6 and 7 print
      // 2.
      expected_lines.push_back(std::to_string(position / 3) + " " + score);
    }
    EXPECT_EQ(lines_, expected_lines);

    // The output holds the kept input frames themselves, never the first
    // frame and never a difference image (which would be far darker); the
    // encoder is lossy, hence the tolerance.
    const std::vector<cv::Mat> output = read_all_frames(output_path);
    // Must stop here on a mismatch, because the loop below indexes `kept` by output frame.
    ASSERT_EQ(output.size(), c.kept.size());
    EXPECT_EQ(report_.frames_kept, static_cast<std::int64_t>(c.kept.size()));
    EXPECT_FALSE(report_.stopped);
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
  // A brand is four characters long, so the two trailing spaces belong to it.
  EXPECT_EQ(info.at("major_brand"), "qt  ");
  EXPECT_EQ(info.at("codec_tag_string"), "mp4v");
  EXPECT_EQ(info.at("r_frame_rate"), "3/1");
  EXPECT_EQ(info.at("width"), "96");
  EXPECT_EQ(info.at("height"), "80");
  // One console line is the leading "True"; the others stand for one written frame each. Ten input
  // frames give nine kept ones, hence ten lines.
  EXPECT_EQ(info.at("nb_read_frames"), std::to_string(lines_.size() - 1));
  EXPECT_EQ(lines_.size(), 10u);
}

TEST_F(ConvertMovie, AnInputWithNothingToKeepGivesAnEmptyMovie) {
  // The last step, from 10 to 12, is a change but scores only 2, below the threshold.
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
    EXPECT_TRUE(report_.first_frame_read);
    EXPECT_EQ(report_.frames_kept, 0) << "no motion";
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
    // The cases share one folder and file name, so the file of the case before must go, or
    // "missing" would depend on its place in the list.
    testing::fs::remove(input_path);
    make(input_path);
    EXPECT_EQ(convert(input_path), failure_marker);
    EXPECT_EQ(lines_, std::vector<std::string>{"False"});
    EXPECT_FALSE(testing::fs::exists(dir_ / "clip_move.mov"));
    EXPECT_FALSE(report_.first_frame_read) << "not a video";
    EXPECT_EQ(report_.frames_kept, 0);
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
    // Clears what the previous case left, including the directory the first case puts there, which
    // would otherwise make the later cases fail for the wrong reason.
    testing::fs::remove_all(output_path);
    if (c.directory_at_output) testing::fs::create_directory(output_path);
    // Green rises by 90 between the two frames, so there is a frame to keep and the failure cannot
    // come from a lack of motion.
    testing::write_raw_clip(input_path,
                            {solid_frame(c.frame_size.width, c.frame_size.height, {0, 0, 0}),
                             solid_frame(c.frame_size.width, c.frame_size.height, {0, 90, 0})});

    EXPECT_EQ(convert(input_path), failure_marker);
    // "True" tells only that the input gave a first frame; the failure to write shows in the
    // returned marker.
    EXPECT_EQ(lines_, std::vector<std::string>{"True"});
    // A directory in the way must be left standing, and the other cases must not create one.
    EXPECT_EQ(testing::fs::is_directory(output_path), c.directory_at_output);
    EXPECT_FALSE(testing::fs::is_regular_file(output_path));
    EXPECT_TRUE(report_.first_frame_read) << "a video, whose movie could not be written";
    EXPECT_EQ(report_.frames_kept, 0);
  }
}

TEST_F(ConvertMovie, TheStopKeyFinishesTheMovieWithTheFramesSoFar) {
  std::vector<cv::Mat> input;
  for (int i = 0; i < 12; ++i) input.push_back(textured_frame(width, height, 10 * i));
  const auto input_path = dir_ / "clip.avi";
  testing::write_lossless_clip(input_path, input);

  std::vector<run_progress> seen;
  // Captures `seen` by reference so that calls made through the filter's own copy of the callback
  // still count here.
  const auto stop_on_third_call = [&seen](int delay_ms, const run_progress& progress) {
    EXPECT_EQ(delay_ms, key_wait_ms);
    seen.push_back(progress);
    return seen.size() == 3 ? stop_key : -1;
  };
  ASSERT_EQ(convert(input_path, stop_on_third_call), reported_output("clip_move.mov"));

  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The first call comes with two frames read, since one frame alone has nothing to be compared
    // with; the third call therefore comes at four.
    EXPECT_EQ(seen[i].frames_read, static_cast<std::int64_t>(i) + 2);
    EXPECT_EQ(seen[i].frames_total, 12);
  }
  EXPECT_EQ(lines_.size(), 4u);
  // The frame that was current when the key arrived is still written: four frames read give three
  // kept, at positions 1, 2 and 3, and with "True" four console lines.
  EXPECT_EQ(read_all_frames(dir_ / "clip_move.mov").size(), 3u);
  EXPECT_TRUE(report_.stopped);
  EXPECT_EQ(report_.frames_kept, 3);
}

}  // namespace
}  // namespace stirreel
