#include "motion_filter.h"

#include "frame_pipeline.h"
#include "movie_file.h"
#include "usable_cpus.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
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

}  // namespace

unsigned configure_video_library() {
  static std::once_flag once;
  static unsigned cpus = 1;
  std::call_once(once, [] {
    cpus = usable_cpus();
    set_environment("OPENCV_FFMPEG_CAPTURE_OPTIONS", capture_options);
    const std::string writer_options =
        "threads;" + std::to_string(encoder_threads(cpus)) + "|thread_type;slice";
    set_environment("OPENCV_FFMPEG_WRITER_OPTIONS", writer_options.c_str());
    set_environment("OPENCV_FFMPEG_LOGLEVEL", "-8");  // AV_LOG_QUIET
    // The score's bands run on OpenCV's own workers (motion_score), as many
    // as frame_threads gives, the caller's thread among them. On two CPUs the
    // decoder and the encoder keep both busy, and a worker waiting for its
    // next band takes time from them: busy 1080p ran 7 % and noisy 720p 3 %
    // faster with the score on the caller's thread alone, quiet footage the
    // same.
    cv::setNumThreads(cpus > 2 ? frame_threads(cpus) : 1);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
#ifdef STIRREEL_OPENCV_STRETCHES
    // The capture scores the frames of the stretches it reads side by side
    // with the filter's own score, and keeps the pixels of the kept ones only.
    cv::setFFmpegCaptureScore(&motion_score, motion_threshold);
#endif
  });
  return cpus;
}

namespace {

// The capture's open parameters: the decoder's threads and, in the OpenCV we
// build, the conversion's; another OpenCV converts on one thread.
std::vector<int> capture_parameters(unsigned cpus) {
  std::vector<int> parameters = {cv::CAP_PROP_N_THREADS, decoder_threads(cpus)};
#ifdef STIRREEL_OPENCV_CONVERT_THREADS
  parameters.insert(parameters.end(), {cv::CAP_PROP_FFMPEG_CONVERT_THREADS, frame_threads(cpus)});
#endif
#ifdef STIRREEL_OPENCV_STRETCHES
  const stretch_split split = split_stretches(cpus);
  parameters.insert(parameters.end(), {cv::CAP_PROP_FFMPEG_STRETCH_DECODERS, split.decoders,
                                       cv::CAP_PROP_FFMPEG_STRETCH_THREADS, split.threads_each});
#endif
  return parameters;
}

// The writer's open parameters: the decoded pictures it takes and, in the
// OpenCV we build, its encoder's threads for this run's CPUs; elsewhere the
// process's count from OPENCV_FFMPEG_WRITER_OPTIONS.
std::vector<int> writer_parameters(unsigned cpus) {
  std::vector<int> parameters = writer_takes_pictures();
#if defined(STIRREEL_OPENCV_WRITER_ENCODERS)
  const encoder_split split = split_encoders(cpus);
  parameters.insert(parameters.end(), {cv::VIDEOWRITER_PROP_FFMPEG_THREADS, split.threads_each,
                                       cv::VIDEOWRITER_PROP_FFMPEG_ENCODERS, split.encoders});
#elif defined(STIRREEL_OPENCV_WRITER_THREADS)
  parameters.insert(parameters.end(), {cv::VIDEOWRITER_PROP_FFMPEG_THREADS, encoder_threads(cpus)});
#else
  static_cast<void>(cpus);
#endif
  return parameters;
}

// Only a regular file (or a link to one) is handed to the video library: a
// FIFO or a device would block its open, and a directory is no video.
bool is_regular_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path_from_utf8(path), error);
}

}  // namespace

int no_key_pressed(int /*delay_ms*/, const run_progress& /*progress*/) { return -1; }

namespace {

struct run_outcome {
  std::int64_t frames_written = 0;
  bool stopped = false;
  bool read_failed = false;    // the video could not be read to its end (read_failure)
  std::exception_ptr failure;  // what the video library threw otherwise, if anything
};

// Compares every frame after `previous` with the one before it and hands the
// kept ones to `writer`, until the input ends, a frame cannot be converted
// or the key wait says stop. What the video library throws on the way ends the
// run and comes back in the outcome, once every frame handed over is written.
run_outcome select_frames(cv::VideoCapture& capture, cv::VideoWriter& writer,
                          decoded_frame& previous, std::ostream& console,
                          const key_wait& wait_key) {
  const int channels = previous.bgr.channels();
  run_progress progress;
  progress.frames_read = 1;
  progress.frames_total =
      std::max<std::int64_t>(0, static_cast<std::int64_t>(capture.get(cv::CAP_PROP_FRAME_COUNT)));

  // Encoding goes on beside reading and scoring: a helper encodes the last
  // kept frame while this thread reads the next ones (the video library
  // decodes and converts them on threads of its own) and scores them. Three
  // frames are alive at most: the previous one (which is also the one being
  // encoded, as a kept frame becomes the previous one), the current one, and
  // the one the decoder holds. The helper ends before this returns.
  run_outcome outcome;
  decoded_frame current;
  frame_reader reader(capture);
  encode_behind encoder(writer);
  try {
    std::int64_t frame_counter = 0;
    for (;;) {
      ++frame_counter;
      // current holds the frame before previous, whose buffer the next frame
      // is converted into; it may still be being encoded.
      encoder.wait_until_unused(current.bgr);
      encoder.wait_until_unused(current.picture);
      double score = 0;
      if (!reader.next(current.bgr, previous.bgr, score)) break;
      ++progress.frames_read;
      // The reference is always the frame just read; swapping recycles the
      // old reference's buffer instead of allocating one per frame.
      std::swap(previous, current);
      const bool kept = score > motion_threshold;
      if (kept) {
        console << frame_counter / channels << ' ' << format_score(score) << std::endl;
        reader.picture_of_last(previous.picture);
      }
      // The next frame decodes while the encoder may still be busy with the
      // kept frame before, which write() waits for.
      reader.decode_next();
      if (kept) encoder.write(previous.picture.empty() ? previous.bgr : previous.picture);
      if (wait_key(key_wait_ms, progress) == stop_key) {
        outcome.stopped = true;
        break;
      }
    }
  } catch (const read_failure&) {
    outcome.read_failed = true;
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
  const unsigned process_cpus = configure_video_library();
  const unsigned cpus = options.cpus > 0 ? options.cpus : process_cpus;
  std::ostream& console = options.console != nullptr ? *options.console : std::cout;
  run_report unused_report;
  run_report& report = options.report != nullptr ? *options.report : unused_report;
  report = run_report{};

  cv::VideoCapture capture;
  decoded_frame previous;
  bool first_read = false;
  try {
    first_read = is_regular_file(filename) &&
                 capture.open(filename, cv::CAP_FFMPEG, capture_parameters(cpus)) &&
                 grab_next_frame(capture) && capture.retrieve(previous.bgr);
  } catch (const read_failure&) {
    first_read = false;  // a file whose start cannot be read is no video
  }
  report.first_frame_read = first_read;
  console << (first_read ? "True" : "False") << std::endl;
  if (!first_read) return std::string(failure_marker);

  const int channels = previous.bgr.channels();
  if (previous.bgr.dims != 2 || channels < 3) {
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
                         channels, previous.bgr.size(), writer_parameters(cpus));
  if (!writer.isOpened()) return std::string(failure_marker);

  const run_outcome outcome = select_frames(capture, writer, previous, console, options.wait_key);
  writer.release();
  // A movie of part of the video is no movie of the video: it fails as one
  // that could not be written does, and its temporary file goes.
  if (outcome.read_failed) return std::string(failure_marker);
  // Even a run the video library broke off keeps the frames it wrote, as a
  // finished movie; the caller still learns of the failure.
  const bool finished = movie->finish_as_output(outcome.frames_written);
  report.stopped = outcome.stopped;
  report.movie_finished = finished;
  if (finished) report.frames_kept = outcome.frames_written;
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return finished ? output_path : std::string(failure_marker);
}

}  // namespace stirreel
