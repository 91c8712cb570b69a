#include "frame_pipeline.h"

#include "motion_filter.h"
#include "motion_score.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <opencv2/videoio.hpp>

namespace stirreel {

bool grab_next_frame(cv::VideoCapture& capture) {
  for (int read = 0; read < max_reads_without_frame; ++read) {
    if (capture.grab()) return true;
#ifdef STIRREEL_OPENCV_STRETCHES
    const double error = capture.get(cv::CAP_PROP_FFMPEG_READ_ERROR);
    if (error != 0) {
      throw read_failure("the video could not be read to its end (FFmpeg error " +
                         std::to_string(static_cast<int>(error)) + ")");
    }
#endif
  }
  return false;
}

// An OpenCV without our change (vcpkg's, for MSVC) gives no picture: the BGR
// frames are written, as converted back by its writer.
std::vector<int> writer_takes_pictures() {
#ifdef STIRREEL_OPENCV_DECODED_PICTURE
  return {cv::VIDEOWRITER_PROP_IS_COLOR, 1, cv::VIDEOWRITER_PROP_I420_FRAMES, 1};
#else
  return {cv::VIDEOWRITER_PROP_IS_COLOR, 1};
#endif
}

int encoder_threads(unsigned cores) {
  constexpr unsigned busy_elsewhere = 2;
  constexpr unsigned most = 16;
  return cores > busy_elsewhere + 1 ? static_cast<int>(std::min(cores - busy_elsewhere, most)) : 1;
}

encoder_split split_encoders(unsigned cores) {
  const int threads = encoder_threads(cores);
  const int encoders = std::min(threads, most_encoders);
  return {encoders, threads / encoders};
}

bool frame_reader::next(cv::Mat& frame) { return read(frame, nullptr, nullptr); }

bool frame_reader::next(cv::Mat& frame, const cv::Mat& previous, double& score) {
  return read(frame, &previous, &score);
}

stretch_split split_stretches(unsigned cpus) {
  constexpr unsigned most = 16;
  if (cpus < 3) return {1, 1};
  return {static_cast<int>(std::min(cpus, most)), 1};
}

bool frame_reader::read(cv::Mat& frame, const cv::Mat* previous, double* score) {
  decode_next();
  decoded_ = false;
  if (error_) std::rethrow_exception(error_);
  if (ended_) return false;
  try {
#ifdef STIRREEL_OPENCV_STRETCHES
    if (score != nullptr) {
      // -1 where the capture did not score the frame.
      *score = capture_.get(cv::CAP_PROP_FFMPEG_FRAME_SCORE);
      if (*score >= 0) {
        if (*score > motion_threshold) ended_ = !capture_.retrieve(frame);
        return !ended_;
      }
    }
#endif
    ended_ = !capture_.retrieve(frame);
    if (!ended_ && score != nullptr) *score = motion_score(*previous, frame);
  } catch (...) {
    error_ = std::current_exception();
    throw;
  }
  return !ended_;
}

void frame_reader::picture_of_last(cv::Mat& picture) {
#ifdef STIRREEL_OPENCV_DECODED_PICTURE
  if (!decoded_ && !ended_ && !error_ && capture_.retrieve(picture, cv::CAP_FFMPEG_RETRIEVE_I420)) {
    return;
  }
#endif
  // Never a stale picture of an earlier frame.
  picture.release();
}

void frame_reader::decode_next() noexcept {
  if (decoded_ || ended_ || error_) return;
  try {
    ended_ = !grab_next_frame(capture_);
  } catch (...) {
    error_ = std::current_exception();
  }
  decoded_ = true;
}

encode_behind::encode_behind(cv::VideoWriter& writer) : writer_(writer) {
  try {
    helper_ = std::thread([this] { encode_frames(); });
  } catch (const std::system_error&) {
    // No thread to be had (a limit on the process's threads): write() then
    // writes on the caller's thread, and no kept frame is lost for it.
  }
}

encode_behind::~encode_behind() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stopping_ = true;
  }
  changed_.notify_all();
  if (helper_.joinable()) helper_.join();
}

void encode_behind::write(const cv::Mat& frame) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    rethrow_error();
    pending_ = frame;  // shares the pixels; no copy
    busy_ = true;
  }
  if (!helper_.joinable()) {
    write_pending();
    return;
  }
  changed_.notify_all();
}

void encode_behind::wait_until_unused(const cv::Mat& frame) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this, &frame] { return !busy_ || pending_.datastart != frame.datastart; });
  rethrow_error();
}

void encode_behind::finish() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !busy_; });
  rethrow_error();
}

std::int64_t encode_behind::frames_written() {
  const std::lock_guard lock(mutex_);
  return frames_written_;
}

void encode_behind::rethrow_error() {
  if (error_) std::rethrow_exception(error_);
}

void encode_behind::encode_frames() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return busy_ || stopping_; });
      if (!busy_) return;
    }
    write_pending();
  }
}

void encode_behind::write_pending() {
  // pending_ stays as it is until busy_ is cleared below.
  std::exception_ptr error;
  try {
    writer_.write(pending_);
  } catch (...) {
    error = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    // write() rethrows this before handing over another frame, so none is
    // written after a failure.
    error_ = error;
    if (!error) ++frames_written_;
    pending_.release();
    busy_ = false;
  }
  changed_.notify_all();
}

}  // namespace stirreel
