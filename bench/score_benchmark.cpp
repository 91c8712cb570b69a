// The cost of scoring one frame against the one before, at common sizes:
// the filter's own score beside the difference-image expression it matches.
#include <cstdint>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "motion_filter.h"

namespace {

struct frame_pair {
  cv::Mat previous;
  cv::Mat current;
};

frame_pair random_pair(int width, int height) {
  frame_pair pair{cv::Mat(height, width, CV_8UC3), cv::Mat(height, width, CV_8UC3)};
  // Seeding by width gives both benchmarks the same pixels at a given size, in every run.
  cv::RNG random(static_cast<std::uint64_t>(width));
  // The upper bound is exclusive, so bytes cover 0 to 255.
  random.fill(pair.previous, cv::RNG::UNIFORM, 0, 256);
  random.fill(pair.current, cv::RNG::UNIFORM, 0, 256);
  return pair;
}

void filter_score(benchmark::State& state) {
  const frame_pair pair =
      random_pair(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(stirreel::motion_score(pair.previous, pair.current));
  }
  // One item is one scored pair, so the reported rate is pairs per second.
  state.SetItemsProcessed(state.iterations());
}

void absdiff_then_mean(benchmark::State& state) {
  const frame_pair pair =
      random_pair(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  // Kept outside the loop so that absdiff allocates it once and later iterations reuse the buffer.
  cv::Mat difference;
  for (auto _ : state) {
    cv::absdiff(pair.previous, pair.current, difference);
    // Index 1 is green in BGR order; cv::mean still averages all three channels.
    benchmark::DoNotOptimize(cv::mean(difference)[1]);
  }
  state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* benchmark) {
  // Width comes first, as range(0), then height, as range(1).
  benchmark->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160});
  benchmark->Unit(benchmark::kMicrosecond);
}

BENCHMARK(filter_score)->Apply(sizes);
BENCHMARK(absdiff_then_mean)->Apply(sizes);

}  // namespace
