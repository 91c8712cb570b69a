// The motion score of a frame, and how the console writes it.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>

namespace stirreel {

// The score is the mean of this channel of the difference (blue-green-red order).
inline constexpr int score_channel = 1;

// The motion score of `current` against `previous`: the mean, over all
// pixels, of the absolute difference of their green samples. Bit for bit what
// cv::mean(cv::absdiff(previous, current))[score_channel] gives. Both frames
// must be 8-bit with at least two channels; throws cv::Exception when their
// sizes or types differ. A large frame is summed in bands on OpenCV's worker
// threads (cv::getNumThreads(), the caller's among them); the score is the
// same on any count of them.
double motion_score(const cv::Mat& previous, const cv::Mat& current);

// A motion score as the console shows it: the shortest decimal that reads back
// as the same double, in fixed notation, with ".0" added when it is whole.
std::string format_score(double score);

}  // namespace stirreel
