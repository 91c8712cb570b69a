// Damaged footage through the command line: a stretch of the file that the
// decoder refuses is skipped and the run reads on to the real end of the
// video, while a file cut short still ends where the file ends.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "frame_pipeline.h"
#include "hostile_inputs.h"
#include "motion_filter.h"
#include "motion_score.h"
#include "output_path.h"
#include "test_support.h"
#include "usable_cpus.h"

namespace stirreel {
namespace {

using testing::fs::path;

// Bytes overwritten with a fixed-seed pattern, from `at` (a fraction of the
// file's size) on.
struct stretch {
  double at;
  std::size_t length;
};

enum class expected_end {
  last_second,  // the run reaches the clip's last second and generates
  where_cut,    // the run generates, having read no further than the cut
  no_frame,     // nothing decodes: "False" and "Not support file"
};

struct damaged_case {
  const char* name;
  const char* file;
  int seconds;        // of moving test pattern at 320 x 240, 25 frames a second
  const char* codec;  // ffmpeg's options for the clip
  std::vector<stretch> damage;
  double cut_at = 1.0;              // the file keeps this fraction of its bytes
  bool noise_after_header = false;  // everything after the MP4 header becomes noise
  expected_end end = expected_end::last_second;
};

constexpr int fps = 25;

void overwrite(std::string& bytes, std::size_t from, std::size_t length, std::mt19937& pattern) {
  for (std::size_t i = from; i < from + length && i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(pattern());
  }
}

// Makes the clip of `c` in `folder`, damaged as the case says.
void make_clip(const damaged_case& c, const path& folder) {
  const path clip = folder / c.file;
  // Every frame scrolls the whole picture, so every frame read is kept.
  // Encoded on one thread: the bytes, and so what the damage hits, are the
  // same on every machine.
  testing::ffmpeg("-f lavfi -i testsrc2=s=320x240:r=" + std::to_string(fps) +
                  ":d=" + std::to_string(c.seconds) + ",scroll=h=0.01 -threads 1 " + c.codec + " " +
                  testing::quoted(clip));
  std::string bytes = testing::read_bytes(clip);
  std::mt19937 pattern(2026);
  for (const stretch& s : c.damage) {
    overwrite(bytes, static_cast<std::size_t>(s.at * static_cast<double>(bytes.size())), s.length,
              pattern);
  }
  if (c.noise_after_header) {
    const std::size_t media = bytes.find("mdat");
    ASSERT_NE(media, std::string::npos) << c.name;
    overwrite(bytes, media + 4, bytes.size(), pattern);
  }
  bytes.resize(static_cast<std::size_t>(c.cut_at * static_cast<double>(bytes.size())));
  testing::write_bytes(clip, bytes);
}

class DamagedFootage : public testing::temp_dir_test {};

TEST_F(DamagedFootage, IsReadToTheRealEndOfTheFile) {
  const std::size_t mebibyte = std::size_t{1} << 20;
  const damaged_case cases[] = {
      {"H.264 in MP4, two 4 KiB stretches",
       "clip.mp4",
       8,
       "-c:v libx264 -pix_fmt yuv420p",
       {{0.4, 4096}, {0.6, 4096}}},
      {"Motion JPEG in AVI, two 4 KiB stretches",
       "clip.avi",
       8,
       "-c:v mjpeg -q:v 3",
       {{0.4, 4096}, {0.6, 4096}}},
      {"H.264 in MP4, 1 MiB in a long clip",
       "clip.mp4",
       40,
       "-c:v libx264 -pix_fmt yuv420p -b:v 1500k",
       {{0.45, mebibyte}}},
      {"damage where the clip begins",
       "clip.mp4",
       8,
       "-c:v libx264 -pix_fmt yuv420p -g 25",
       {{0.01, 40000}}},
      {"MPEG-TS cut short",
       "clip.ts",
       8,
       "-c:v libx264 -pix_fmt yuv420p",
       {},
       0.6,
       false,
       expected_end::where_cut},
      {"noise behind a valid MP4 header",
       "clip.mp4",
       40,
       "-c:v libx264 -pix_fmt yuv420p -b:v 1500k -movflags +faststart",
       {},
       1.0,
       true,
       expected_end::no_frame},
  };
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.name);
    const path folder = dir_ / c.name;
    testing::fs::create_directories(folder);
    make_clip(c, folder);

    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, {c.file}, folder);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 2u);

    if (c.end == expected_end::no_frame) {
      EXPECT_EQ(lines, (std::vector<std::string>{"False", "Not support file"}));
      continue;
    }
    EXPECT_EQ(lines.front(), "True");
    ASSERT_EQ(lines.back(), "Generated ./clip_move.mov");
    const std::size_t progress_lines = lines.size() - 2;
    ASSERT_GT(progress_lines, 0u);
    // Positions count the frames the library gives; FFmpeg's own count of the
    // frames it can decode says where the clip's last second is.
    const long last_position = std::stol(lines[lines.size() - 2]);
    const long decodable = std::stol(testing::probe(folder / c.file).at("nb_read_frames"));
    if (c.end == expected_end::last_second) {
      EXPECT_GE(last_position, (decodable - fps) / 3)
          << "the run ended before the clip's last second";
    } else {
      EXPECT_LE(last_position, decodable / 3) << "frames beyond the cut";
      EXPECT_LT(decodable, c.seconds * fps) << "the cut left every frame";
    }
    EXPECT_EQ(testing::read_all_frames(folder / "clip_move.mov").size(), progress_lines)
        << "one frame in the movie per progress line";
  }
}

// Streams hit by bursts of noise, where FFmpeg's frame threads conceal the
// damage differently from run to run: a frame just after a burst then scores
// differently and can cross the threshold.
struct stream_case {
  const char* name;
  const char* file;  // the container follows from its extension
  int width;
  int height;
  // Writes the sound clip, on one thread, so that its bytes, and what the
  // bursts hit, are the same on every machine.
  void (*encode)(const path& clip, const stream_case& c);
  int bursts;
  std::size_t burst_length;
  unsigned seed;             // of the bursts' bytes
  bool zeros = false;        // bursts of zero bytes instead, as a dropped stretch of a recording
  double damage_from = 0.1;  // the bursts lie evenly between this fraction of the file and 0.9
};

// A traffic camera: a still street under sensor noise, where a car passes now
// and then, in H.264 with a key frame every two seconds and no B frames, as
// traffic cameras send it.
void encode_street(const path& clip, const stream_case& c) {
  // The car is a quarter of the picture wide and a third high, and moves
  // 1/16 of the picture's width a frame: moving, it scores about 6, so frames
  // next to damage are kept and their scores printed on any FFmpeg.
  const std::string car = std::to_string(c.width / 4) + "x" + std::to_string(c.height / 3);
  const std::string speed = std::to_string(c.width * 25 / 16);
  const std::string span = std::to_string(c.width * 5 / 4);
  testing::ffmpeg(
      "-f lavfi -i testsrc2=s=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
      ":r=25:d=1,trim=end_frame=1,loop=loop=-1:size=1,"
      "trim=duration=12,setpts=N/25/TB,noise=alls=6:allf=t "
      "-f lavfi -i color=c=red:s=" +
      car + ":r=25:d=12 -filter_complex \"[0][1]overlay=x='mod(t*" + speed + "," + span + ")-" +
      std::to_string(c.width / 4) + "':y=" + std::to_string(c.height / 3) +
      ":enable='lt(mod(t,10),4)'\" -threads 1 -c:v libx264 -preset veryfast -pix_fmt yuv420p " +
      "-g 50 -bf 0 -b:v " + std::to_string(c.width * c.height * 4 / 1000) + "k " +
      testing::quoted(clip));
}

// A phone or action camera: a scene that changes all over in every frame, in
// H.264 High with B frames, as x264 writes it by default. Here a B frame that
// predicts from a damaged frame leaves the decoder before the damaged frame
// does, so the damage must be noticed while it is concealed, not when its
// frame comes out.
void encode_zoom(const path& clip, const stream_case& c) {
  testing::ffmpeg("-f lavfi -i mandelbrot=s=" + std::to_string(c.width) + "x" +
                  std::to_string(c.height) +
                  ":r=25 -t 10 -threads 1 -c:v libx264 -pix_fmt yuv420p " + testing::quoted(clip));
}

// Encodes the test pattern at the case's size and 25 frames a second, with
// `pattern` (its length and any filters after it, as ffmpeg's lavfi source
// reads them) and ffmpeg's `codec` options, on one thread.
void encode_test_pattern(const path& clip, const stream_case& c, const std::string& pattern,
                         const std::string& codec) {
  testing::ffmpeg("-f lavfi -i testsrc2=s=" + std::to_string(c.width) + "x" +
                  std::to_string(c.height) + ":r=25:" + pattern + " -threads 1 " + codec + " " +
                  testing::quoted(clip));
}

// A still scene where something crosses for a few frames now and then,
// `seconds` long, in ffmpeg's `codec` options: the stretches between its key
// frames are read side by side, and keep few frames.
void encode_crossings(const path& clip, const stream_case& c, int seconds,
                      const std::string& codec) {
  const std::string box = std::to_string(c.width / 4) + "x" + std::to_string(c.height / 2);
  const std::string duration = std::to_string(seconds);
  testing::ffmpeg(
      "-f lavfi -i testsrc2=s=" + std::to_string(c.width) + "x" + std::to_string(c.height) +
      ":r=25:d=1,trim=end_frame=1,loop=loop=-1:size=1,trim=duration=" + duration +
      ",setpts=N/25/TB -f lavfi -i color=c=red:s=" + box + ":r=25:d=" + duration +
      " -filter_complex \"[0][1]overlay=x='mod(t*" + std::to_string(c.width * 25 / 16) + "," +
      std::to_string(c.width) + ")':y=0:enable='between(mod(t+0.7,2.3),0,0.3)'\" -threads 1 " +
      codec + " " + testing::quoted(clip));
}

// A security camera that writes B frames, with a key frame every two seconds.
void encode_camera_b_frames(const path& clip, const stream_case& c) {
  encode_crossings(clip, c, 12, "-c:v libx264 -preset veryfast -g 50 -bf 3 -pix_fmt yuv420p");
}

// A DVR's MPEG-2 in a transport stream: open groups of 15 with B frames, the
// first two of each predicted from the group before as well, so that each
// stretch is decoded from the key frame of the group before its own.
void encode_dvr(const path& clip, const stream_case& c) {
  encode_crossings(clip, c, 30, "-c:v mpeg2video -g 15 -bf 2 -q:v 4 -f mpegts");
}

// A trail or security camera: Motion JPEG in AVI, every frame a picture of
// its own. Where a burst hits a frame, the decoder leaves the part it cannot
// decode as the buffer it decodes into held it before, so what the frame
// shows there depends on which buffer the decoder is handed: the one that
// FFmpeg's one-thread decode hands it when each picture is let go before the
// next decodes, as long as the capture holds on to no decoded picture while
// the next frame decodes.
void encode_trail_camera(const path& clip, const stream_case& c) {
  encode_test_pattern(clip, c, "d=8,scroll=h=0.01", "-c:v mjpeg -q:v 4 -pix_fmt yuvj420p");
}

// A browser's or a screen recorder's VP8 in WebM. FFmpeg's VP8 decoder shows
// a damaged frame differently at every count of threads and gives no sign of
// the damage, so it must decode on one thread throughout.
void encode_screen_recording(const path& clip, const stream_case& c) {
  encode_test_pattern(clip, c, "d=8,scroll=h=0.01", "-c:v libvpx -b:v 400k -g 50");
}

// A camcorder's or a broadcast recorder's MPEG-2 in a transport stream.
// FFmpeg's slice threads conceal a damaged MPEG-2 frame differently from run
// to run.
void encode_camcorder(const path& clip, const stream_case& c) {
  encode_test_pattern(clip, c, "d=8", "-c:v mpeg2video -q:v 5 -f mpegts");
}

// An archive's lossless FFV1 in Matroska, as digitised tape is kept: version
// 3, every frame a key frame, in slices with checksums. FFmpeg 7.1 decodes it
// on frame threads and shows a damaged frame differently at every count of
// them, with no sign of the damage.
void encode_archive(const path& clip, const stream_case& c) {
  encode_test_pattern(clip, c, "d=4,scroll=h=0.01",
                      "-c:v ffv1 -level 3 -slices 4 -slicecrc 1 -g 1");
}

// A phone's or a newer camera's AV1, which FFmpeg decodes with dav1d. On
// dav1d's frame threads a damaged frame shows otherwise than on one thread,
// with no sign of the damage; decoding one frame at a time on its threads
// gives the one-thread pictures.
void encode_phone_av1(const path& clip, const stream_case& c) {
  encode_test_pattern(clip, c, "d=4,scroll=h=0.01",
                      "-c:v libaom-av1 -b:v 400k -g 50 -cpu-used 8 -row-mt 0");
}

// High-bit-rate H.264 whose key frames lie far apart: lossless, one key
// frame, and noise that keeps every frame dear, 116 MB in all, damaged from
// three quarters of the file on: more than 64 MiB of packets follow the key
// frame before the damage, and the frames since are decoded again from that
// key frame, on one thread.
void encode_long_group(const path& clip, const stream_case& c) {
  encode_test_pattern(clip, c, "d=14,noise=alls=24:allf=t",
                      "-c:v libx264 -preset ultrafast -qp 0 -g 1000 -sc_threshold 0 "
                      "-pix_fmt yuv420p");
}

const stream_case stream_cases[] = {
    {"street, 640x360, six bursts", "clip.mp4", 640, 360, encode_street, 6, 3000, 7},
    {"street, 1280x720, ten bursts", "clip.mp4", 1280, 720, encode_street, 10, 2000, 7},
    {"zoom with B frames, 1280x544, two bursts", "clip.mp4", 1280, 544, encode_zoom, 2, 2000, 7},
    {"camera with B frames, H.264 in MP4, 640x360, four bursts", "clip.mp4", 640, 360,
     encode_camera_b_frames, 4, 2048, 7},
    {"trail camera, Motion JPEG, 320x240, six bursts", "clip.avi", 320, 240, encode_trail_camera, 6,
     2048, 7},
    {"screen recording, VP8, 320x240, four bursts", "clip.webm", 320, 240, encode_screen_recording,
     4, 2048, 7},
    {"camcorder, MPEG-2 in TS, 320x240, a burst of zeros", "clip.ts", 320, 240, encode_camcorder, 1,
     8192, 7, true},
    {"DVR, MPEG-2 in TS with open groups, 320x240, four bursts", "clip.ts", 320, 240, encode_dvr, 4,
     2048, 7},
    {"archive, FFV1 in Matroska, 320x240, four bursts", "clip.mkv", 320, 240, encode_archive, 4,
     2048, 7},
    {"phone, AV1 in MP4, 320x240, four bursts", "clip.mp4", 320, 240, encode_phone_av1, 4, 2048, 7},
    {"key frames more than 64 MiB apart, H.264 in MP4, 640x360, two bursts", "clip.mp4", 640, 360,
     encode_long_group, 2, 4096, 7, false, 0.75},
};

// Damages the case's clip at `clip` as the case says.
void damage_stream(const path& clip, const stream_case& c) {
  std::string bytes = testing::read_bytes(clip);
  std::mt19937 pattern(c.seed);
  for (int burst = 0; burst < c.bursts; ++burst) {
    const double at = c.damage_from + (0.9 - c.damage_from) * (burst + 0.5) / c.bursts;
    const auto from = static_cast<std::size_t>(at * static_cast<double>(bytes.size()));
    if (c.zeros) {
      std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                  std::min(c.burst_length, bytes.size() - from), '\0');
    } else {
      overwrite(bytes, from, c.burst_length, pattern);
    }
  }
  testing::write_bytes(clip, bytes);
}

void make_damaged_stream(const path& clip, const stream_case& c) {
  c.encode(clip, c);
  damage_stream(clip, c);
}

void PrintTo(const stream_case& c, std::ostream* out) { *out << c.name; }

// One test a stream, so that each has the whole of a test's time.
class DamagedStream : public testing::temp_dir_test,
                      public ::testing::WithParamInterface<stream_case> {};

TEST_P(DamagedStream, GivesTheSameLinesOnEveryRun) {
  const stream_case& c = GetParam();
  constexpr int runs = 20;
  make_damaged_stream(dir_ / c.file, c);

  std::string first_lines;
  for (int run = 0; run < runs; ++run) {
    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, {c.file}, dir_);
    ASSERT_EQ(result.exit_status, 0);
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 3u) << "no frame kept: the clip shows nothing";
    ASSERT_EQ(lines.back(), "Generated ./" + path(c.file).stem().string() + "_move.mov");
    if (run == 0) {
      first_lines = result.out;
    } else {
      ASSERT_EQ(result.out, first_lines) << "run " << run + 1 << " differs from the first";
    }
  }
}

// FFmpeg's single-threaded decode, each picture let go before the next
// decodes, is the one that does not vary: the frames the program reads from a
// damaged clip are exactly those, none dropped and none added. Compared on the
// green plane, the one the score reads.
TEST_P(DamagedStream, DecodesTheFramesFFmpegDecodesOnOneThread) {
  const stream_case& c = GetParam();
  const path clip = dir_ / c.file;
  make_damaged_stream(clip, c);
  const path raw = dir_ / "clip.bgr";
  const testing::process_result reference =
      testing::run_process(ONE_THREAD_DECODE, {clip.string(), raw.string()}, dir_);
  ASSERT_EQ(reference.exit_status, 0) << "FFmpeg's one-thread decode failed: " << reference.err;
  // Read a frame at a time: a 720p clip's reference is most of a gigabyte.
  std::ifstream theirs(raw, std::ios::binary);
  ASSERT_TRUE(theirs) << "cannot read " << raw;
  const auto frame_bytes = static_cast<std::size_t>(3 * c.width * c.height);
  std::vector<char> their_bytes(frame_bytes);
  const auto read_theirs = [&] {
    return static_cast<bool>(
        theirs.read(their_bytes.data(), static_cast<std::streamsize>(frame_bytes)));
  };

  cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
  cv::Mat frame, our_green, their_green;
  std::size_t frames = 0;
  while (grab_next_frame(capture) && capture.retrieve(frame)) {
    ASSERT_TRUE(read_theirs()) << "more frames than ffmpeg's";
    ASSERT_EQ(frame.size(), cv::Size(c.width, c.height));
    const cv::Mat their_frame(c.height, c.width, CV_8UC3, their_bytes.data());
    cv::extractChannel(frame, our_green, score_channel);
    cv::extractChannel(their_frame, their_green, score_channel);
    std::vector<cv::Point> differing;
    cv::findNonZero(our_green != their_green, differing);
    ASSERT_TRUE(differing.empty())
        << "frame " << frames << ": " << differing.size() << " green samples differ, the first at ("
        << differing[0].x << ", " << differing[0].y << ")";
    ++frames;
  }
  EXPECT_FALSE(read_theirs()) << "frames ffmpeg decodes and we do not, from frame " << frames;
  EXPECT_EQ(theirs.gcount(), 0) << "ffmpeg's last frame is cut short";
}

#ifdef STIRREEL_OPENCV_STRETCHES
// Reading the stretches between key frames side by side gives every frame of
// one decoder, with the same score and, for a kept frame, the same pixels and
// picture, on damaged clips (handed over to one decoder at the damage) as on
// sound ones. Cases whose codec is not cut are read by one decoder.
TEST_P(DamagedStream, ReadsInStretchesTheFramesOfOneDecoder) {
  const stream_case& c = GetParam();
  const path clip = dir_ / c.file;
  cv::setFFmpegCaptureScore(&motion_score, motion_threshold);
  const path sound = dir_ / (std::string("sound-") + c.file);
  c.encode(sound, c);
  // The last: 4 KiB overwritten at two fifths and three fifths of the file,
  // which in quiet footage, most of whose bytes are its key frames, hits key
  // frames, whose damage is concealed from the pictures before them.
  for (const char* damage : {"sound", "damaged", "key frames overwritten"}) {
    SCOPED_TRACE(damage);
    testing::fs::copy_file(sound, clip, testing::fs::copy_options::overwrite_existing);
    if (damage[0] == 'd') damage_stream(clip, c);
    if (damage[0] == 'k') {
      std::string bytes = testing::read_bytes(clip);
      for (const std::size_t at : {bytes.size() * 2 / 5, bytes.size() * 3 / 5}) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    std::min<std::size_t>(4096, bytes.size() - at), 'd');
      }
      testing::write_bytes(clip, bytes);
    }
    cv::VideoCapture one(clip.string(), cv::CAP_FFMPEG, {cv::CAP_PROP_N_THREADS, 4});
    cv::VideoCapture stretches(clip.string(), cv::CAP_FFMPEG,
                               {cv::CAP_PROP_N_THREADS, 4, cv::CAP_PROP_FFMPEG_STRETCH_DECODERS, 3,
                                cv::CAP_PROP_FFMPEG_STRETCH_THREADS, 1});
    ASSERT_TRUE(one.isOpened() && stretches.isOpened());
    cv::Mat previous, frame, theirs, picture, their_picture;
    int frames = 0;
    bool capture_scores = false;  // as it scored the second frame
    bool kept_last = false;       // the capture scored the frame before and kept it
    while (grab_next_frame(one)) {
      ASSERT_TRUE(grab_next_frame(stretches)) << "frame " << frames << " missing";
      ASSERT_TRUE(one.retrieve(frame));
      const double score = stretches.get(cv::CAP_PROP_FFMPEG_FRAME_SCORE);
      const bool scored = score >= 0;
      if (frames == 1) capture_scores = scored;
      if (frames > 1) {
        // It may stop scoring after a frame it kept, for good.
        if (capture_scores && !scored && kept_last) capture_scores = false;
        ASSERT_EQ(scored, capture_scores) << "frame " << frames << " scored unlike the one before";
      }
      kept_last = scored && score > motion_threshold;
      if (scored) {
        ASSERT_FALSE(previous.empty());
        ASSERT_EQ(score, motion_score(previous, frame)) << "frame " << frames;
      }
      if (!scored || score > motion_threshold) {
        ASSERT_TRUE(stretches.retrieve(theirs)) << "frame " << frames;
        ASSERT_EQ(cv::norm(frame, theirs, cv::NORM_INF), 0) << "frame " << frames;
        const bool has_picture = one.retrieve(picture, cv::CAP_FFMPEG_RETRIEVE_I420);
        ASSERT_EQ(stretches.retrieve(their_picture, cv::CAP_FFMPEG_RETRIEVE_I420), has_picture);
        if (has_picture) {
          ASSERT_EQ(cv::norm(picture, their_picture, cv::NORM_INF), 0) << "frame " << frames;
        }
      }
      frame.copyTo(previous);
      ++frames;
    }
    EXPECT_FALSE(grab_next_frame(stretches)) << "more frames than one decoder's " << frames;
  }
}
#endif

// The console lines of a run over the frames in `raw` (BGR, `size` each, as
// one_thread_decode writes them), as convert_movie writes them.
std::vector<std::string> lines_of_frames(const std::string& raw, cv::Size size,
                                         const std::string& output) {
  const auto frame_bytes = static_cast<std::size_t>(3 * size.area());
  std::vector<std::string> lines{"True"};
  for (std::size_t k = 1; (k + 1) * frame_bytes <= raw.size(); ++k) {
    const cv::Mat previous(size, CV_8UC3, const_cast<char*>(raw.data()) + (k - 1) * frame_bytes);
    const cv::Mat current(size, CV_8UC3, const_cast<char*>(raw.data()) + k * frame_bytes);
    const double score = motion_score(previous, current);
    if (score > motion_threshold)
      lines.push_back(std::to_string(k / 3) + " " + format_score(score));
  }
  lines.push_back(output);
  return lines;
}

// The lines of runs over `clip` on each of `cpu_counts`, compared with the
// lines of FFmpeg's one-thread decode of it; `name` names the case.
void expect_lines_of_one_decoder(const path& clip, cv::Size size, const path& folder,
                                 const std::vector<unsigned>& cpu_counts, const std::string& name) {
  const path raw = folder / "clip.bgr";
  ASSERT_EQ(
      testing::run_process(ONE_THREAD_DECODE, {clip.string(), raw.string()}, folder).exit_status,
      0);
  const std::vector<std::string> expected =
      lines_of_frames(testing::read_bytes(raw), size, output_path_for(clip.string()));
  for (const unsigned cpus : cpu_counts) {
    std::ostringstream console;
    convert_options options;
    options.console = &console;
    options.cpus = cpus;
    const std::string result = convert_movie(clip.string(), options);
    std::vector<std::string> lines = testing::lines_of(console.str());
    lines.push_back(result);
    const auto differ = std::mismatch(lines.begin(), lines.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differ.first == lines.end() && differ.second == expected.end())
        << name << ", on " << cpus << " CPUs: line " << differ.first - lines.begin() + 1 << " is \""
        << (differ.first == lines.end() ? "" : *differ.first) << "\", one decoder's \""
        << (differ.second == expected.end() ? "" : *differ.second) << "\"";
  }
}

// Damage at every place the reading in stretches hands over: a stretch's
// last packets (for the first stretch, read on the capture's own decoder,
// first seen as that decoder gives up the frames it holds), a stretch's first
// packets after its key packet, the key packet itself and the packets on both
// sides of a cut; at each depth of B frames. The frames the decoder holds for
// reordering are the ones a handover could lose. Every count of CPUs gives
// the lines of FFmpeg's one-thread decode.
// One test for each depth of B frames: each runs 21 conversions, which take
// minutes under the sanitizers.
class DamageAtTheCuts : public DamagedFootage, public ::testing::WithParamInterface<int> {};

TEST_P(DamageAtTheCuts, GivesTheLinesOfOneDecoderWhereverDamageMeetsTheStretches) {
  struct place_case {
    const char* name;
    std::size_t packet;  // in decoding order; a key packet every 50 from the first
    bool straddles;      // the damage begins 8 bytes before the packet, else in its middle
  };
  const place_case places[] = {
      {"the first stretch's last packets", 48, false},
      {"the first stretch's last packet", 49, false},
      {"across the cut before the second stretch", 50, true},
      {"the second stretch's first packets", 52, false},
      {"the second stretch's last packets", 98, false},
      {"across the cut before the third stretch", 100, true},
      {"the last stretch's last packets", 298, false},
  };
  const unsigned cpu_counts[] = {3, 8, std::max(usable_cpus(), 3u)};
  const cv::Size size(640, 360);
  std::mt19937 pattern(2027);
  {
    const int depth = GetParam();
    const path sound = dir_ / ("sound-" + std::to_string(depth) + ".mp4");
    // The security camera's scene, a key frame every 50.
    const stream_case camera{"", "", size.width, size.height, nullptr, 0, 0, 0};
    encode_crossings(sound, camera, 12,
                     "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf " +
                         std::to_string(depth) + " -pix_fmt yuv420p");
    const std::vector<testing::packet_place> packets = testing::packet_places(sound);
    ASSERT_EQ(packets.size(), 300u);
    ASSERT_EQ(testing::key_frames(sound), (std::vector<int>{0, 50, 100, 150, 200, 250}));
    for (const place_case& place : places) {
      const std::string name = place.name + std::string(", B frames ") + std::to_string(depth);
      SCOPED_TRACE(name);
      const path clip = dir_ / "clip.mp4";
      std::string bytes = testing::read_bytes(sound);
      const testing::packet_place& hit = packets[place.packet];
      const std::uintmax_t from = place.straddles ? hit.offset - 8 : hit.offset + hit.size / 2 - 8;
      overwrite(bytes, static_cast<std::size_t>(from), 16, pattern);
      testing::write_bytes(clip, bytes);

      const std::vector<unsigned> counts(std::begin(cpu_counts), std::end(cpu_counts));
      expect_lines_of_one_decoder(clip, size, dir_, counts, name);
    }
  }
}

std::string depth_name(const ::testing::TestParamInfo<int>& depth) {
  return "depth" + std::to_string(depth.param);
}

INSTANTIATE_TEST_SUITE_P(BFrames, DamageAtTheCuts, ::testing::Values(0, 1, 3), depth_name);

// Recordings joined end to end, whose times start again in each part: here
// one recording twice, so that the part before the damaged one has packets
// of the same times and sizes, where a seek to the time of the damaged
// part's key packet lands. The packets read again for the replay after the
// damage are the damaged part's own.
TEST_F(DamagedFootage, JoinedRecordingsReplayTheirOwnPackets) {
  const cv::Size size(640, 360);
  const path part = dir_ / "part.ts";
  encode_crossings(part, {"", "", size.width, size.height, nullptr, 0, 0, 0}, 12,
                   "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf 3 "
                   "-pix_fmt yuv420p -f mpegts");
  const path clip = dir_ / "clip.ts";
  testing::write_bytes(clip, testing::read_bytes(part) + testing::read_bytes(part));
  const std::vector<testing::packet_place> packets = testing::packet_places(clip);
  ASSERT_EQ(packets.size(), 600u);
  // In the second part alone, in a frame where something crosses.
  std::string bytes = testing::read_bytes(clip);
  std::mt19937 pattern(2027);
  const testing::packet_place& hit = packets[404];
  overwrite(bytes, static_cast<std::size_t>(hit.offset + hit.size / 2), 16, pattern);
  testing::write_bytes(clip, bytes);
  expect_lines_of_one_decoder(clip, size, dir_, {2, 8}, "joined recordings");
}

#ifdef STIRREEL_OPENCV_STRETCHES
std::thread::id caller_thread;

// The filter's score on the caller's thread; on any other, a failure.
double score_failing_elsewhere(const cv::Mat& previous, const cv::Mat& current) {
  if (std::this_thread::get_id() != caller_thread) {
    throw std::runtime_error("a score that fails off the caller's thread");
  }
  return motion_score(previous, current);
}

// What the caller's score throws on a stretch's decoder thread ends no
// process: the capture reads that stretch again itself, on the caller's
// thread, and gives every frame, scored.
TEST_F(DamagedFootage, AScoreThatThrowsOnADecodersThreadEndsNoProcess) {
  const path clip = dir_ / "clip.mp4";
  encode_crossings(clip, {"", "", 640, 360, nullptr, 0, 0, 0}, 12,
                   "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf 3 "
                   "-pix_fmt yuv420p");
  caller_thread = std::this_thread::get_id();
  cv::setFFmpegCaptureScore(&score_failing_elsewhere, motion_threshold);
  struct restore_score {
    ~restore_score() { cv::setFFmpegCaptureScore(&motion_score, motion_threshold); }
  } restore;
  cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG,
                           {cv::CAP_PROP_N_THREADS, 4, cv::CAP_PROP_FFMPEG_STRETCH_DECODERS, 3,
                            cv::CAP_PROP_FFMPEG_STRETCH_THREADS, 1});
  ASSERT_TRUE(capture.isOpened());
  int frames = 0;
  int scored = 0;
  while (grab_next_frame(capture)) {
    ++frames;
    scored += capture.get(cv::CAP_PROP_FFMPEG_FRAME_SCORE) >= 0;
  }
  EXPECT_EQ(frames, 12 * 25);
  EXPECT_EQ(scored, frames - 1) << "a frame after the first left unscored";
}
#endif

// A damaged file replaced under its name during the run, as rsync and sync
// tools replace files: the replay cannot read its packets again from the
// file, and the capture reads on without it, having tried once, not at every
// frame after the damage. Opens of the file's name are counted by inotify.
TEST_F(DamagedFootage, AFileReplacedDuringTheRunIsOpenedAgainOnce) {
  configure_video_library();  // the program's logging, through which damage is noticed
  const stream_case& street = stream_cases[0];
  const path clip = dir_ / "clip.mp4";
  make_damaged_stream(clip, street);
  // What stands under the name after the replacement is no video at all.
  const path other = dir_ / "other.mp4";
  testing::write_bytes(other, std::string(4096, 'x'));
  cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG, {cv::CAP_PROP_N_THREADS, 4});
  ASSERT_TRUE(capture.isOpened());
  testing::fs::rename(other, clip);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // With its closes, so that no two opens in a row are merged into one event.
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_OPEN | IN_CLOSE), 0);
  int frames = 0;
  while (grab_next_frame(capture)) ++frames;
  capture.release();
  int opens = 0;
  alignas(inotify_event) char events[1 << 16];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if ((event->mask & IN_OPEN) && event->len > 0 && std::string(event->name) == "clip.mp4") {
        ++opens;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  EXPECT_GT(frames, 12 * 25 * 9 / 10) << "the capture's own reading of the file it opened stopped";
  EXPECT_GE(opens, 1) << "the damage made no replay: the case shows nothing";
  EXPECT_LE(opens, 2) << "opened again after it failed to give the same packets";
}

#ifdef STIRREEL_OPENCV_STRETCHES
// A file that comes slowly, as from a network share or a USB 2 drive that
// stalls: a FIFO that a thread of its own feeds with `bytes`, `chunk` bytes
// every `pause`, and after the first `until` bytes one byte every `stall`,
// until release() or the destructor. (A read that never returns, FFmpeg
// cannot time out: it checks its interrupt between reads.)
class slow_fifo {
 public:
  slow_fifo(const path& fifo, std::string bytes, std::size_t chunk, std::chrono::milliseconds pause,
            std::size_t until, std::chrono::milliseconds stall)
      : fifo_(fifo),
        bytes_(std::move(bytes)),
        chunk_(chunk),
        pause_(pause),
        until_(until),
        stall_(stall) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO");
    feeder_ = std::thread([this] { feed(); });
  }
  slow_fifo(const slow_fifo&) = delete;
  slow_fifo& operator=(const slow_fifo&) = delete;
  ~slow_fifo() {
    release();
    // A reader that never came: the feeder still waits to open the FIFO.
    const int unblock = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    feeder_.join();
    if (unblock >= 0) ::close(unblock);
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void feed() {
    // A reader that went away makes a write fail, not end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int fd = ::open(fifo_.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t at = 0; at < bytes_.size();) {
      const bool stalled = at >= until_;
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, stalled ? stall_ : pause_, [this] { return released_; })) {
          break;
        }
      }
      const std::size_t size = stalled ? 1 : std::min(chunk_, std::min(until_, bytes_.size()) - at);
      const ssize_t written = ::write(fd, bytes_.data() + at, size);
      if (written <= 0) break;
      at += static_cast<std::size_t>(written);
    }
    ::close(fd);
  }

  path fifo_;
  std::string bytes_;
  std::size_t chunk_;
  std::chrono::milliseconds pause_;
  std::size_t until_;
  std::chrono::milliseconds stall_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread feeder_;
};

// Storage that gives every read slowly but surely is read to the end, and
// one that stops giving bytes is a failure, never the end of the video:
// reading ahead for the stretches takes many reads in one grab, each bounded
// by the read timeout on its own.
TEST_F(DamagedFootage, SlowStorageIsReadToTheEndAndAStallIsAFailure) {
  cv::setFFmpegCaptureScore(&motion_score, motion_threshold);
  // 40 s of the security camera's scene in Matroska, which reads from a FIFO,
  // 20 stretches: the reading ahead takes most of the file in one grab.
  const stream_case camera{"", "", 640, 360, nullptr, 0, 0, 0};
  const path file = dir_ / "clip.mkv";
  encode_crossings(file, camera, 40,
                   "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf 3 "
                   "-pix_fmt yuv420p");
  const std::string bytes = testing::read_bytes(file);
  const std::vector<testing::packet_place> packets = testing::packet_places(file);
  std::uintmax_t largest = 0;
  for (const testing::packet_place& packet : packets) largest = std::max(largest, packet.size);
  // At 512 bytes every 10 ms, the largest packet takes at most a quarter of
  // the timeout, and the whole file at least five times it.
  constexpr int timeout_ms = 1000;
  ASSERT_LT(largest, 12u * 1024) << "a packet too large for the pace";
  ASSERT_GT(bytes.size(), 250u * 1024) << "a file too small for the pace";
  const std::vector<int> parameters = {cv::CAP_PROP_N_THREADS,
                                       4,
                                       cv::CAP_PROP_FFMPEG_STRETCH_DECODERS,
                                       16,
                                       cv::CAP_PROP_FFMPEG_STRETCH_THREADS,
                                       1,
                                       cv::CAP_PROP_READ_TIMEOUT_MSEC,
                                       timeout_ms};
  struct pace_case {
    const char* name;
    std::size_t until;  // the bytes that come at the pace, before a byte a stall
  };
  const pace_case cases[] = {
      {"slow to the end", std::string::npos},
      {"stalled at half the file", bytes.size() / 2},
  };
  for (const pace_case& c : cases) {
    SCOPED_TRACE(c.name);
    const path fifo = dir_ / "slow.mkv";
    slow_fifo source(fifo, bytes, 512, std::chrono::milliseconds(10), c.until,
                     std::chrono::milliseconds(timeout_ms * 3 / 2));
    cv::VideoCapture capture(fifo.string(), cv::CAP_FFMPEG, parameters);
    ASSERT_TRUE(capture.isOpened());
    std::size_t frames = 0;
    bool failed = false;
    try {
      while (grab_next_frame(capture)) ++frames;
    } catch (const read_failure&) {
      failed = true;
    }
    const double error = capture.get(cv::CAP_PROP_FFMPEG_READ_ERROR);
    source.release();
    if (c.until == std::string::npos) {
      EXPECT_EQ(frames, packets.size()) << "frames lost on slow storage";
      EXPECT_FALSE(failed);
      EXPECT_EQ(error, 0);
    } else {
      EXPECT_GT(frames, 0u);
      EXPECT_LT(frames, packets.size());
      EXPECT_TRUE(failed) << "a stall taken for the end of the video";
      EXPECT_LT(error, 0);
      EXPECT_FALSE(capture.grab()) << "reading went on after it failed";
    }
    capture.release();
    testing::fs::remove(fifo);
  }
}
#endif

// A file cut short in place while it is read (truncated, as a copy that
// starts again, or a recording overwritten) ends in a failure, not at its
// new end: reading the video to its end failed. Read with stretches and
// without, the reading ahead of the stretches short of the cut.
TEST_F(DamagedFootage, AFileTruncatedDuringTheRunIsAFailure) {
  const path sound = dir_ / "sound.mp4";
  encode_crossings(sound, {"", "", 640, 360, nullptr, 0, 0, 0}, 12,
                   "-c:v libx264 -preset veryfast -g 50 -keyint_min 50 -sc_threshold 0 -bf 3 "
                   "-pix_fmt yuv420p -movflags +faststart");
  struct read_case {
    const char* name;
    int decoders;  // of stretches; 0: one decoder
  };
  const read_case cases[] = {{"one decoder", 0}, {"stretches", 3}};
  for (const read_case& c : cases) {
    SCOPED_TRACE(c.name);
    const path clip = dir_ / "clip.mp4";
    testing::fs::copy_file(sound, clip, testing::fs::copy_options::overwrite_existing);
    std::vector<int> parameters = {cv::CAP_PROP_N_THREADS, 4};
#ifdef STIRREEL_OPENCV_STRETCHES
    cv::setFFmpegCaptureScore(&motion_score, motion_threshold);
    parameters.insert(parameters.end(), {cv::CAP_PROP_FFMPEG_STRETCH_DECODERS, c.decoders,
                                         cv::CAP_PROP_FFMPEG_STRETCH_THREADS, 1});
#endif
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG, parameters);
    ASSERT_TRUE(capture.isOpened());
    ASSERT_TRUE(grab_next_frame(capture));
    testing::fs::resize_file(clip, testing::fs::file_size(clip) * 3 / 5);
    int frames = 1;
    bool failed = false;
    try {
      while (grab_next_frame(capture)) ++frames;
    } catch (const read_failure&) {
      failed = true;
    }
    EXPECT_LT(frames, 12 * 25);
    EXPECT_TRUE(failed) << "the new end of a file cut short taken for the end of the video";
  }
}

// A run whose file fails to read part way never says it generated a movie:
// it fails as a run whose movie cannot be written does, and no movie takes
// the output's name. The failure is an I/O error on a read of the file,
// made by strace on the reads of that file alone.
TEST_F(DamagedFootage, ARunThatCannotReadTheWholeFileFails) {
  const path strace = "/usr/bin/strace";
  if (!testing::fs::exists(strace)) GTEST_SKIP() << "no strace";
  // The traffic camera's street: 1.4 MB, some 40 reads.
  const path clip = dir_ / "clip.mp4";
  stream_cases[0].encode(clip, stream_cases[0]);
  // The reads of the file in a whole run, as strace counts them; the one
  // half way fails.
  const path trace = dir_ / "reads.txt";
  // LeakSanitizer cannot run under a tracer: off in an instrumented program.
  const std::vector<std::string> traced = {"-f", "-qq", "-P", clip.string(), "-e", "trace=read"};
  const std::vector<std::string> program = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                            STIRREEL_EXECUTABLE, "clip.mp4"};
  std::vector<std::string> arguments = traced;
  arguments.insert(arguments.end(), {"-o", trace.string()});
  arguments.insert(arguments.end(), program.begin(), program.end());
  const testing::process_result whole = testing::run_process(strace, arguments, dir_);
  if (whole.exit_status != 0) GTEST_SKIP() << "strace cannot trace here: " << whole.err;
  const std::size_t reads = testing::lines_of(testing::read_bytes(trace)).size();
  ASSERT_GE(reads, 6u) << "too few reads of the file to fail one in the middle";
  testing::fs::remove(dir_ / "clip_move.mov");
  arguments = traced;
  arguments.insert(arguments.end(), {"-o", "/dev/null", "-e",
                                     "inject=read:error=EIO:when=" + std::to_string(reads / 2)});
  arguments.insert(arguments.end(), program.begin(), program.end());
  const testing::process_result result = testing::run_process(strace, arguments, dir_);
  const std::vector<std::string> lines = testing::lines_of(result.out);
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines.front(), "True") << "the failed read came before the first frame";
  EXPECT_EQ(lines.back(), "Not support file");
  EXPECT_FALSE(testing::fs::exists(dir_ / "clip_move.mov"));
}

// A sound stream keeps its decoder's threads however far apart its key
// frames lie: the frames a restart on one thread would decode again are read
// again from the file, not kept in memory.
TEST_F(DamagedFootage, KeyFramesFarApartKeepTheDecodersThreads) {
  const stream_case c = stream_cases[std::size(stream_cases) - 1];
  const path clip = dir_ / c.file;
  c.encode(clip, c);
  ASSERT_GT(testing::fs::file_size(clip), std::uintmax_t{80} << 20)
      << "too little follows the key frame to show it";
  constexpr int threads = 4;
  cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG, {cv::CAP_PROP_N_THREADS, threads});
  ASSERT_TRUE(capture.isOpened());
  int frames = 0;
  while (capture.grab()) ++frames;
  EXPECT_EQ(frames, 14 * 25);
  EXPECT_EQ(capture.get(cv::CAP_PROP_N_THREADS), threads) << "decoding went on on one thread";
}

std::string case_name(const ::testing::TestParamInfo<stream_case>& param) {
  return testing::test_name_of(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedStream, ::testing::ValuesIn(stream_cases), case_name);

}  // namespace
}  // namespace stirreel
