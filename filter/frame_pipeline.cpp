#include "frame_pipeline.h"

#include <algorithm>

#include <opencv2/videoio.hpp>

namespace stirreel {

bool grab_next_frame(cv::VideoCapture& capture) {
  for (int read = 0; read < max_reads_without_frame; ++read) {
    if (capture.grab()) return true;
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

decode_ahead::decode_ahead(cv::VideoCapture& capture)
    : capture_(capture), helper_([this] { decode_frames(); }) {}

decode_ahead::~decode_ahead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

bool decode_ahead::next(cv::Mat& frame) {
  decode_following();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return decoded_; });
  if (error_) std::rethrow_exception(error_);  // stays decoded_: every later call rethrows too
  if (!decode_ok_) return false;
  lock.unlock();
  // Converting to the caller's buffer here, on the caller's thread, leaves
  // the frame warm in this core's cache for the scoring that follows.
  const bool converted = capture_.retrieve(frame);
  lock.lock();
  if (converted) {
    decoded_ = false;
    converted_ = true;
  } else {
    decode_ok_ = false;  // like the end: this and every later call return false
  }
  return converted;
}

void decode_ahead::decode_following(cv::Mat* picture) {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    start = converted_;
    converted_ = false;
  }
  // Until wanted_ is set the helper waits, and the capture is this thread's.
  if (picture != nullptr) {
#ifdef STIRREEL_OPENCV_DECODED_PICTURE
    if (start && capture_.retrieve(*picture, cv::CAP_FFMPEG_RETRIEVE_I420)) picture = nullptr;
#endif
    // Never a stale picture of an earlier frame.
    if (picture != nullptr) picture->release();
  }
  if (!start) return;
  {
    const std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  changed_.notify_all();
}

void decode_ahead::decode_frames() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return wanted_ || stopping_; });
      if (stopping_) return;
      wanted_ = false;
    }
    bool ok = false;
    std::exception_ptr error;
    try {
      ok = grab_next_frame(capture_);
    } catch (...) {
      error = std::current_exception();
    }
    {
      const std::lock_guard lock(mutex_);
      decode_ok_ = ok;
      error_ = error;
      decoded_ = true;
    }
    changed_.notify_all();
    if (!ok || error) return;
  }
}

encode_behind::encode_behind(cv::VideoWriter& writer)
    : writer_(writer), helper_([this] { encode_frames(); }) {}

encode_behind::~encode_behind() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    stopping_ = true;
  }
  changed_.notify_all();
  helper_.join();
}

void encode_behind::write(const cv::Mat& frame) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    rethrow_error();
    pending_ = frame;  // shares the pixels; no copy
    busy_ = true;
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
}

}  // namespace stirreel
