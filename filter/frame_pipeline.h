// Helper threads that let the video library decode the next frame and encode
// the last kept one while the caller's thread scores the current frame.
//
// They run the library's own work only (VideoCapture::grab and
// VideoWriter::write); everything the filter decides stays on the caller's
// thread, in frame order. Neither class throws from its destructor, and each
// has ended its helper when its destructor returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace cv {
class VideoCapture;
class VideoWriter;
}  // namespace cv

namespace stirreel {

// How many reads in a row may yield no frame before the video counts as
// ended. The video library gives up on a read at the first packet that
// FFmpeg's decoder refuses, and a damaged stretch of a file refuses one
// packet after another; asked again, the library goes on past them. Measured
// with 1.1 MB of random bytes written over the middle of an H.264 clip: 222
// reads in a row at 1 Mbit/s, 616 at 150 kbit/s with an audio track (one
// such read takes about 25 us); Motion JPEG in AVI, 1 read. After the real
// end every read fails at once, in 0.14 us (MP4, MOV, Matroska) to 5 us
// (MPEG-TS), so this many reads cost 0.6 to 20 ms at the end of a video. A
// count, not a time, so that a file always gives the same frames.
inline constexpr int max_reads_without_frame = 4096;

// Grabs the next frame of `capture` (VideoCapture::grab), reading past
// packets the decoder refuses. Returns true once a frame is grabbed, false
// when max_reads_without_frame reads in a row gave none: the end of the
// video, also for a file cut short. Lets through what the library throws.
bool grab_next_frame(cv::VideoCapture& capture);

// A frame as the filter reads it. `bgr` is what the filter scores. `picture`
// is, once the frame is kept, the decoder's own picture of it, as planar YUV
// 4:2:0 (I420, turned as `bgr` and cut to the even size the movie keeps),
// which the movie is written from: the encoder takes it as it is, where `bgr`
// would be converted back to YUV, rounding and resampling the colours a
// second time. `picture` is empty where the video library cannot give it
// exactly (an odd size turned or mirrored), and `bgr` is written instead.
struct decoded_frame {
  cv::Mat bgr;
  cv::Mat picture;
};

// The video writer's open parameters that let it take a decoded_frame's
// picture as well as BGR frames.
std::vector<int> writer_takes_pictures();

// Decodes the next frame on a helper while the caller finishes with the one
// before, into the video library's own picture: the helper needs no frame
// buffer of the caller's. The video library holds the decoded picture of the
// frame it converted last until it decodes the next, and lets go of it then,
// uncopied: the caller takes that picture, where it wants it, as it lets the
// next decode start (decode_following).
class decode_ahead {
 public:
  // Starts decoding the next frame of `capture`, which must stay open until
  // this is destroyed and must not be touched by anyone else meanwhile.
  explicit decode_ahead(cv::VideoCapture& capture);
  // Lets the decode under way finish (its frame is dropped) and ends the helper.
  ~decode_ahead();
  decode_ahead(const decode_ahead&) = delete;
  decode_ahead& operator=(const decode_ahead&) = delete;

  // Starts the decode of the frame after the one next() gave last, unless
  // decode_following() did; then waits for the frame decoded ahead, converts
  // it to BGR into `frame` on the caller's thread (reusing its buffer when the
  // size and type match) and returns true. The decode of the frame after it
  // waits for decode_following() or the next call. Returns false, and decodes
  // no further, at the end of the video (see grab_next_frame) or at a frame
  // that cannot be converted.
  // Rethrows what the video library threw while decoding that frame; what it
  // throws while converting propagates as it is.
  bool next(cv::Mat& frame);
  // Copies, where `picture` is given, the decoder's own picture of the frame
  // next() gave last into it (see decoded_frame; empty where there is none,
  // also when the decode after that frame has started; its buffer may be
  // reused), then sets the helper decoding the frame after, which lets go of
  // that picture. Lets through what the library throws while copying.
  void decode_following(cv::Mat* picture = nullptr);

 private:
  void decode_frames();

  cv::VideoCapture& capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool decoded_ = false;      // a decode has ended and its outcome waits for next()
  bool wanted_ = true;        // the caller asked for another frame
  bool converted_ = false;    // next() converted a frame whose following decode waits
  bool stopping_ = false;     // the destructor runs
  bool decode_ok_ = false;    // outcome of the last decode
  std::exception_ptr error_;  // what the last decode threw
  std::thread helper_;        // last, so it starts once the state above exists
};

// How many slice threads the video writer's encoder gets with `cores` CPUs
// to use (usable_cpus.h; 0 when unknown). On busy footage, decoding ahead
// (on FFmpeg's own frame threads) and converting and scoring keep about two
// cores busy besides the encoder, which sets the pace; the cores beyond those
// two go to the encoder. Measured on two cores, giving it two threads there
// gained nothing (busy runs 4 % slower) and raised peak memory by 16 to 24 %,
// so up to three cores it has one. At most 16, as FFmpeg's automatic choice.
int encoder_threads(unsigned cores);

// Encodes kept frames behind the caller, one at a time and in the order given.
class encode_behind {
 public:
  // `writer` must stay open until this is destroyed and must not be touched
  // by anyone else meanwhile.
  explicit encode_behind(cv::VideoWriter& writer);
  // Lets the frame handed over last be written, then ends the helper. What
  // that write throws is dropped: the caller is leaving with an error of its own.
  ~encode_behind();
  encode_behind(const encode_behind&) = delete;
  encode_behind& operator=(const encode_behind&) = delete;

  // Waits until the frame handed over before is written, then hands over
  // `frame`, whose pixels must stay unchanged until wait_until_unused(frame)
  // or finish() returns. Rethrows what writing an earlier frame threw.
  void write(const cv::Mat& frame);
  // Returns once the helper no longer reads the pixels of `frame`, so its
  // buffer may be reused. Rethrows what writing an earlier frame threw.
  void wait_until_unused(const cv::Mat& frame);
  // Returns once every frame handed over is written. Rethrows what writing
  // one of them threw.
  void finish();
  // How many frames the writer took without throwing, once finish() has
  // returned or thrown.
  std::int64_t frames_written();

 private:
  void encode_frames();
  void rethrow_error();  // with mutex_ held

  cv::VideoWriter& writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  cv::Mat pending_;    // the frame to write or being written; the caller sets
                       // it only while !busy_, the helper reads it while busy_
  bool busy_ = false;  // pending_ is still to be written
  bool stopping_ = false;
  std::int64_t frames_written_ = 0;
  std::exception_ptr error_;  // what a write threw; no frame is written after it
  std::thread helper_;        // last, so it starts once the state above exists
};

}  // namespace stirreel
