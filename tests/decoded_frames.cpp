// decoded_frames VIDEO GREEN_FILE
//
// Not a test: a probe for comparing what two builds of stirreel decode (a
// build for another CPU against this machine's, say). Reads VIDEO as the
// program does (OpenCV's FFmpeg back end, BGR frames, read past refused
// packets), writes the green plane of every frame to GREEN_FILE, one after
// the other, and prints one line per frame after the first: its index and
// the motion score against the frame before as OpenCV itself computes it,
// cv::mean(cv::absdiff(...)), in the console's notation. Exit status 0, or 1
// when VIDEO cannot be opened or GREEN_FILE written, 2 for a wrong call.
#include <cstdio>
#include <fstream>
#include <iostream>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "frame_pipeline.h"
#include "motion_filter.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: decoded_frames VIDEO GREEN_FILE\n");
    return 2;
  }
  cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
  std::ofstream green_file(argv[2], std::ios::binary);
  if (!capture.isOpened() || !green_file) return 1;

  stirreel::frame_reader reader(capture);
  cv::Mat previous;
  cv::Mat frame;
  cv::Mat green;
  for (long index = 0; reader.next(frame); ++index) {
    cv::extractChannel(frame, green, stirreel::score_channel);
    for (int row = 0; row < green.rows; ++row) {
      green_file.write(green.ptr<char>(row), static_cast<std::streamsize>(green.cols));
    }
    if (index > 0) {
      cv::Mat difference;
      cv::absdiff(previous, frame, difference);
      std::cout << index << ' '
                << stirreel::format_score(cv::mean(difference)[stirreel::score_channel]) << '\n';
    }
    frame.copyTo(previous);
  }
  return green_file.flush() ? 0 : 1;
}
