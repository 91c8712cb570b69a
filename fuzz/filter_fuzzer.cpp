// libFuzzer target: any bytes, saved as a video file, go through the whole
// filter. The file and its output live in a RAM folder and are removed after
// every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <string>

#include "motion_filter.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

// Drops the console lines.
class null_buffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

const fs::path& work_folder() { return stirreel::fuzzing::work_folder("stirreel-fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = work_folder() / "clip.mp4";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  null_buffer sink;
  std::ostream console(&sink);
  stirreel::convert_options options;
  options.console = &console;
  try {
    stirreel::convert_movie(input.string(), options);
  } catch (const std::exception&) {
    // A failure raised by the video library is an answer, not a finding.
  }
  std::error_code ignored;
  fs::remove(input, ignored);
  fs::remove(work_folder() / "clip_move.mov", ignored);
  return 0;
}
