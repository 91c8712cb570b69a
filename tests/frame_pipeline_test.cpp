// The helper threads that decode ahead and encode behind, driven through
// stand-ins for the video library's capture and writer so that slow, failing
// and endless videos can be scripted.
#include "frame_pipeline.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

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
    std::this_thread::sleep_for(1ms);
    if (number == fails_at_) CV_Error(cv::Error::StsError, "cannot decode");
    if (frames_ > 0 && number > frames_) return false;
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

TEST(DecodeAhead, HandsOverEveryFrameInOrderInTheCallersOwnBuffer) {
  scripted_capture capture(5);
  decode_ahead decoder(capture);
  cv::Mat frame = numbered_frame(0);
  const uchar* const buffer = frame.datastart;
  for (int expected = 1; expected <= 5; ++expected) {
    ASSERT_TRUE(decoder.next(frame)) << "frame " << expected;
    EXPECT_EQ(frame_number(frame), expected);
    EXPECT_EQ(frame.datastart, buffer) << "frame " << expected << " was not converted in place";
  }
  EXPECT_FALSE(decoder.next(frame));
  EXPECT_FALSE(decoder.next(frame));
  EXPECT_EQ(capture.grabs, 6) << "nothing is decoded after the end";
}

TEST(DecodeAhead, ADecodeFailureReachesTheCallerAtTheFrameThatFailed) {
  scripted_capture capture(10, 3);
  decode_ahead decoder(capture);
  cv::Mat frame;
  ASSERT_TRUE(decoder.next(frame));
  ASSERT_TRUE(decoder.next(frame));
  EXPECT_EQ(frame_number(frame), 2);
  EXPECT_THROW(decoder.next(frame), cv::Exception);
  EXPECT_THROW(decoder.next(frame), cv::Exception) << "a failed video stays failed";
  EXPECT_EQ(capture.grabs, 3);
}

TEST(DecodeAhead, LeavingMidVideoEndsTheHelperAfterOneFrameAhead) {
  scripted_capture capture(0);  // endless
  {
    decode_ahead decoder(capture);
    cv::Mat frame;
    ASSERT_TRUE(decoder.next(frame));
    ASSERT_TRUE(decoder.next(frame));
  }
  EXPECT_LE(capture.grabs, 3);
}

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
