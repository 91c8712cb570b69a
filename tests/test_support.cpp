/*
 * Gives a test its own folder, makes frames and writes them as clips, then reads files back as
 * pixels through OpenCV or as facts through ffprobe. The ffprobe readers share one path: a shell
 * command's text is split by lines_of and each line is parsed. The ffmpeg and ffprobe programs
 * must therefore be found by the shell. A fixture that cannot be written throws, which ends the
 * test at that point.
 */
#include "test_support.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace stirreel::testing {

void temp_dir_test::SetUp() {
  std::random_device random;
  // create_directory returns false for a folder that already exists, so a name in use leads to
  // another draw and no two tests share a folder.
  for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
    const fs::path candidate =
        fs::temp_directory_path() / ("stirreel-test-" + std::to_string(random()));
    if (fs::create_directory(candidate)) dir_ = candidate;
  }
  ASSERT_FALSE(dir_.empty()) << "cannot make a temporary folder";
}

void temp_dir_test::TearDown() {
  // With an error code remove_all does not throw, so a file that cannot be removed does not fail
  // the test.
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

cv::Mat solid_frame(int width, int height, cv::Scalar bgr) {
  return cv::Mat(height, width, CV_8UC3, bgr);
}

cv::Mat textured_frame(int width, int height, int offset) {
  cv::Mat frame(height, width, CV_8UC3);
  // Blue grows from left to right and green from top to bottom, so a turned or mirrored frame
  // differs from the original. At width 96 the last column's blue is 95 * 255 / 96 = 252.
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      frame.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height), 96);
    }
  }
  // The square is a quarter of the shorter side, at least 4, and wraps round before it would leave
  // the frame. At 96x64 the side is 16 and the range 80, so offset 60 puts it at 60 and offset 90
  // at 10. The inner max keeps the modulus above zero in very narrow frames.
  const int side = std::max(4, std::min(width, height) / 4);
  const int left = offset % std::max(1, width - side);
  cv::rectangle(frame, cv::Rect(left, (height - side) / 2, side, side), cv::Scalar(250, 250, 250),
                cv::FILLED);
  return frame;
}

namespace {

void write_clip(const fs::path& path, int fourcc, const std::vector<cv::Mat>& frames, double fps) {
  if (frames.empty()) throw std::invalid_argument("a clip needs at least one frame");
  // The first frame sets the size of the clip, so the others must have the same size.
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
    // The enclosing block closes the stream, which flushes the last bytes before ffmpeg opens the
    // file.
    std::ofstream out(raw, std::ios::binary);
    for (const cv::Mat& frame : frames) {
      // A frame that is a view into a larger one has gaps between its rows. The clone packs them,
      // since the raw format is nothing but samples, three bytes a pixel.
      const cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
      out.write(reinterpret_cast<const char*>(packed.data),
                static_cast<std::streamsize>(packed.total() * packed.elemSize()));
    }
  }
  // The raw file carries no dimensions, so ffmpeg cuts it into frames by this size alone.
  const cv::Size size = frames.front().size();
  const std::string command = "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt bgr24 -s " +
                              std::to_string(size.width) + "x" + std::to_string(size.height) +
                              " -r 25 -i \"" + raw.string() + "\" -c:v ffv1 \"" + path.string() +
                              "\"";
  const int status = std::system(command.c_str());
  // Removed before the status is looked at, so the raw file goes also when ffmpeg failed.
  fs::remove(raw);
  if (status != 0) throw std::runtime_error("ffmpeg could not write fixture " + path.string());
}

std::vector<cv::Mat> read_all_frames(const fs::path& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path.string(), cv::CAP_FFMPEG);
  // The capture may reuse this buffer for the next frame, so each one is cloned before it is kept;
  // otherwise the entries could share one picture.
  cv::Mat frame;
  while (capture.isOpened() && capture.read(frame)) frames.push_back(frame.clone());
  return frames;
}

double mean_abs_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat difference;
  // absdiff throws unless both frames have the same size and type. The result is the mean of the
  // three channel means: 3, 0 and 0 give 1.
  cv::absdiff(a, b, difference);
  const cv::Scalar means = cv::mean(difference);
  return (means[0] + means[1] + means[2]) / 3;
}

namespace {

// What ffprobe writes with `options` for the file at `path`. The path is
// quoted for the shell (sh or cmd); test folders hold no double quotes or
// dollar signs.
std::string ffprobe(const std::string& options, const fs::path& path) {
  const std::string command = "ffprobe -v error " + options + " \"" + path.string() + "\"";
  // pclose is the deleter, so the pipe is closed on every way out. Its status is not looked at: a
  // failing ffprobe shows as missing text.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run ffprobe");
  std::string text;
  std::array<char, 4096> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) text += buffer.data();
  return text;
}

}  // namespace

std::map<std::string, std::string> probe(const fs::path& path) {
  const std::string text = ffprobe(
      "-count_frames -select_streams v:0 -show_entries "
      "format=format_name:format_tags=major_brand:"
      "stream=codec_tag_string,width,height,r_frame_rate,nb_read_frames "
      "-of default=noprint_wrappers=1",
      path);
  std::map<std::string, std::string> fields;
  for (const std::string& line : lines_of(text)) {
    // The first equals sign splits the line, so a value may hold others. A tag loses its prefix:
    // TAG:major_brand=x is stored under major_brand.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = line.substr(0, equals);
    if (key.rfind("TAG:", 0) == 0) key = key.substr(4);
    fields[key] = line.substr(equals + 1);
  }
  return fields;
}

std::vector<int> key_frames(const fs::path& path) {
  const std::vector<std::string> flags =
      lines_of(ffprobe("-select_streams v:0 -show_entries packet=flags -of csv=p=0", path));
  std::vector<int> keys;
  // Each line holds one packet's flags, so its index is the packet's number from 0: K__, ___, ___,
  // K__ gives 0 and 3.
  for (std::size_t k = 0; k < flags.size(); ++k) {
    if (flags[k].find('K') != std::string::npos) keys.push_back(static_cast<int>(k));
  }
  return keys;
}

std::vector<packet_place> packet_places(const fs::path& path) {
  // One line a packet, "size=N|pos=N" in ffprobe's order of the fields, whatever was asked.
  std::vector<packet_place> places;
  for (const std::string& line : lines_of(
           ffprobe("-select_streams v:0 -show_entries packet=pos,size -of compact=p=0", path))) {
    if (line.find("pos=") == std::string::npos) continue;  // another section's line
    packet_place place;
    std::istringstream fields(line);
    // Fields are known by how they start, not by their order: size=812|pos=48 gives offset 48 and
    // size 812. A position that is not a number makes stoull throw.
    for (std::string field; std::getline(fields, field, '|');) {
      if (field.rfind("pos=", 0) == 0) place.offset = std::stoull(field.substr(4));
      if (field.rfind("size=", 0) == 0) place.size = std::stoull(field.substr(5));
    }
    places.push_back(place);
  }
  return places;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // A final line break adds no empty line, but empty lines between others are kept, so indices
  // stay true.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string test_name_of(std::string_view description) {
  std::string name;
  for (const char c : description) {
    // The cast matters because isalnum is undefined for negative char values. Spaces go too, so
    // "no turn" becomes noturn, and descriptions in one table must differ in more than
    // punctuation.
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

}  // namespace stirreel::testing
