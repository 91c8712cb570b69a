// The picture a kept frame is written from is the decoder's own, as the
// ffmpeg program shows it in YUV 4:2:0: the same samples where the video is
// 8-bit 4:2:0, one conversion where it is not, turned as in a player, and cut
// to the even size the movie keeps. Where that cannot match the BGR frame,
// there is no picture and the BGR frame is written.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "frame_pipeline.h"
#include "hostile_inputs.h"
#include "test_support.h"

namespace stirreel {
namespace {

struct picture_case {
  const char* name;
  const char* size;    // of the moving test pattern
  const char* encode;  // ffmpeg's options from the pattern to the clip
  const char* clip;
  std::optional<testing::display_matrix> matrix;
  int bgr_width;  // of the frames read, turned
  // Largest difference from ffmpeg's samples allowed in any sample, and on
  // average; a negative largest: no picture at all is expected.
  int largest;
  double average;
};

void PrintTo(const picture_case& c, std::ostream* out) { *out << c.name; }

class DecodedPicture : public testing::temp_dir_test,
                       public ::testing::WithParamInterface<picture_case> {};

// Every frame of `clip` as ffmpeg shows it (turned by its display matrix),
// cut to even sizes from the top left, in planar YUV 4:2:0 at the limited
// range that the movie holds. The range is asked for: FFmpeg 7.1 keeps a
// full-range source's range in yuv420p, where 5.1 converted it.
std::vector<cv::Mat> ffmpeg_pictures(const testing::fs::path& clip, int width, int height) {
  const testing::fs::path raw = clip.parent_path() / "pictures.yuv";
  testing::ffmpeg("-i " + testing::quoted(clip) + " -vf 'crop=" + std::to_string(width) + ":" +
                  std::to_string(height) +
                  ":0:0,scale=out_range=tv' -f rawvideo -pix_fmt yuv420p " + testing::quoted(raw));
  const std::string bytes = testing::read_bytes(raw);
  const std::size_t size =
      static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
  std::vector<cv::Mat> pictures;
  for (std::size_t offset = 0; offset + size <= bytes.size(); offset += size) {
    cv::Mat picture(height * 3 / 2, width, CV_8UC1);
    std::copy_n(bytes.data() + offset, size, picture.ptr<char>());
    pictures.push_back(picture);
  }
  return pictures;
}

TEST_P(DecodedPicture, IsTheDecodersOwnAsFFmpegShowsIt) {
#ifndef STIRREEL_OPENCV_DECODED_PICTURE
  GTEST_SKIP() << "this OpenCV gives no decoded picture";
#endif
  const picture_case& c = GetParam();
  const testing::fs::path clip = dir_ / c.clip;
  testing::ffmpeg("-f lavfi -i testsrc2=s=" + std::string(c.size) + ":r=10:d=0.5 " + c.encode +
                  " " + testing::quoted(clip));
  if (c.matrix) testing::set_display_matrix(clip, *c.matrix);

  cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
  ASSERT_TRUE(capture.isOpened());
  std::vector<decoded_frame> frames;
  {
    frame_reader reader(capture);
    decoded_frame frame;
    while (reader.next(frame.bgr)) {
      reader.picture_of_last(frame.picture);
      frames.push_back({frame.bgr.clone(), frame.picture.clone()});
    }
  }
  ASSERT_EQ(frames.size(), 5u);
  ASSERT_EQ(frames.front().bgr.cols, c.bgr_width) << "the clip is not of the size meant";

  if (c.largest < 0) {
    for (const decoded_frame& frame : frames) EXPECT_TRUE(frame.picture.empty());
    return;
  }
  const int width = frames.front().bgr.cols & -2;
  const int height = frames.front().bgr.rows & -2;
  const std::vector<cv::Mat> expected = ffmpeg_pictures(clip, width, height);
  ASSERT_EQ(expected.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const cv::Mat& picture = frames[i].picture;
    ASSERT_EQ(picture.type(), CV_8UC1) << "frame " << i;
    ASSERT_EQ(picture.size(), expected[i].size()) << "frame " << i;
    cv::Mat difference;
    cv::absdiff(picture, expected[i], difference);
    double largest = 0;
    cv::minMaxLoc(difference, nullptr, &largest);
    EXPECT_LE(largest, c.largest) << "frame " << i;
    EXPECT_LE(testing::mean_abs_difference(picture, expected[i]), c.average) << "frame " << i;
  }
}

const picture_case cases[] = {
    {"8-bit 4:2:0, the decoder's own planes", "96x64", "-pix_fmt yuv420p -c:v libx264", "clip.mp4",
     std::nullopt, 96, 0, 0},
    {"8-bit 4:2:0 turned a quarter, as a phone films portrait", "96x64",
     "-pix_fmt yuv420p -c:v libx264", "clip.mp4", testing::display_matrix{0, 1, -1, 0}, 64, 0, 0},
    {"8-bit 4:2:0 mirrored", "96x64", "-pix_fmt yuv420p -c:v libx264", "clip.mp4",
     testing::display_matrix{-1, 0, 0, 1}, 96, 0, 0},
    {"odd size, cut as the movie is", "98x66",
     "-vf format=yuv444p,crop=97:65:0:0 -pix_fmt yuv420p -c:v ffv1", "clip.mkv", std::nullopt, 97,
     0, 0},
    {"odd size turned: no picture", "98x66",
     "-vf format=yuv444p,crop=97:65:0:0 -pix_fmt yuv444p -c:v libx264", "clip.mp4",
     testing::display_matrix{0, 1, -1, 0}, 65, -1, 0},
    {"full-range 4:2:0 (JPEG levels)", "96x64", "-pix_fmt yuvj420p -c:v mjpeg -q:v 2", "clip.avi",
     std::nullopt, 96, 1, 0.5},
    {"10-bit 4:2:0", "96x64", "-pix_fmt yuv420p10le -c:v ffv1", "clip.mkv", std::nullopt, 96, 1,
     0.5},
    {"4:2:2", "96x64", "-pix_fmt yuv422p -c:v ffv1", "clip.mkv", std::nullopt, 96, 1, 0.5},
    {"4:4:4", "96x64", "-pix_fmt yuv444p -c:v ffv1", "clip.mkv", std::nullopt, 96, 1, 0.5},
    {"grey", "96x64", "-pix_fmt gray -c:v ffv1", "clip.mkv", std::nullopt, 96, 1, 0.5},
};

std::string case_name(const ::testing::TestParamInfo<picture_case>& param) {
  return testing::test_name_of(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Sources, DecodedPicture, ::testing::ValuesIn(cases), case_name);

}  // namespace
}  // namespace stirreel
