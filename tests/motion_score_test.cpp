#include "motion_score.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "test_support.h"

namespace stirreel {
namespace {

using testing::solid_frame;
using testing::textured_frame;

// ---------------------------------------------------------------------------
// Score formatting

TEST(FormatScore, ShortestRoundTripInFixedNotation) {
  const std::pair<double, const char*> cases[] = {
      {7.0, "7.0"},
      {6.25, "6.25"},
      {5.0, "5.0"},
      {0.0, "0.0"},
      {255.0, "255.0"},
      {0.1, "0.1"},
      {15361.0 / 3072.0, "5.000325520833333"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-7, "0.0000001"},
      {123456789.5, "123456789.5"},
      {1e21, "1000000000000000000000.0"},
  };
  for (const auto& [score, expected] : cases) {
    EXPECT_EQ(format_score(score), expected) << "score " << expected;
    EXPECT_EQ(std::stod(format_score(score)), score) << "does not read back: " << expected;
  }
}

// ---------------------------------------------------------------------------
// The motion score

double reference_score(const cv::Mat& previous, const cv::Mat& current) {
  cv::Mat difference;
  cv::absdiff(previous, current, difference);
  return cv::mean(difference)[score_channel];
}

// The same mean by a plain loop over the green samples: an exact integer
// sum scaled as cv::mean scales it.
double plain_loop_score(const cv::Mat& previous, const cv::Mat& current) {
  std::uint64_t sum = 0;
  for (int row = 0; row < previous.rows; ++row) {
    for (int column = 0; column < previous.cols; ++column) {
      sum += static_cast<std::uint64_t>(
          std::abs(int{previous.at<cv::Vec3b>(row, column)[score_channel]} -
                   int{current.at<cv::Vec3b>(row, column)[score_channel]}));
    }
  }
  return static_cast<double>(sum) * (1.0 / static_cast<double>(previous.total()));
}

// Two frames of uniform noise, the first filled first.
std::pair<cv::Mat, cv::Mat> noise_frames(cv::RNG& random, int rows, int cols, int type) {
  std::pair<cv::Mat, cv::Mat> frames{cv::Mat(rows, cols, type), cv::Mat(rows, cols, type)};
  random.fill(frames.first, cv::RNG::UNIFORM, 0, 256);
  random.fill(frames.second, cv::RNG::UNIFORM, 0, 256);
  return frames;
}

TEST(MotionScore, TheVectorPathIsBuiltWhereTheCpuHasOne) {
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__) || defined(_M_ARM64)
  // SSE2 and NEON are part of these CPUs: without a vector path the score
  // would silently fall back to the plain loop.
  EXPECT_TRUE(CV_SIMD) << "built without OpenCV's universal intrinsics";
#else
  GTEST_SKIP() << "no vector unit is assumed on this CPU";
#endif
}

TEST(MotionScore, EqualsTheMeanOfTheDifferenceImageBitForBit) {
  struct size_case {
    int width;
    int height;
    int pairs;
  };
  const size_case sizes[] = {{1, 1, 20},      {2, 1, 20},      {5, 3, 40},     {17, 9, 40},
                             {63, 31, 40},    {97, 65, 40},    {640, 360, 30}, {1279, 719, 10},
                             {1280, 720, 10}, {1920, 1080, 5}, {3840, 2160, 2}};
  cv::RNG random(2024);
  for (const size_case& size : sizes) {
    for (int pair = 0; pair < size.pairs; ++pair) {
      cv::Mat previous(size.height, size.width, CV_8UC3);
      cv::Mat current(size.height, size.width, CV_8UC3);
      random.fill(previous, cv::RNG::UNIFORM, 0, 256);
      // Alternate wholly random pairs with nearly equal ones, whose scores
      // lie near the threshold.
      if (pair % 2 == 0) {
        random.fill(current, cv::RNG::UNIFORM, 0, 256);
      } else {
        cv::Mat noise(previous.size(), CV_8UC3);
        random.fill(noise, cv::RNG::UNIFORM, 0, 12);
        cv::add(previous, noise, current);
      }
      const double score = motion_score(previous, current);
      EXPECT_EQ(score, reference_score(previous, current))
          << size.width << "x" << size.height << " pair " << pair;
      EXPECT_EQ(score, plain_loop_score(previous, current))
          << size.width << "x" << size.height << " pair " << pair << ", against a plain loop";
    }
  }
}

TEST(MotionScore, HandlesViewsAndOtherChannelCounts) {
  cv::RNG random(7);
  const auto [big_a, big_b] = noise_frames(random, 300, 400, CV_8UC3);
  const cv::Rect window(13, 7, 301, 203);  // rows that are not contiguous in memory
  EXPECT_EQ(motion_score(big_a(window), big_b(window)),
            reference_score(big_a(window), big_b(window)));

  const auto [four_a, four_b] = noise_frames(random, 50, 71, CV_8UC4);
  EXPECT_EQ(motion_score(four_a, four_b), reference_score(four_a, four_b));
}

// Large frames are scored in bands on OpenCV's workers, as many as it has
// threads: every count must give the one sum, at every band boundary, for
// whole frames and for views whose rows are not contiguous.
TEST(MotionScore, IsTheSameOnAnyCountOfThreads) {
  cv::RNG random(99);
  const auto [wide_a, wide_b] = noise_frames(random, 1100, 1400, CV_8UC3);
  const auto [four_a, four_b] = noise_frames(random, 700, 900, CV_8UC4);
  const cv::Rect window(7, 3, 1291, 1019);
  const std::pair<const char*, std::pair<cv::Mat, cv::Mat>> cases[] = {
      {"1400x1100", {wide_a, wide_b}},
      {"1291x1019 view", {wide_a(window), wide_b(window)}},
      {"900x700 four channels", {four_a, four_b}},
      {"1400x1 row", {wide_a.row(5), wide_b.row(9)}},
  };
  const int saved_threads = cv::getNumThreads();
  for (const int threads : {1, 2, 3, 7, 16}) {
    cv::setNumThreads(threads);
    for (const auto& [name, frames] : cases) {
      EXPECT_EQ(motion_score(frames.first, frames.second),
                reference_score(frames.first, frames.second))
          << name << " on " << threads << " threads";
    }
  }
  cv::setNumThreads(saved_threads);
}

TEST(MotionScore, FramesThatDoNotMatchAreAFailureAsForTheDifferenceImage) {
  const cv::Mat frame(48, 64, CV_8UC3, cv::Scalar::all(0));
  const std::pair<const char*, cv::Mat> mismatches[] = {
      {"other size", cv::Mat(48, 66, CV_8UC3, cv::Scalar::all(0))},
      {"other channel count", cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(0))},
  };
  for (const auto& [name, other] : mismatches) {
    EXPECT_THROW(motion_score(frame, other), cv::Exception) << name;
    EXPECT_THROW(reference_score(frame, other), cv::Exception) << name;
  }
}

}  // namespace
}  // namespace stirreel
