// The frames the filter scores are the source as the ffmpeg program shows it
// in BGR, byte for byte: every row of the picture converted at its own size,
// whether the conversion writes straight into the caller's frame or into the
// video library's own buffer first, on however many threads.
#include <cstddef>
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

struct bgr_case {
  const char* name;
  const char* size;    // of the moving test pattern
  const char* encode;  // ffmpeg's options from the pattern to the clip
  const char* clip;
};

void PrintTo(const bgr_case& c, std::ostream* out) { *out << c.name; }

class BgrFrames : public testing::temp_dir_test, public ::testing::WithParamInterface<bgr_case> {};

TEST_P(BgrFrames, AreTheSourceAsFFmpegShowsIt) {
  const bgr_case& c = GetParam();
  const testing::fs::path clip = dir_ / c.clip;
  testing::ffmpeg("-f lavfi -i testsrc2=s=" + std::string(c.size) + ":r=10:d=0.6 " + c.encode +
                  " " + testing::quoted(clip));
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG, {cv::CAP_PROP_N_THREADS, threads});
    ASSERT_TRUE(capture.isOpened());
    std::vector<cv::Mat> frames;
    {
      frame_reader reader(capture);
      // Two buffers taking turns, as the filter's: each still holds the frame
      // before last when the next is read into it.
      cv::Mat buffers[2];
      for (std::size_t i = 0; reader.next(buffers[i % 2]); ++i) {
        frames.push_back(buffers[i % 2].clone());
      }
    }
    ASSERT_EQ(frames.size(), 6u);
    const std::vector<cv::Mat> expected = testing::frames_as_ffmpeg_shows(clip);
    ASSERT_EQ(expected.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].size(), expected[i].size()) << "frame " << i;
      cv::Mat differs;
      cv::compare(frames[i].reshape(1), expected[i].reshape(1), differs, cv::CMP_NE);
      const int count = cv::countNonZero(differs);
      if (count == 0) continue;
      std::vector<cv::Point> where;
      cv::findNonZero(differs, where);
      ADD_FAILURE() << "frame " << i << ": " << count << " samples differ, the first in row "
                    << where.front().y << " of " << frames[i].rows;
    }
  }
}

const bgr_case cases[] = {
    // 96 pixels of BGR are 288 bytes, a row of the video library's own
    // buffer: converted straight into the caller's frame.
    {"8-bit 4:2:0, rows as long as the library's", "96x64", "-pix_fmt yuv420p -c:v libx264",
     "clip.mp4"},
    // 294 bytes: converted into the library's buffer, then copied.
    {"8-bit 4:2:0, rows of another length", "98x66", "-pix_fmt yuv420p -c:v libx264", "clip.mp4"},
    // H.264 codes 66 rows as 80: converted at that coded size, the last three
    // rows of every 10-bit frame were never written.
    {"10-bit 4:2:0 H.264, rows not a multiple of 16", "96x66", "-pix_fmt yuv420p10le -c:v libx264",
     "clip.mp4"},
    {"10-bit 4:2:2 H.264, width not a multiple of 16", "98x66", "-pix_fmt yuv422p10le -c:v libx264",
     "clip.mp4"},
    {"full-range 4:2:0 (JPEG levels)", "96x64", "-pix_fmt yuvj420p -c:v mjpeg -q:v 2", "clip.avi"},
    {"odd size", "98x66", "-vf crop=97:65:0:0 -pix_fmt yuv444p -c:v ffv1", "clip.mkv"},
    {"grey", "96x64", "-pix_fmt gray -c:v ffv1", "clip.mkv"},
};

std::string case_name(const ::testing::TestParamInfo<bgr_case>& param) {
  return testing::test_name_of(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Sources, BgrFrames, ::testing::ValuesIn(cases), case_name);

}  // namespace
}  // namespace stirreel
