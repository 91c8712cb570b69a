// Helpers shared by the tests: temporary folders, generated clips, reading
// outputs back, and running the built executable as a process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace stirreel::testing {

namespace fs = std::filesystem;

// A test whose temporary folder is made before it runs and removed after it,
// also when it fails.
class temp_dir_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path dir_;
};

// A frame of the given size filled with one blue-green-red colour.
cv::Mat solid_frame(int width, int height, cv::Scalar bgr);

// A smooth picture (gradients and a bright square at `offset`) whose content
// tells frames apart after lossy coding.
cv::Mat textured_frame(int width, int height, int offset);

// Writes `frames` losslessly (FFV1) so that the frames read back are the exact
// samples given; the container follows from the extension (.avi or .mkv).
void write_lossless_clip(const fs::path& path, const std::vector<cv::Mat>& frames, double fps = 25);

// Writes `frames` losslessly through the ffmpeg program, for frame sizes that
// the video library's own writer refuses (such as one pixel wide).
void write_raw_clip(const fs::path& path, const std::vector<cv::Mat>& frames);

// Writes `frames` with the MPEG-4 Part 2 encoder, for tests that need an
// ordinary .mp4 rather than exact samples.
void write_mp4_clip(const fs::path& path, const std::vector<cv::Mat>& frames, double fps = 25);

// Every frame the video library decodes from `path`; empty when it cannot open it.
std::vector<cv::Mat> read_all_frames(const fs::path& path);

// Mean absolute difference over all samples, for comparing lossy frames.
double mean_abs_difference(const cv::Mat& a, const cv::Mat& b);

// What ffprobe says of the file's container and its first video stream, as
// key=value pairs: format_name, major_brand, codec_tag_string, width, height,
// r_frame_rate, nb_read_frames.
std::map<std::string, std::string> probe(const fs::path& path);

// The numbers of the key frames of the file's first video stream, in decoding
// order, as ffprobe reads its packets' flags.
std::vector<int> key_frames(const fs::path& path);

// Where a packet of a file lies: its first byte's offset and its size.
struct packet_place {
  std::uintmax_t offset = 0;
  std::uintmax_t size = 0;
};

// The places of the packets of the file's first video stream, in decoding
// order, as ffprobe reads them (a container that gives no position for a
// packet is not for this).
std::vector<packet_place> packet_places(const fs::path& path);

struct process_result {
  int exit_status = -1;  // -1 when the process did not exit normally
  int signal = 0;        // the signal that ended it, or 0
  std::string out;
  std::string err;
};

// Called with the child's process id and all it has written to standard
// output so far, each time more arrives.
using output_watcher = std::function<void(int pid, const std::string& out_so_far)>;

// What a child process starts with beyond its program and arguments.
struct process_setting {
  // A limit on the size of files it writes, in bytes (0 for none), as a
  // shell's ulimit -f sets it: SIGXFSZ stays at its default, so a write past
  // the limit ends a program that does not ignore it, and fails with EFBIG in
  // one that does.
  std::uintmax_t file_size_limit = 0;
  // NAME=value entries added to the environment it inherits.
  std::vector<std::string> environment;
  // A limit on the threads of its user (RLIMIT_NPROC, 0 for none), as a
  // container's pids limit or systemd's TasksMax sets one. It binds no one
  // privileged, so the child then runs as the user nobody, which needs a
  // parent running as root and a working folder that nobody may write.
  unsigned thread_limit = 0;
};

// Runs `program` with `arguments` in the folder `working_dir`, waits for it and
// returns what it wrote. A `file_size_limit` (in bytes, 0 for none) is
// process_setting's.
process_result run_process(const std::string& program, const std::vector<std::string>& arguments,
                           const fs::path& working_dir, const output_watcher& watch = {},
                           std::uintmax_t file_size_limit = 0);
process_result run_process(const std::string& program, const std::vector<std::string>& arguments,
                           const fs::path& working_dir, const output_watcher& watch,
                           const process_setting& setting);

// Splits text into lines, without their line breaks.
std::vector<std::string> lines_of(const std::string& text);

// The name a table case's description gives its parameterised test: the
// description's letters and digits, the only characters GoogleTest takes.
std::string test_name_of(std::string_view description);

}  // namespace stirreel::testing
