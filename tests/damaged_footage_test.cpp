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

}  // namespace
}  // namespace stirreel
