#include "motion_filter.h"

#include "frame_pipeline.h"
#include "movie_file.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>

namespace stirreel {
namespace {

// What FFmpeg may do with an input: read local files, in the containers that
// camera footage comes in. Playlists and lists of other files (HLS, ffconcat,
// image sequences and the like) are left out: a file that is one of those
// would make the tool read other files, or the network, instead of itself.
constexpr char capture_options[] =
    "protocol_whitelist;file"
    "|format_whitelist;mov,mp4,avi,matroska,webm,mpegts,mpeg,flv,asf,ogg,h264,hevc";

// Sets up the video library once per process, before its first open. OpenCV
// hands OPENCV_FFMPEG_CAPTURE_OPTIONS to FFmpeg at every capture's open, and
// (in the OpenCV we build) OPENCV_FFMPEG_WRITER_OPTIONS to the encoder at
// every writer's open; an OpenCV without that change ignores the threads. The
// console carries the program's own lines only, and OpenCV's FFmpeg back end
// sets FFmpeg's log level afresh at every open, so the level has to reach it
// through its own variable too.
void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

void configure_video_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_environment("OPENCV_FFMPEG_CAPTURE_OPTIONS", capture_options);
    const std::string writer_options =
        "threads;" + std::to_string(encoder_threads(std::thread::hardware_concurrency())) +
        "|thread_type;slice";
    set_environment("OPENCV_FFMPEG_WRITER_OPTIONS", writer_options.c_str());
    set_environment("OPENCV_FFMPEG_LOGLEVEL", "-8");  // AV_LOG_QUIET
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  });
}

// Only a regular file (or a link to one) is handed to the video library: a
// FIFO or a device would block its open, and a directory is no video.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path_from_utf8(path), error);
}

bool is_separator(char c, path_rules rules) {
  return c == '/' || (rules == path_rules::windows && c == '\\');
}

// Length of a Windows drive prefix ("C:") at the start of the path, or 0.
std::size_t drive_prefix_length(std::string_view path, path_rules rules) {
  if (rules != path_rules::windows || path.size() < 2 || path[1] != ':') return 0;
  const char letter = path[0];
  const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  return is_letter ? 2 : 0;
}

}  // namespace

int no_key_pressed(int /*delay_ms*/, const run_progress& /*progress*/) { return -1; }

path_rules native_path_rules() {
#ifdef _WIN32
  return path_rules::windows;
#else
  return path_rules::posix;
#endif
}

std::string output_path_for(std::string_view input_path, path_rules rules) {
  const std::size_t drive_length = drive_prefix_length(input_path, rules);
  const std::string_view drive = input_path.substr(0, drive_length);
  const std::string_view rest = input_path.substr(drive_length);

  std::size_t name_start = rest.size();
  while (name_start > 0 && !is_separator(rest[name_start - 1], rules)) --name_start;
  const std::string_view name = rest.substr(name_start);

  // Trailing separators leave the directory part, unless only separators
  // remain: a file at the root keeps the root.
  std::size_t directory_end = name_start;
  while (directory_end > 0 && is_separator(rest[directory_end - 1], rules)) --directory_end;
  if (directory_end == 0) directory_end = name_start;
  std::string result(drive);
  result.append(rest.substr(0, directory_end));
  if (result.empty()) result.push_back('.');

  std::string_view base_name = name;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_not_of('.') < dot) {
    base_name = name.substr(0, dot);
  }

  result += '/';
  result += base_name;
  result += output_suffix;
  return result;
}

// Sum over one run of pixels of |a - b| for the green samples alone.
// Masking the other samples to zero in both frames leaves their absolute
// difference at zero, so a sum of absolute differences over whole vectors
// counts green only, with no deinterleaving and no difference image.
std::uint64_t green_difference_sum(const uchar* a, const uchar* b, std::size_t pixels,
                                   int channels) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  const std::size_t samples = pixels * static_cast<std::size_t>(channels);
#if CV_SIMD
  if (channels == 3) {
    // Three vectors hold a whole number of pixels: the mask pattern repeats.
    constexpr int lanes = cv::v_uint8::nlanes;
    alignas(64) uchar pattern[3 * lanes];
    for (int k = 0; k < 3 * lanes; ++k) pattern[k] = k % 3 == score_channel ? 0xFF : 0;
    const cv::v_uint8 mask0 = cv::vx_load_aligned(pattern);
    const cv::v_uint8 mask1 = cv::vx_load_aligned(pattern + lanes);
    const cv::v_uint8 mask2 = cv::vx_load_aligned(pattern + 2 * lanes);
    for (; i + 3 * lanes <= samples; i += 3 * lanes) {
      sum += cv::v_reduce_sad(cv::vx_load(a + i) & mask0, cv::vx_load(b + i) & mask0);
      sum +=
          cv::v_reduce_sad(cv::vx_load(a + i + lanes) & mask1, cv::vx_load(b + i + lanes) & mask1);
      sum += cv::v_reduce_sad(cv::vx_load(a + i + 2 * lanes) & mask2,
                              cv::vx_load(b + i + 2 * lanes) & mask2);
    }
  }
#endif
  for (i += static_cast<std::size_t>(score_channel); i < samples;
       i += static_cast<std::size_t>(channels)) {
    sum += static_cast<std::uint64_t>(std::abs(int{a[i]} - int{b[i]}));
  }
  return sum;
}

double motion_score(const cv::Mat& previous, const cv::Mat& current) {
  // The same checks, and so the same failures, as cv::absdiff.
  CV_Assert(previous.size() == current.size() && previous.type() == current.type());
  CV_Assert(previous.depth() == CV_8U && previous.channels() > score_channel && previous.dims == 2);
  const int channels = previous.channels();
  const std::size_t pixels = previous.total();
  std::uint64_t sum = 0;
  if (previous.isContinuous() && current.isContinuous()) {
    sum = green_difference_sum(previous.ptr(), current.ptr(), pixels, channels);
  } else {
    for (int row = 0; row < previous.rows; ++row) {
      sum += green_difference_sum(previous.ptr(row), current.ptr(row),
                                  static_cast<std::size_t>(previous.cols), channels);
    }
  }
  // cv::mean adds exact integer sums and then scales by the reciprocal of
  // the pixel count; doing the same gives the same double, bit for bit.
  return static_cast<double>(sum) * (1.0 / static_cast<double>(pixels));
}

std::string format_score(double score) {
  char buffer[400];  // the longest fixed form of a double has 309 integer digits
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, score, std::chars_format::fixed);
  if (error != std::errc{}) throw std::runtime_error("cannot format motion score");
  std::string text(buffer, end);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

namespace {

struct run_outcome {
  std::int64_t frames_written = 0;
  std::exception_ptr failure;  // what the video library threw, if anything
};

// Compares every frame after `previous` with the one before it and hands the
// kept ones to `writer`, until the input ends, a frame cannot be converted
// or the key wait says stop. What the video library throws on the way ends the
// run and comes back in the outcome, once every frame handed over is written.
run_outcome select_frames(cv::VideoCapture& capture, cv::VideoWriter& writer, cv::Mat& previous,
                          std::ostream& console, const key_wait& wait_key) {
  const int channels = previous.channels();
  run_progress progress;
  progress.frames_read = 1;
  progress.frames_total =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT)));

  // Two cores can decode, score and encode side by side: a helper decodes
  // the next frame and another encodes the last kept one while this thread
  // converts and scores the current frame. Three frames are alive at most:
  // the previous one (which is also the one being encoded, as a kept frame
  // becomes the previous one), the current one, and the one decoded ahead in
  // the library's own picture. The helpers end before this returns.
  run_outcome outcome;
  cv::Mat current;
  decode_ahead decoder(capture);
  encode_behind encoder(writer);
  try {
    std::int64_t frame_counter = 0;
    for (;;) {
      ++frame_counter;
      // current holds the frame before previous, whose buffer the next frame
      // is converted into; it may still be being encoded.
      encoder.wait_until_unused(current);
      if (!decoder.next(current)) break;
      ++progress.frames_read;
      const double score = motion_score(previous, current);
      // The reference is always the frame just read; swapping recycles the
      // old reference's buffer instead of allocating one per frame.
      std::swap(previous, current);
      if (score > motion_threshold) {
        console << frame_counter / channels << ' ' << format_score(score) << std::endl;
        encoder.write(previous);
      }
      if (wait_key(key_wait_ms, progress) == stop_key) break;
    }
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  try {
    encoder.finish();
  } catch (...) {
    if (!outcome.failure) outcome.failure = std::current_exception();
  }
  outcome.frames_written = encoder.frames_written();
  return outcome;
}

}  // namespace

std::string convert_movie(const std::string& filename, const convert_options& options) {
  configure_video_library();
  std::ostream& console = options.console != nullptr ? *options.console : std::cout;

  cv::VideoCapture capture;
  cv::Mat previous;
  const bool first_read = is_regular_file(filename) && capture.open(filename, cv::CAP_FFMPEG) &&
                          grab_next_frame(capture) && capture.retrieve(previous);
  console << (first_read ? "True" : "False") << std::endl;
  if (!first_read) return std::string(failure_marker);

  const int channels = previous.channels();
  if (previous.dims != 2 || channels < 3) {
    throw std::runtime_error("frames with fewer than three channels are not supported");
  }

  const std::string output_path = output_path_for(filename);
  if (!output_name_is_replaceable(output_path)) return std::string(failure_marker);
  std::optional<unfinished_movie> movie;
  try {
    movie.emplace(output_path);
  } catch (const std::system_error&) {
    return std::string(failure_marker);  // a folder that cannot be written
  }
  cv::VideoWriter writer(movie->path(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                         channels, previous.size(), true);
  if (!writer.isOpened()) return std::string(failure_marker);

  const run_outcome outcome = select_frames(capture, writer, previous, console, options.wait_key);
  writer.release();
  // Even a run the video library broke off keeps the frames it wrote, as a
  // finished movie; the caller still learns of the failure.
  const bool finished = movie->finish_as_output(outcome.frames_written);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return finished ? output_path : std::string(failure_marker);
}

}  // namespace stirreel
