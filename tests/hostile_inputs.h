// Broken, odd and hostile inputs, shared by the command-line and window tests.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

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

// The whole file as bytes, and a file made of `bytes`.
std::string read_bytes(const fs::path& path);
void write_bytes(const fs::path& path, const std::string& bytes);

}  // namespace stirreel::testing
