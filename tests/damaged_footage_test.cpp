// Damaged footage through the command line: a stretch of the file that the
// decoder refuses is skipped and the run reads on to the real end of the
// video, while a file cut short still ends where the file ends.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_inputs.h"
#include "test_support.h"

namespace stirreel {
namespace {

using testing::fs::path;

// Bytes overwritten with a fixed-seed pattern, from `at` (a fraction of the
// file's size) on.
struct stretch {
  double at;
  std::size_t length;
};

enum class expected_end {
  last_second,  // the run reaches the clip's last second and generates
  where_cut,    // the run generates, having read no further than the cut
  no_frame,     // nothing decodes: "False" and "Not support file"
};

struct damaged_case {
  const char* name;
  const char* file;
  int seconds;        // of moving test pattern at 320 x 240, 25 frames a second
  const char* codec;  // ffmpeg's options for the clip
  std::vector<stretch> damage;
  double cut_at = 1.0;              // the file keeps this fraction of its bytes
  bool noise_after_header = false;  // everything after the MP4 header becomes noise
  expected_end end = expected_end::last_second;
};

constexpr int fps = 25;

void overwrite(std::string& bytes, std::size_t from, std::size_t length, std::mt19937& pattern) {
  for (std::size_t i = from; i < from + length && i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(pattern());
  }
}

// Makes the clip of `c` in `folder`, damaged as the case says.
void make_clip(const damaged_case& c, const path& folder) {
  const path clip = folder / c.file;
  // Every frame scrolls the whole picture, so every frame read is kept.
  testing::ffmpeg("-f lavfi -i testsrc2=s=320x240:r=" + std::to_string(fps) +
                  ":d=" + std::to_string(c.seconds) + ",scroll=h=0.01 " + c.codec + " " +
                  testing::quoted(clip));
  std::string bytes = testing::read_bytes(clip);
  std::mt19937 pattern(2026);
  for (const stretch& s : c.damage) {
    overwrite(bytes, static_cast<std::size_t>(s.at * static_cast<double>(bytes.size())), s.length,
              pattern);
  }
  if (c.noise_after_header) {
    const std::size_t media = bytes.find("mdat");
    ASSERT_NE(media, std::string::npos) << c.name;
    overwrite(bytes, media + 4, bytes.size(), pattern);
  }
  bytes.resize(static_cast<std::size_t>(c.cut_at * static_cast<double>(bytes.size())));
  testing::write_bytes(clip, bytes);
}

class DamagedFootage : public testing::temp_dir_test {};

TEST_F(DamagedFootage, IsReadToTheRealEndOfTheFile) {
  const std::size_t mebibyte = std::size_t{1} << 20;
  const damaged_case cases[] = {
      {"H.264 in MP4, two 4 KiB stretches",
       "clip.mp4",
       8,
       "-c:v libx264 -pix_fmt yuv420p",
       {{0.4, 4096}, {0.6, 4096}}},
      {"Motion JPEG in AVI, two 4 KiB stretches",
       "clip.avi",
       8,
       "-c:v mjpeg -q:v 3",
       {{0.4, 4096}, {0.6, 4096}}},
      {"H.264 in MP4, 1 MiB in a long clip",
       "clip.mp4",
       40,
       "-c:v libx264 -pix_fmt yuv420p -b:v 1500k",
       {{0.45, mebibyte}}},
      {"damage where the clip begins",
       "clip.mp4",
       8,
       "-c:v libx264 -pix_fmt yuv420p -g 25",
       {{0.01, 40000}}},
      {"MPEG-TS cut short",
       "clip.ts",
       8,
       "-c:v libx264 -pix_fmt yuv420p",
       {},
       0.6,
       false,
       expected_end::where_cut},
      {"noise behind a valid MP4 header",
       "clip.mp4",
       40,
       "-c:v libx264 -pix_fmt yuv420p -b:v 1500k -movflags +faststart",
       {},
       1.0,
       true,
       expected_end::no_frame},
  };
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.name);
    const path folder = dir_ / c.name;
    testing::fs::create_directories(folder);
    make_clip(c, folder);

    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, {c.file}, folder);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 2u);

    if (c.end == expected_end::no_frame) {
      EXPECT_EQ(lines, (std::vector<std::string>{"False", "Not support file"}));
      continue;
    }
    EXPECT_EQ(lines.front(), "True");
    ASSERT_EQ(lines.back(), "Generated ./clip_move.mov");
    const std::size_t progress_lines = lines.size() - 2;
    ASSERT_GT(progress_lines, 0u);
    // Positions count the frames the library gives; FFmpeg's own count of the
    // frames it can decode says where the clip's last second is.
    const long last_position = std::stol(lines[lines.size() - 2]);
    const long decodable = std::stol(testing::probe(folder / c.file).at("nb_read_frames"));
    if (c.end == expected_end::last_second) {
      EXPECT_GE(last_position, (decodable - fps) / 3)
          << "the run ended before the clip's last second";
    } else {
      EXPECT_LE(last_position, decodable / 3) << "frames beyond the cut";
      EXPECT_LT(decodable, c.seconds * fps) << "the cut left every frame";
    }
    EXPECT_EQ(testing::read_all_frames(folder / "clip_move.mov").size(), progress_lines)
        << "one frame in the movie per progress line";
  }
}

// A traffic camera: a still street under sensor noise, where a car passes now
// and then, in H.264 with a key frame every two seconds, hit by six bursts of
// noise. Frame-threaded decoding conceals the damage differently from run to
// run unless the capture decodes damaged input on one thread; a frame just
// after a burst then scores differently and can cross the threshold.
struct repeat_case {
  const char* name;
  const char* codec;  // ffmpeg's options for the clip
};

TEST_F(DamagedFootage, GivesTheSameLinesOnEveryRun) {
  const repeat_case cases[] = {
      {"P frames only, as traffic cameras send", "-bf 0"},
      {"with B frames", "-bf 3"},
  };
  constexpr int runs = 20;
  for (const repeat_case& c : cases) {
    SCOPED_TRACE(c.name);
    const path folder = dir_ / c.name;
    testing::fs::create_directories(folder);
    const path clip = folder / "street.mp4";
    testing::ffmpeg(
        "-f lavfi -i testsrc2=s=640x360:r=25:d=1,trim=end_frame=1,loop=loop=-1:size=1,"
        "trim=duration=12,setpts=N/25/TB,noise=alls=6:allf=t "
        "-f lavfi -i color=c=red:s=80x45:r=25:d=12 "
        "-filter_complex \"[0][1]overlay=x='mod(t*200,800)-80':y=200:enable='lt(mod(t,10),4)'\" "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 50 -b:v 1M " +
        std::string(c.codec) + " " + testing::quoted(clip));
    std::string bytes = testing::read_bytes(clip);
    std::mt19937 pattern(7);
    for (int burst = 0; burst < 6; ++burst) {
      const double at = 0.1 + 0.8 * (burst + 0.5) / 6;
      overwrite(bytes, static_cast<std::size_t>(at * static_cast<double>(bytes.size())), 3000,
                pattern);
    }
    testing::write_bytes(clip, bytes);

    std::string first_lines;
    for (int run = 0; run < runs; ++run) {
      const testing::process_result result =
          testing::run_process(STIRREEL_EXECUTABLE, {clip.filename().string()}, folder);
      ASSERT_EQ(result.exit_status, 0);
      const std::vector<std::string> lines = testing::lines_of(result.out);
      ASSERT_GE(lines.size(), 3u) << "no frame kept: the clip shows nothing";
      ASSERT_EQ(lines.back(), "Generated ./street_move.mov");
      if (run == 0) {
        first_lines = result.out;
      } else {
        ASSERT_EQ(result.out, first_lines) << "run " << run + 1 << " differs from the first";
      }
    }
  }
}

}  // namespace
}  // namespace stirreel
