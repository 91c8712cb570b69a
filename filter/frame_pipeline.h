// How the filter reads frames from the video library, and the helper thread
// that encodes the last kept frame while the caller's thread reads and scores
// the next ones.
//
// The helper runs the library's own work only (VideoWriter::write);
// everything the filter decides stays on the caller's thread, in frame order.
// encode_behind does not throw from its destructor, and has ended its helper
// when its destructor returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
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

// What grab_next_frame throws where the video could not be read to its end:
// reading its file failed (an I/O error, or a read that stalled for longer
// than the library's read timeout). Never taken for the end of the video.
class read_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Grabs the next frame of `capture` (VideoCapture::grab), reading past
// packets the decoder refuses. Returns true once a frame is grabbed, false
// when max_reads_without_frame reads in a row gave none: the end of the
// video, also for a file cut short. Throws read_failure where the library
// says reading failed (in the OpenCV we build); lets through what the
// library throws.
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

// Reads the frames of a capture one after another on the caller's thread.
// The video library decodes on FFmpeg's frame threads and converts to BGR on
// swscale's slice threads; a helper of ours that grabbed the next frame
// could start only once the caller has taken this frame's decoded picture
// (the library lets go of it, uncopied, as it decodes the next), and then
// would only add two hand-overs between threads to every frame: quiet
// footage ran up to a tenth slower with one, on two cores and on six.
class frame_reader {
 public:
  // `capture` must stay open while this is used and must not be read by
  // anyone else meanwhile.
  explicit frame_reader(cv::VideoCapture& capture) : capture_(capture) {}

  // Decodes the next frame (grab_next_frame), unless decode_next() has, and
  // gives its motion score against `previous`, the frame next() gave before,
  // into `score`. Where the capture scored the frame itself (in the OpenCV we
  // build, as it reads stretches of the video side by side; it then scores
  // every later frame until it stops after a frame it kept, which then was
  // converted into `frame`), its score is taken, and the frame is converted to
  // BGR into `frame` only when the score exceeds motion_threshold (`frame` is
  // left as it is otherwise, and `previous` is not read); else the frame is
  // converted into `frame` (reusing its buffer when the size and type match)
  // and scored here. Returns false, and reads no further, at the end of the
  // video or at a frame that cannot be converted. Lets through what the video
  // library and the score throw, also what the library threw in
  // decode_next(); after that, every call throws it again and nothing more
  // is read.
  bool next(cv::Mat& frame, const cv::Mat& previous, double& score);
  // As next() above, for a capture that does not score its frames: every
  // frame is converted into `frame`, and none is scored.
  bool next(cv::Mat& frame);
  // Copies the decoder's own picture of the frame next() gave last into
  // `picture` (see decoded_frame), or leaves `picture` empty where there is
  // none; it may reuse its buffer. Only until the next frame is decoded,
  // which lets the library go of that picture. Lets through what the
  // library throws.
  void picture_of_last(cv::Mat& picture);
  // Decodes the frame after the one next() gave last, so that the decoder's
  // threads work while the caller waits for something else; next() then
  // converts it. Does nothing when that frame is decoded already or the
  // video has ended. Never throws: a failure comes from next().
  void decode_next() noexcept;

 private:
  // next(), scoring against *previous into *score where `score` is not null.
  bool read(cv::Mat& frame, const cv::Mat* previous, double* score);

  cv::VideoCapture& capture_;
  bool decoded_ = false;  // decode_next() has decoded the frame next() converts
  bool ended_ = false;
  std::exception_ptr error_;  // what a read threw
};

// How many slice threads the video writer's encoder gets with `cores` CPUs
// to use (usable_cpus.h; 0 when unknown). On busy footage, decoding ahead
// (on FFmpeg's own frame threads) and converting and scoring keep about two
// cores busy besides the encoder, which sets the pace; the cores beyond those
// two go to the encoder. Measured on two cores, giving it two threads there
// gained nothing (busy runs 4 % slower) and raised peak memory by 16 to 24 %,
// so up to three cores it has one. At most 16, as FFmpeg's automatic choice.
int encoder_threads(unsigned cores);

// How the encoder's threads for `cores` CPUs (encoder_threads) are split
// between encoders that take turns at the movie's groups of pictures and
// encode them side by side, in the OpenCV we build: `encoders` of them (at
// most most_encoders, and 1 where the encoder has a single thread), each
// with `threads_each` slice threads, together never more than
// encoder_threads.
//
// One encoder's slices stop gaining at about eight threads, and on busy
// footage the encoder set the pace: two encoders took busy 1080p from 1.32 s
// to 1.04 s on 15 CPUs and from 1.49 s to 1.19 s on 8, CPU seconds within
// 2 % (20 s clips, bench/run). Why at most two: each encoder keeps pictures
// of its own, 40 to 45 MB at 1080p, and the frames waiting for it; three
// gained another 5 % (0.99 s to 0.94 s on 15 CPUs, 1.26 s to 1.20 s on 8)
// and raised the peak memory of busy 1080p to 1.52 and 1.72 times one
// encoder's, against 1.37 and 1.49 for two.
struct encoder_split {
  int encoders;
  int threads_each;
};
encoder_split split_encoders(unsigned cores);
inline constexpr int most_encoders = 2;

// How many decoders read stretches of a video side by side with `cpus` CPUs to
// use, and how many threads each has at the least, in the OpenCV we build
// (CAP_PROP_FFMPEG_STRETCH_DECODERS; it takes fewer for large pictures, to
// bound their memory): one a CPU, each on one thread, at most 16. More
// threads a decoder wait for each other's rows: on the ten minutes of 1080p
// camera footage in bench/run, 15 CPUs (medians of three interleaved runs),
// 10 decoders of one thread took 7.56 s and 78.7 CPU seconds, 5 of three
// 8.50 s and 92.6, 4 of four 9.26 s and 94.0.
// Up to 2 CPUs one decoder reads the whole video, on decoder_threads: the
// decoder and the encoder keep both busy already.
struct stretch_split {
  int decoders;
  int threads_each;
};
stretch_split split_stretches(unsigned cpus);

// Encodes kept frames behind the caller, one at a time and in the order given.
// Where no thread can be started for it, it writes each frame on the caller's
// thread instead, inside write(), with the same results.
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
  void write_pending();  // writes pending_ and clears busy_, without mutex_ held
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
  std::thread helper_;        // started in the constructor's body, once the state
                              // above exists; not joinable when it could not start
};

}  // namespace stirreel
