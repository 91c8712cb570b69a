// The decode floor: reads every frame of a video to BGR with OpenCV's FFmpeg
// back end and does nothing else. Prints the frame count.
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_floor VIDEO\n");
    return 2;
  }
  cv::VideoCapture capture(argv[1], cv::CAP_FFMPEG);
  if (!capture.isOpened()) return 1;
  cv::Mat frame;
  long frames = 0;
  while (capture.read(frame)) ++frames;
  std::printf("%ld\n", frames);
  return 0;
}
