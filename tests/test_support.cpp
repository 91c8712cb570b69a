#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace stirreel::testing {

void temp_dir_test::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "stirreel-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void temp_dir_test::TearDown() {
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

cv::Mat solid_frame(int width, int height, cv::Scalar bgr) {
  return cv::Mat(height, width, CV_8UC3, bgr);
}

cv::Mat textured_frame(int width, int height, int offset) {
  cv::Mat frame(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height), 96);
    }
  }
  const int side = std::max(4, std::min(width, height) / 4);
  const int left = offset % std::max(1, width - side);
  cv::rectangle(frame, cv::Rect(left, (height - side) / 2, side, side), cv::Scalar(250, 250, 250),
                cv::FILLED);
  return frame;
}

namespace {

void write_clip(const fs::path& path, int fourcc, const std::vector<cv::Mat>& frames, double fps) {
  if (frames.empty()) throw std::invalid_argument("a clip needs at least one frame");
  cv::VideoWriter writer(path.string(), cv::CAP_FFMPEG, fourcc, fps, frames.front().size(), true);
  if (!writer.isOpened()) throw std::runtime_error("cannot write fixture " + path.string());
  for (const cv::Mat& frame : frames) writer.write(frame);
}

}  // namespace

void write_lossless_clip(const fs::path& path, const std::vector<cv::Mat>& frames, double fps) {
  write_clip(path, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), frames, fps);
}

void write_mp4_clip(const fs::path& path, const std::vector<cv::Mat>& frames, double fps) {
  write_clip(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), frames, fps);
}

void write_raw_clip(const fs::path& path, const std::vector<cv::Mat>& frames) {
  if (frames.empty()) throw std::invalid_argument("a clip needs at least one frame");
  const fs::path raw = path.string() + ".raw";
  {
    std::ofstream out(raw, std::ios::binary);
    for (const cv::Mat& frame : frames) {
      const cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
      out.write(reinterpret_cast<const char*>(packed.data),
                static_cast<std::streamsize>(packed.total() * packed.elemSize()));
    }
  }
  const cv::Size size = frames.front().size();
  const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr24 -s " +
                              std::to_string(size.width) + "x" + std::to_string(size.height) +
                              " -r 25 -i '" + raw.string() + "' -c:v ffv1 '" + path.string() + "'";
  const int status = std::system(command.c_str());
  fs::remove(raw);
  if (status != 0) throw std::runtime_error("ffmpeg could not write fixture " + path.string());
}

std::vector<cv::Mat> read_all_frames(const fs::path& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  while (capture.isOpened() && capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

double mean_abs_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  cv::absdiff(a, b, difference);
  const cv::Scalar means = cv::mean(difference);
  return (means[0] + means[1] + means[2]) / 3;
}

std::map<std::string, std::string> probe(const fs::path& path) {
  // The path is quoted for the shell; test folders hold no single quotes.
  const std::string command =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "format=format_name:format_tags=major_brand:"
      "stream=codec_tag_string,width,height,r_frame_rate,nb_read_frames "
      "-of default=noprint_wrappers=1 '" +
      path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run ffprobe");
  std::string text;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) text += buffer.data();
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines_of(text)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    if (key.rfind("TAG:", 0) == 0) key = key.substr(4);
    fields[key] = line.substr(equals + 1);
  }
  return fields;
}

process_result run_process(const std::string& program, const std::vector<std::string>& arguments,
                           const fs::path& working_dir, const output_watcher& watch) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_text) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (::chdir(working_dir.c_str()) != 0) ::_exit(126);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  process_result result;
  std::array<pollfd, 2> fds{{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> buffer{};
      const ssize_t count = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
        if (i == 0 && watch) watch(child, result.out);
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace stirreel::testing
