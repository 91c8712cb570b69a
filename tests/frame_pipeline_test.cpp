// The frame reader and the helper thread that encodes behind, driven through
// stand-ins for the video library's capture and writer so that slow, failing
// and endless videos can be scripted.
#include "frame_pipeline.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "test_support.h"

namespace stirreel {
namespace {

using namespace std::chrono_literals;

cv::Mat numbered_frame(int number) { return {8, 8, CV_8UC3, cv::Scalar::all(number)}; }

// Every sample equal to the first: a frame changed while it was being read is torn.
std::optional<int> frame_number(const cv::Mat& frame) {
  double low = 0;
  double high = 0;
  cv::minMaxLoc(frame.reshape(1), &low, &high);
  if (low != high) return std::nullopt;
  return static_cast<int>(low);
}

// Decodes frames numbered 1 to `frames`, then reports the end; or throws as
// it decodes frame `fails_at`. Frames numbered 0 or less: never ends.
class scripted_capture : public cv::VideoCapture {
 public:
  explicit scripted_capture(int frames, int fails_at = 0) : frames_(frames), fails_at_(fails_at) {}

  bool grab() override {
    const int number = ++grabs;
    // After the end a read fails at once, as the library's does.
    if (frames_ > 0 && number > frames_) return false;
    std::this_thread::sleep_for(1ms);
    if (number == fails_at_) CV_Error(cv::Error::StsError, "cannot decode");
    decoded_ = number;
    return true;
  }

  bool retrieve(cv::OutputArray image, int /*flag*/) override {
    image.create(8, 8, CV_8UC3);
    image.getMat().setTo(cv::Scalar::all(decoded_));
    return true;
  }

  std::atomic<int> grabs = 0;

 private:
  int frames_;
  int fails_at_;
  int decoded_ = 0;
};

// Records the number of every frame it writes (nullopt for a torn one),
// slowly enough that a caller overwriting a frame too early would tear it; or
// throws as it writes the frame handed over in place `fails_at`.
class recording_writer : public cv::VideoWriter {
 public:
  explicit recording_writer(int fails_at = 0) : fails_at_(fails_at) {}

  void write(cv::InputArray image) override {
    const int attempt = ++attempts;
    const cv::Mat frame = image.getMat();
    const std::optional<int> before = frame_number(frame);
    std::this_thread::sleep_for(2ms);
    if (attempt == fails_at_) CV_Error(cv::Error::StsError, "cannot encode");
    const std::lock_guard lock(mutex);
    written.push_back(before == frame_number(frame) ? before : std::nullopt);
  }

  std::atomic<int> attempts = 0;
  std::mutex mutex;
  std::vector<std::optional<int>> written;

 private:
  int fails_at_;
};

TEST(FrameReader, HandsOverEveryFrameInOrderInTheCallersOwnBuffer) {
  scripted_capture capture(5);
  frame_reader reader(capture);
  cv::Mat frame = numbered_frame(0);
  const uchar* const buffer = frame.datastart;
  for (int expected = 1; expected <= 5; ++expected) {
    ASSERT_TRUE(reader.next(frame)) << "frame " << expected;
    EXPECT_EQ(frame_number(frame), expected);
    EXPECT_EQ(frame.datastart, buffer) << "frame " << expected << " was not converted in place";
  }
  EXPECT_FALSE(reader.next(frame));
  EXPECT_FALSE(reader.next(frame));
  EXPECT_EQ(capture.grabs, 5 + max_reads_without_frame) << "nothing is read after the end";
}

TEST(FrameReader, ADecodeFailureReachesTheCallerAtTheFrameThatFailed) {
  scripted_capture capture(10, 3);
  frame_reader reader(capture);
  cv::Mat frame;
  ASSERT_TRUE(reader.next(frame));
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(frame_number(frame), 2);
  EXPECT_THROW(reader.next(frame), cv::Exception);
  EXPECT_THROW(reader.next(frame), cv::Exception) << "a failed video stays failed";
  EXPECT_EQ(capture.grabs, 3);
}

TEST(FrameReader, ReadsNothingAheadOfTheCaller) {
  scripted_capture capture(0);  // endless
  frame_reader reader(capture);
  cv::Mat frame;
  ASSERT_TRUE(reader.next(frame));
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(capture.grabs, 2);
}

// The picture a kept frame is written from: the last frame's, never an
// earlier one's, and none once the video has ended.
TEST(FrameReader, GivesThePictureOfTheLastFrameOnly) {
  scripted_capture capture(2);
  frame_reader reader(capture);
  cv::Mat frame;
  cv::Mat picture;
  for (int expected = 1; expected <= 2; ++expected) {
    ASSERT_TRUE(reader.next(frame));
    reader.picture_of_last(picture);
#ifdef STIRREEL_OPENCV_DECODED_PICTURE
    EXPECT_EQ(frame_number(picture), expected);
#else
    EXPECT_TRUE(picture.empty());
#endif
  }
  EXPECT_FALSE(reader.next(frame));
  reader.picture_of_last(picture);
  EXPECT_TRUE(picture.empty()) << "a picture after the end";
}

// The filter decodes the next frame before it waits for the encoder, and
// converts it after: no frame is skipped or read twice, the last frame's
// picture is gone once the next is decoded, and a failure there reaches the
// caller at the conversion, not before the kept frame is handed over.
TEST(FrameReader, DecodingBeforeConvertingSkipsNoFrame) {
  scripted_capture capture(10, 3);
  frame_reader reader(capture);
  cv::Mat frame;
  cv::Mat picture;
  ASSERT_TRUE(reader.next(frame));
  reader.decode_next();
  reader.decode_next();
  EXPECT_EQ(capture.grabs, 2);
  reader.picture_of_last(picture);
  EXPECT_TRUE(picture.empty()) << "a picture after the next frame was decoded";
  ASSERT_TRUE(reader.next(frame));
  EXPECT_EQ(frame_number(frame), 2);
  EXPECT_NO_THROW(reader.decode_next());
  EXPECT_THROW(reader.next(frame), cv::Exception);
  EXPECT_THROW(reader.next(frame), cv::Exception) << "a failed video stays failed";
  EXPECT_EQ(capture.grabs, 3);
}

// Refuses `refused` reads in a row from read number `first_refused` on
// (counting from 1), gives a frame for every other read up to read number
// `reads`, and nothing after.
class refusing_capture : public cv::VideoCapture {
 public:
  refusing_capture(int first_refused, int refused, int reads)
      : first_refused_(first_refused), refused_(refused), reads_(reads) {}

  bool grab() override {
    const int number = ++grabs;
    if (number > reads_) return false;
    return number < first_refused_ || number >= first_refused_ + refused_;
  }

  bool retrieve(cv::OutputArray image, int /*flag*/) override {
    image.create(8, 8, CV_8UC3);
    return true;
  }

  std::atomic<int> grabs = 0;

 private:
  int first_refused_;
  int refused_;
  int reads_;
};

TEST(GrabNextFrame, ReadsPastRefusedPacketsUpToTheLimit) {
  struct refusal_case {
    const char* name;
    int refused;  // reads refused in a row before the next frame
    bool frame_expected;
  };
  const refusal_case cases[] = {
      {"one refused read", 1, true},
      {"a short damaged stretch", 3, true},
      {"a long damaged stretch", 700, true},
      {"one read short of the limit", max_reads_without_frame - 1, true},
      {"as many as the limit: the end", max_reads_without_frame, false},
  };
  for (const refusal_case& c : cases) {
    refusing_capture capture(1, c.refused, c.refused + 1);
    EXPECT_EQ(grab_next_frame(capture), c.frame_expected) << c.name;
    EXPECT_EQ(capture.grabs, c.frame_expected ? c.refused + 1 : max_reads_without_frame) << c.name;
  }
}

TEST(FrameReader, ASkippedStretchIsNotAFrameAndTheEndIsStillTheEnd) {
  // Frames at reads 1 to 4 and 8 to 10; reads 5 to 7 refused.
  refusing_capture capture(5, 3, 10);
  frame_reader reader(capture);
  cv::Mat frame;
  int frames = 0;
  while (reader.next(frame)) ++frames;
  EXPECT_EQ(frames, 7);
  EXPECT_EQ(capture.grabs, 10 + max_reads_without_frame);
}

TEST(EncoderThreads, TheCoresBeyondTheTwoBusyElsewhereGoToTheEncoder) {
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1},   {3, 1},
                                            {4, 2}, {8, 6}, {18, 16}, {128, 16}};
  for (const auto& [cores, threads] : cases) {
    EXPECT_EQ(encoder_threads(cores), threads) << cores << " cores";
  }
}

TEST(SplitEncoders, EncodersSideBySideTakeTheEncodersThreadsBetweenThem) {
  struct split_case {
    unsigned cores;
    int encoders;
    int threads_each;
  };
  const split_case cases[] = {{0, 1, 1}, {2, 1, 1}, {3, 1, 1},  {4, 2, 1},
                              {8, 2, 3}, {9, 2, 3}, {15, 2, 6}, {128, 2, 8}};
  for (const split_case& c : cases) {
    const encoder_split split = split_encoders(c.cores);
    EXPECT_EQ(split.encoders, c.encoders) << c.cores << " cores";
    EXPECT_EQ(split.threads_each, c.threads_each) << c.cores << " cores";
    EXPECT_LE(split.encoders * split.threads_each, encoder_threads(c.cores)) << c.cores << " cores";
  }
}

// The encoder's threads reach it through OPENCV_FFMPEG_WRITER_OPTIONS (in the
// OpenCV we build): slices change the stream's bytes, never what it shows.
class WriterThreads : public testing::temp_dir_test {
 protected:
  static void set_writer_options(const char* options) {
#ifdef _WIN32
    ::_putenv_s("OPENCV_FFMPEG_WRITER_OPTIONS", options);
#else
    ::setenv("OPENCV_FFMPEG_WRITER_OPTIONS", options, 1);
#endif
  }
  void TearDown() override {
    set_writer_options("");
    temp_dir_test::TearDown();
  }
};

TEST_F(WriterThreads, AMovieEncodedInSlicesShowsTheFramesItWasGiven) {
  std::vector<cv::Mat> input;
  for (int i = 0; i < 12; ++i) input.push_back(testing::textured_frame(320, 240, 17 * i));
  const std::pair<const char*, const char*> cases[] = {
      {"one thread", "threads;1|thread_type;slice"},
      {"three slice threads", "threads;3|thread_type;slice"},
  };
  std::vector<std::string> movies;
  for (const auto& [name, options] : cases) {
    set_writer_options(options);
    const testing::fs::path movie = dir_ / (std::string(name) + ".mov");
    {
      cv::VideoWriter writer(movie.string(), cv::CAP_FFMPEG,
                             cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 3, cv::Size(320, 240));
      ASSERT_TRUE(writer.isOpened()) << name;
      for (const cv::Mat& frame : input) writer.write(frame);
    }
    const std::vector<cv::Mat> output = testing::read_all_frames(movie);
    ASSERT_EQ(output.size(), input.size()) << name;
    for (std::size_t k = 0; k < input.size(); ++k) {
      EXPECT_GT(cv::PSNR(output[k], input[k]), 35.0) << name << ", frame " << k;
    }
    std::ifstream in(movie, std::ios::binary);
    movies.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
#ifdef STIRREEL_OPENCV_WRITER_OPTIONS
  EXPECT_NE(movies[0], movies[1]) << "the thread options did not reach the encoder";
#endif
}

#ifdef STIRREEL_OPENCV_WRITER_ENCODERS
// Encoders side by side take turns at whole groups of pictures: the movie
// holds every frame in the order written, with its key frames where one
// encoder puts them, and shows what one encoder's movie shows, from BGR
// frames and from decoded pictures alike.
TEST_F(WriterThreads, EncodersSideBySideWriteEveryFrameInOrderWithTheKeyFramesOfOne) {
  constexpr int width = 320;
  constexpr int height = 240;
  // Three groups of twelve and a part of one: the last run is cut short.
  std::vector<cv::Mat> input;
  for (int i = 0; i < 41; ++i) input.push_back(testing::textured_frame(width, height, 7 * i));
  struct writer_case {
    const char* name;
    int encoders;
    bool pictures;  // I420 frames, as the filter writes a decoded picture
  };
  const writer_case cases[] = {
      {"one encoder", 1, false},
      {"two encoders", 2, false},
      {"three encoders, two threads each", 3, false},
      {"one encoder given decoded pictures", 1, true},
      {"two encoders given decoded pictures", 2, true},
  };
  // One encoder's movie of the same frames, BGR [0] or pictures [1].
  std::vector<int> one_encoders_keys[2];
  double one_encoders_psnr[2] = {0, 0};
  for (const writer_case& c : cases) {
    const testing::fs::path movie = dir_ / (testing::test_name_of(c.name) + ".mov");
    {
      const std::vector<int> parameters = {
          cv::VIDEOWRITER_PROP_IS_COLOR,        1,
          cv::VIDEOWRITER_PROP_I420_FRAMES,     1,
          cv::VIDEOWRITER_PROP_FFMPEG_THREADS,  c.encoders == 3 ? 2 : 1,
          cv::VIDEOWRITER_PROP_FFMPEG_ENCODERS, c.encoders};
      cv::VideoWriter writer(movie.string(), cv::CAP_FFMPEG,
                             cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 3,
                             cv::Size(width, height), parameters);
      ASSERT_TRUE(writer.isOpened()) << c.name;
      EXPECT_EQ(writer.get(cv::VIDEOWRITER_PROP_FFMPEG_ENCODERS), c.encoders)
          << c.name << ": not the encoders asked for";
      cv::Mat picture;
      for (const cv::Mat& frame : input) {
        if (!c.pictures) {
          writer.write(frame);
          continue;
        }
        cv::cvtColor(frame, picture, cv::COLOR_BGR2YUV_I420);
        writer.write(picture);
      }
    }
    const std::vector<cv::Mat> output = testing::read_all_frames(movie);
    ASSERT_EQ(output.size(), input.size()) << c.name;
    double psnr = 0;
    for (std::size_t k = 0; k < input.size(); ++k) {
      const double own = cv::PSNR(output[k], input[k]);
      EXPECT_GT(own, 33.0) << c.name << ", frame " << k;
      if (k + 1 < input.size()) {
        EXPECT_GT(own, cv::PSNR(output[k], input[k + 1])) << c.name << ", frame " << k;
      }
      psnr += own / static_cast<double>(input.size());
    }
    const std::vector<int> keys = testing::key_frames(movie);
    if (c.encoders == 1) {
      EXPECT_EQ(keys, (std::vector<int>{0, 12, 24, 36})) << c.name;
      one_encoders_keys[c.pictures] = keys;
      one_encoders_psnr[c.pictures] = psnr;
    } else {
      EXPECT_EQ(keys, one_encoders_keys[c.pictures]) << c.name;
      EXPECT_NEAR(psnr, one_encoders_psnr[c.pictures], 0.5) << c.name;
    }
  }
}

// Where the footage needs more bits than the writer's bit rate gives, its
// rate control sets how much each frame gets: encoders side by side together
// spend what one encoder spends, not each the whole movie's budget, so the
// movie is the same size and quality on any count of CPUs.
TEST_F(WriterThreads, EncodersSideBySideSpendTheBitsOfOneEncoder) {
  constexpr int width = 320;
  constexpr int height = 240;
  // Texture under heavy sensor noise, new in every frame: twelve groups of
  // twelve, each frame far above the 14 KB the bit rate allows it at 3 frames
  // a second. Each encoder's rate control starts afresh, so on a short movie
  // more encoders spend a little more; a dozen groups is past that.
  std::vector<cv::Mat> input;
  cv::RNG random(7);
  for (int i = 0; i < 144; ++i) {
    cv::Mat noise(height, width, CV_16SC3);
    random.fill(noise, cv::RNG::NORMAL, 0, 24);
    cv::Mat frame;
    testing::textured_frame(width, height, 5 * i).convertTo(frame, CV_16SC3);
    cv::Mat(frame + noise).convertTo(frame, CV_8UC3);
    input.push_back(frame);
  }
  struct movie {
    std::uintmax_t bytes;
    double psnr;
  };
  std::vector<movie> movies;
  for (const int encoders : {1, 2, 3}) {
    const testing::fs::path path = dir_ / (std::to_string(encoders) + ".mov");
    {
      cv::VideoWriter writer(
          path.string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 3,
          cv::Size(width, height),
          {cv::VIDEOWRITER_PROP_FFMPEG_THREADS, 1, cv::VIDEOWRITER_PROP_FFMPEG_ENCODERS, encoders});
      ASSERT_TRUE(writer.isOpened()) << encoders << " encoders";
      ASSERT_EQ(writer.get(cv::VIDEOWRITER_PROP_FFMPEG_ENCODERS), encoders);
      for (const cv::Mat& frame : input) writer.write(frame);
    }
    const std::vector<cv::Mat> output = testing::read_all_frames(path);
    ASSERT_EQ(output.size(), input.size()) << encoders << " encoders";
    double psnr = 0;
    for (std::size_t k = 0; k < input.size(); ++k) {
      psnr += cv::PSNR(output[k], input[k]) / static_cast<double>(input.size());
    }
    movies.push_back({testing::fs::file_size(path), psnr});
  }
  for (std::size_t i = 1; i < movies.size(); ++i) {
    const double ratio =
        static_cast<double>(movies[i].bytes) / static_cast<double>(movies[0].bytes);
    EXPECT_NEAR(ratio, 1.0, 0.05) << i + 1 << " encoders: " << movies[i].bytes << " bytes against "
                                  << movies[0].bytes << " for one";
    EXPECT_NEAR(movies[i].psnr, movies[0].psnr, 0.5) << i + 1 << " encoders";
  }
}
#endif

TEST(EncodeBehind, WritesEveryFrameInOrderAndNoneIsOverwrittenWhileBeingWritten) {
  recording_writer writer;
  {
    encode_behind encoder(writer);
    // One buffer refilled as soon as the encoder lets go of it.
    cv::Mat buffer = numbered_frame(0);
    for (int number = 1; number <= 20; ++number) {
      encoder.wait_until_unused(buffer);
      buffer.setTo(cv::Scalar::all(number));
      encoder.write(buffer);
    }
    encoder.finish();
  }
  std::vector<std::optional<int>> expected;
  for (int number = 1; number <= 20; ++number) expected.emplace_back(number);
  EXPECT_EQ(writer.written, expected);
}

TEST(EncodeBehind, AFailedWriteReachesTheCallerAndNothingIsWrittenAfterIt) {
  recording_writer writer(3);
  encode_behind encoder(writer);
  encoder.write(numbered_frame(1));
  encoder.write(numbered_frame(2));
  encoder.write(numbered_frame(3));
  EXPECT_THROW(encoder.write(numbered_frame(4)), cv::Exception);
  EXPECT_THROW(encoder.finish(), cv::Exception);
  EXPECT_EQ(writer.attempts, 3);
  EXPECT_EQ(writer.written, (std::vector<std::optional<int>>{1, 2}));
}

TEST(EncodeBehind, LeavingEarlyStillWritesTheFrameHandedOverLast) {
  recording_writer writer;
  {
    encode_behind encoder(writer);
    encoder.write(numbered_frame(7));
  }  // as when the caller leaves with an error, without finish()
  EXPECT_EQ(writer.written, (std::vector<std::optional<int>>{7}));
}

}  // namespace
}  // namespace stirreel
