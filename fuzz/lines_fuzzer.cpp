// libFuzzer target: any bytes, saved as a video file, go through the whole
// filter twice, on two CPUs (one decoder, as without stretches) and on four
// (stretches read side by side, whatever this machine's count), and the two
// runs must give the same lines and the same answer: the lines are the same
// on every count of CPUs. A difference aborts, with both runs' lines, as a
// finding. The file and its outputs live in a RAM folder and are removed
// after every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "motion_filter.h"
#include "output_path.h"
#include "work_folder.h"

namespace {

namespace fs = std::filesystem;

const fs::path& work_folder() { return stirreel::fuzzing::work_folder("stirreel-lines-fuzz"); }

// The console lines of a run on `cpus` CPUs and its answer: the output's
// name, the failure marker, or what the video library threw (its type is
// what both runs must share; its message may name a run's own state).
std::string run_on(const fs::path& input, unsigned cpus) {
  std::ostringstream console;
  stirreel::convert_options options;
  options.console = &console;
  options.cpus = cpus;
  std::string answer;
  try {
    answer = stirreel::convert_movie(input.string(), options);
  } catch (const std::exception&) {
    answer = "(the video library failed)";
  }
  std::error_code ignored;
  fs::remove(stirreel::output_path_for(input.string()), ignored);
  return console.str() + answer + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = work_folder() / "clip.mp4";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string one_decoder = run_on(input, 2);
  const std::string stretches = run_on(input, 4);
  std::error_code ignored;
  fs::remove(input, ignored);
  if (one_decoder != stretches) {
    std::fprintf(stderr, "Lines differ.\nOn 2 CPUs:\n%sOn 4 CPUs:\n%s", one_decoder.c_str(),
                 stretches.c_str());
    std::abort();
  }
  return 0;
}
