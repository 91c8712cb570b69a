#include "motion_score.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/intrin.hpp>

namespace stirreel {
namespace {

#if CV_SIMD
constexpr int u8_lanes = cv::VTraits<cv::v_uint8>::nlanes;
#endif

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
    constexpr int lanes = u8_lanes;
    alignas(64) uchar pattern[3 * lanes];
    for (int k = 0; k < 3 * lanes; ++k) pattern[k] = k % 3 == score_channel ? 0xFF : 0;
    const cv::v_uint8 mask0 = cv::vx_load_aligned(pattern);
    const cv::v_uint8 mask1 = cv::vx_load_aligned(pattern + lanes);
    const cv::v_uint8 mask2 = cv::vx_load_aligned(pattern + 2 * lanes);
    for (; i + 3 * lanes <= samples; i += 3 * lanes) {
      sum += cv::v_reduce_sad(cv::v_and(cv::vx_load(a + i), mask0),
                              cv::v_and(cv::vx_load(b + i), mask0));
      sum += cv::v_reduce_sad(cv::v_and(cv::vx_load(a + i + lanes), mask1),
                              cv::v_and(cv::vx_load(b + i + lanes), mask1));
      sum += cv::v_reduce_sad(cv::v_and(cv::vx_load(a + i + 2 * lanes), mask2),
                              cv::v_and(cv::vx_load(b + i + 2 * lanes), mask2));
    }
  }
#endif
  for (i += static_cast<std::size_t>(score_channel); i < samples;
       i += static_cast<std::size_t>(channels)) {
    sum += static_cast<std::uint64_t>(std::abs(int{a[i]} - int{b[i]}));
  }
  return sum;
}

// Frames of at least twice this many pixels are scored in bands side by
// side. The score of a large frame is bound by memory: at 4K one thread takes
// 3 ms to read the two frames, as long as the decoder's frame threads take to
// bring the next one, and the caller's thread would set the pace alone.
// Below about 128K pixels a band is over before a worker wakes.
constexpr std::size_t min_band_pixels = std::size_t{1} << 17;

// The green difference sum of rows [first, last) of two frames of the same
// size and type.
std::uint64_t rows_difference_sum(const cv::Mat& previous, const cv::Mat& current, int first,
                                  int last) {
  const int channels = previous.channels();
  if (previous.isContinuous() && current.isContinuous()) {
    const std::size_t pixels =
        static_cast<std::size_t>(last - first) * static_cast<std::size_t>(previous.cols);
    return green_difference_sum(previous.ptr(first), current.ptr(first), pixels, channels);
  }
  std::uint64_t sum = 0;
  for (int row = first; row < last; ++row) {
    sum += green_difference_sum(previous.ptr(row), current.ptr(row),
                                static_cast<std::size_t>(previous.cols), channels);
  }
  return sum;
}

}  // namespace

double motion_score(const cv::Mat& previous, const cv::Mat& current) {
  // The same checks, and so the same failures, as cv::absdiff.
  CV_Assert(previous.size() == current.size() && previous.type() == current.type());
  CV_Assert(previous.depth() == CV_8U && previous.channels() > score_channel && previous.dims == 2);
  const std::size_t pixels = previous.total();
  const std::size_t threads = static_cast<std::size_t>(std::max(cv::getNumThreads(), 1));
  const std::size_t rows = static_cast<std::size_t>(previous.rows);
  const int bands = static_cast<int>(std::min({threads, rows, pixels / min_band_pixels}));
  std::uint64_t sum = 0;
  if (bands < 2) {
    sum = rows_difference_sum(previous, current, 0, previous.rows);
  } else {
    // A sum of whole numbers: adding the bands' sums gives the one sum exactly,
    // whichever thread took which band.
    std::vector<std::uint64_t> band_sums(static_cast<std::size_t>(bands), 0);
    cv::parallel_for_(
        cv::Range(0, bands),
        [&](const cv::Range& range) {
          for (int band = range.start; band < range.end; ++band) {
            band_sums[static_cast<std::size_t>(band)] =
                rows_difference_sum(previous, current, previous.rows * band / bands,
                                    previous.rows * (band + 1) / bands);
          }
        },
        bands);
    for (const std::uint64_t band_sum : band_sums) sum += band_sum;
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

}  // namespace stirreel
