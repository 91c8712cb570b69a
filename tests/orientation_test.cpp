// A turned or mirrored video (a display matrix in its track header, as phones
// write for portrait footage) gives a movie whose frames face as the ffmpeg
// program and players show the source: the turn is in the movie's samples.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_inputs.h"
#include "test_support.h"

namespace stirreel {
namespace {

struct orientation_case {
  const char* name;
  testing::display_matrix matrix;
  int width, height;  // of the movie
};

void PrintTo(const orientation_case& c, std::ostream* out) { *out << c.name; }

class Orientation : public testing::temp_dir_test,
                    public ::testing::WithParamInterface<orientation_case> {};

TEST_P(Orientation, TheMovieFacesAsFFmpegShowsTheSource) {
  const orientation_case& c = GetParam();
  SCOPED_TRACE(c.name);
  // Every frame moves, so every frame after the first is kept.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(testing::textured_frame(96, 64, 12 * i));
  testing::write_mp4_clip(dir_ / "clip.mp4", frames);
  testing::set_display_matrix(dir_ / "clip.mp4", c.matrix);

  const testing::process_result result =
      testing::run_process(STIRREEL_EXECUTABLE, {"clip.mp4"}, dir_);
  const std::vector<std::string> lines = testing::lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u + 5u) << result.out;
  ASSERT_EQ(lines.back(), "Generated ./clip_move.mov");

  const std::vector<cv::Mat> written = testing::read_all_frames(dir_ / "clip_move.mov");
  ASSERT_EQ(written.size(), 5u);
  EXPECT_EQ(written.front().cols, c.width);
  EXPECT_EQ(written.front().rows, c.height);
  testing::expect_frames_face_as_ffmpeg_shows(dir_ / "clip.mp4", dir_ / "clip_move.mov");
}

// The matrices as FFmpeg reads them; the turns are the ones phones write.
const orientation_case cases[] = {
    {"no turn", {1, 0, 0, 1}, 96, 64},
    {"a quarter turn clockwise (portrait)", {0, 1, -1, 0}, 64, 96},
    {"a quarter turn counter-clockwise (portrait, upside down)", {0, -1, 1, 0}, 64, 96},
    {"a half turn (landscape, upside down)", {-1, 0, 0, -1}, 96, 64},
    {"mirrored left to right", {-1, 0, 0, 1}, 96, 64},
    {"mirrored upside down", {1, 0, 0, -1}, 96, 64},
    {"mirrored across the main diagonal", {0, 1, 1, 0}, 64, 96},
    {"mirrored across the other diagonal", {0, -1, -1, 0}, 64, 96},
};

// Named by the description before its parenthesis.
std::string case_name(const ::testing::TestParamInfo<orientation_case>& param) {
  const std::string_view description = param.param.name;
  return testing::test_name_of(description.substr(0, description.find('(')));
}

INSTANTIATE_TEST_SUITE_P(DisplayMatrices, Orientation, ::testing::ValuesIn(cases), case_name);

}  // namespace
}  // namespace stirreel
