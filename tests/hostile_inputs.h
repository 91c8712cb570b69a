// Broken, odd and hostile inputs, shared by the command-line and window tests.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "test_support.h"

namespace stirreel::testing {

enum class outcome {
  generated,      // "Generated " and the output path
  not_supported,  // "Not support file"
  either,         // a damaged file: whichever, as long as nothing breaks
};

struct hostile_case {
  std::string name;
  // Makes the input (and anything standing beside it) in the given folder.
  std::function<void(const fs::path& folder)> make;
  std::string argument;  // the path relative to the folder, as a user would type it
  outcome expected;
  // The output path as printed, when something is generated.
  std::string output;
  // Checks the output further, when something is generated.
  std::function<void(const fs::path& output)> check_output = {};
};

// Names the case in a failing test's message.
inline void PrintTo(const hostile_case& c, std::ostream* out) { *out << c.name; }

// Every case; `seed_count` variants of the randomly damaged files.
std::vector<hostile_case> hostile_cases(int seed_count = 12);

// Runs ffmpeg with `arguments` (a shell command line after "ffmpeg"); throws
// when it fails.
void ffmpeg(const std::string& arguments);

// Quotes a path for the shell.
std::string quoted(const fs::path& path);

// A 2x2 display matrix in the track header of an MP4 or MOV file, as FFmpeg
// reads it: a shown pixel (x', y') = (a x + c y, b x + d y) of the stored
// (x, y), each entry -1, 0 or 1.
struct display_matrix {
  int a, b, c, d;
};

// Writes `matrix` into the one track header (tkhd) of the file at `path`, as
// a phone writes it for a turned picture; the samples stay as they are.
// Throws when the file has no single track header.
void set_display_matrix(const fs::path& path, display_matrix matrix);

// Every frame of `source` as the ffmpeg program shows it: turned and mirrored
// by its display matrix, as in a player; exact BGR samples (through FFV1).
std::vector<cv::Mat> frames_as_ffmpeg_shows(const fs::path& source);

// Checks that every frame of `movie` is, in order, one of the frames of
// `source` as the ffmpeg program shows them, within the encoder's loss, and
// farther from each other turn or mirror of that frame than from the frame
// itself. A failure names the movie's frame and the turn it matched better.
void expect_frames_face_as_ffmpeg_shows(const fs::path& source, const fs::path& movie);

// The whole file as bytes, and a file made of `bytes`.
std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);

}  // namespace stirreel::testing
