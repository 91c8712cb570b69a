/*
 * Builds test inputs by running the ffmpeg program and by editing raw bytes, and checks the movies
 * made from them. hostile_cases only collects recipes: nothing reaches the disk until a test calls
 * a case's make with a folder, and check_output runs later on the finished movie. The recipes
 * share a few helpers: moving_clip and ffmpeg encode, quoted protects paths from the shell, and
 * read_bytes and write_bytes damage or join files. The orientation check decodes the source
 * through ffmpeg itself and compares that, frame by frame, with the movie under eight turns and
 * mirrors.
 */
#include "hostile_inputs.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace stirreel::testing {

// Single quotes keep the shell from expanding spaces, dollar signs and double quotes, so the
// apostrophe is the one character that needs handling.
std::string quoted(const fs::path& path) {
  std::string text = "'";
  for (const char c : path.string()) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped apostrophe and opens a new part: it's becomes
      // 'it'\''s'.
      text += "'\\''";
    } else {
      text += c;
    }
  }
  return text + "'";
}

// The command goes through the shell, so callers must pass paths through quoted(). -nostdin keeps
// ffmpeg from waiting on the terminal and -y from asking before it overwrites a file.
void ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments;
  // A nonzero result covers a missing program as well as a failed encoding. The exception stops a
  // recipe from going on with a half-made input.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string read_bytes(const fs::path& path) {
  // Binary mode and a raw stream iterator keep each byte, line ends and zeros included. A file
  // that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the function returns. Existing contents are replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

void set_display_matrix(const fs::path& path, display_matrix matrix) {
  std::string bytes = read_bytes(path);
  // Points at the box's four-letter type, which follows its four-byte size; hence the check that
  // at least four bytes come before it. A second match means a second track, or the same letters
  // in the samples, and either makes the place to write ambiguous.
  const std::size_t type = bytes.find("tkhd");
  if (type == std::string::npos || type < 4 || bytes.find("tkhd", type + 1) != std::string::npos) {
    throw std::runtime_error("no single track header in " + path.string());
  }
  // After the box's size and type: version and flags, then the times and
  // duration (32 bits each in version 0, 64 in version 1), then 16 bytes of
  // track id, layer, group and volume, and the 3x3 matrix.
  const std::size_t times = bytes[type + 4] == 1 ? 32 : 20;
  // Skips the type, version and flags, times and remaining fields: in version 0 the matrix starts
  // at type + 4 + 4 + 20 + 16 = type + 44, in version 1 at type + 56.
  std::size_t at = type + 4 + 4 + times + 16;
  const std::int64_t one = 1 << 16;
  // The matrix is stored row by row. Its first two columns are 16.16 fixed point, so 1 is 65536,
  // while the last column is 2.30, which makes the closing 1 equal to 1 << 30.
  for (const std::int64_t value :
       {matrix.a * one, matrix.b * one, std::int64_t{0}, matrix.c * one, matrix.d * one,
        std::int64_t{0}, std::int64_t{0}, std::int64_t{0}, std::int64_t{1} << 30}) {
    // The conversion to unsigned wraps modulo 2^32 and so gives the two's complement form: -1 is
    // -65536, stored as FF FF 00 00.
    const auto bits = static_cast<std::uint32_t>(value);
    // Highest byte first, as MP4 stores its numbers. The bytes are overwritten in place, so no box
    // size or offset elsewhere in the file changes.
    for (int shift = 24; shift >= 0; shift -= 8) bytes[at++] = static_cast<char>(bits >> shift);
  }
  write_bytes(path, bytes);
}

std::vector<cv::Mat> frames_as_ffmpeg_shows(const fs::path& source) {
  // AVI carries no display matrix: the turn is in the samples.
  const fs::path shown = source.parent_path() / (source.stem().string() + "_shown.avi");
  // passthrough neither repeats nor drops frames to even out the rate, so the list matches the
  // source frame for frame. FFV1 with bgr0 is lossless, which leaves the movie's encoder as the
  // main source of difference.
  ffmpeg("-i " + quoted(source) + " -fps_mode passthrough -an -c:v ffv1 -pix_fmt bgr0 " +
         quoted(shown));
  std::vector<cv::Mat> frames = read_all_frames(shown);
  // The intermediate file lies beside the source, clip_shown.avi for clip.mp4, and is removed so
  // that the folder ends as it was.
  fs::remove(shown);
  return frames;
}

namespace {

// Writes into a new matrix, so the source frame stays intact for the next orientation tried on it.
cv::Mat rotated(const cv::Mat& m, int rotate_code) {
  cv::Mat result;
  cv::rotate(m, result, rotate_code);
  return result;
}
cv::Mat flipped(const cv::Mat& m, int flip_code) {
  cv::Mat result;
  cv::flip(m, result, flip_code);
  return result;
}

// The eight ways a display matrix can turn and mirror a picture, the first
// leaving it as it is.
cv::Mat as_is(const cv::Mat& m) { return m; }
cv::Mat half_turn(const cv::Mat& m) { return rotated(m, cv::ROTATE_180); }
cv::Mat clockwise(const cv::Mat& m) { return rotated(m, cv::ROTATE_90_CLOCKWISE); }
cv::Mat counter_clockwise(const cv::Mat& m) { return rotated(m, cv::ROTATE_90_COUNTERCLOCKWISE); }
// OpenCV's flip code 1 mirrors around the vertical axis and 0 around the horizontal one.
cv::Mat left_to_right(const cv::Mat& m) { return flipped(m, 1); }
cv::Mat upside_down(const cv::Mat& m) { return flipped(m, 0); }
// A quarter turn clockwise moves the pixel at row r, column c to row c, column H-1-r, and the
// mirror then brings it to row c, column r: a transpose. Starting from the other quarter turn
// gives the other diagonal.
cv::Mat main_diagonal(const cv::Mat& m) { return left_to_right(clockwise(m)); }
cv::Mat other_diagonal(const cv::Mat& m) { return left_to_right(counter_clockwise(m)); }

// Pairs a transformation with the words that a failure message uses for it.
struct orientation {
  const char* name;
  cv::Mat (*apply)(const cv::Mat&);
};

// The unchanged orientation must stay first: expect_frames_face_as_ffmpeg_shows takes entry 0 as
// the right answer, and on a tie the earlier entry wins.
const orientation orientations[] = {
    {"as ffmpeg shows it", as_is},
    {"turned a half turn", half_turn},
    {"turned a quarter clockwise", clockwise},
    {"turned a quarter counter-clockwise", counter_clockwise},
    {"mirrored left to right", left_to_right},
    {"mirrored upside down", upside_down},
    {"mirrored across the main diagonal", main_diagonal},
    {"mirrored across the other diagonal", other_diagonal},
};

// Two seconds of moving test pattern at 96 x 64.
void moving_clip(const fs::path& path, const std::string& codec_options = "-c:v libx264") {
  // 15 frames a second for 2 seconds give 30 frames. The options come before the path because
  // ffmpeg applies them to the output that follows, and the path's extension picks the container.
  ffmpeg("-f lavfi -i testsrc2=s=96x64:r=15:d=2 " + codec_options + " " + quoted(path));
}

std::function<void(const fs::path&)> clip_named(const std::string& name) {
  // Captures the name by value, since the recipe runs long after the caller's string is gone.
  return [name](const fs::path& folder) { moving_clip(folder / name); };
}

void expect_size(const fs::path& output, int width, int height) {
  cv::VideoCapture capture(output.string(), cv::CAP_FFMPEG);
  cv::Mat frame;
  // A file that does not open fails here too, as read then returns false. The fatal assertion
  // leaves only this helper, so a caller continues after it.
  ASSERT_TRUE(capture.read(frame));
  EXPECT_EQ(frame.cols, width);
  EXPECT_EQ(frame.rows, height);
}

}  // namespace

void expect_frames_face_as_ffmpeg_shows(const fs::path& source, const fs::path& movie) {
  // The movie is MPEG-4 Part 2: a frame differs from its source by a few
  // levels on average. A turn or mirror of these test pictures moves their
  // gradients across the frame and differs by tens.
  const double encoder_loss = 4;
  // With a loss limit of 4 the margin is 20: a frame that differs from its source by 2 must differ
  // from each other turn or mirror of it by more than 22.
  const double margin = 5 * encoder_loss;
  // Both lists are decoded completely before the comparison, because each movie frame may be
  // searched for through all the remaining source frames.
  const std::vector<cv::Mat> shown = frames_as_ffmpeg_shows(source);
  const std::vector<cv::Mat> written = read_all_frames(movie);
  ASSERT_FALSE(shown.empty()) << "ffmpeg shows no frame of " << source;
  // First source frame that may still match. It only moves forward, which enforces the order while
  // letting the movie leave source frames out.
  std::size_t next = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const cv::Mat& frame = written[i];
    // The closest frame that ffmpeg shows, in any orientation, and how close
    // each orientation of that frame is.
    double best = -1;
    std::size_t match = next;
    const orientation* turn = nullptr;
    for (std::size_t j = next; j < shown.size(); ++j) {
      for (const orientation& o : orientations) {
        const cv::Mat candidate = o.apply(shown[j]);
        // Quarter turns swap width and height, so for a 64x96 picture only the unchanged,
        // half-turned and two straight mirrored versions can be compared. A square picture is
        // compared in all eight.
        if (candidate.size() != frame.size()) continue;
        const double difference = mean_abs_difference(frame, candidate);
        // best stays -1 until a candidate has the right size. The strict comparison keeps the
        // earlier candidate when two are equally close.
        if (best < 0 || difference < best) {
          best = difference;
          match = j;
          turn = &o;
        }
      }
    }
    // Still negative when no candidate had the frame's size, or when the source frames ran out
    // before the movie's did. turn is null in that case, so the check must stay ahead of the next
    // one, which reads turn->name.
    ASSERT_GE(best, 0) << "movie frame " << i << " is " << frame.cols << "x" << frame.rows
                       << ", ffmpeg shows " << shown.front().cols << "x" << shown.front().rows;
    ASSERT_STREQ(turn->name, orientations[0].name)
        << "movie frame " << i << " is ffmpeg's frame " << match << " " << turn->name
        << " (differing by " << best << ")";
    EXPECT_LE(best, encoder_loss) << "movie frame " << i << " against ffmpeg's frame " << match;
    // Being closest is not enough: a nearly symmetric picture could win by chance. Each other
    // orientation of the matched frame must be clearly worse.
    for (const orientation& o : orientations) {
      const cv::Mat candidate = o.apply(shown[match]);
      if (&o == &orientations[0] || candidate.size() != frame.size()) continue;
      EXPECT_GT(mean_abs_difference(frame, candidate), best + margin)
          << "movie frame " << i << " is as close to ffmpeg's frame " << match << " " << o.name;
    }
    // Each source frame serves at most one movie frame: after a match with frame 4 the search
    // resumes at 5.
    next = match + 1;
  }
}

// The lambdas below capture what they need by value, because they run after this function has
// returned. Each expected outcome applies to the argument that follows the recipe, not to helper
// files.
std::vector<hostile_case> hostile_cases(int seed_count) {
  std::vector<hostile_case> cases;
  const auto add = [&cases](hostile_case c) { cases.push_back(std::move(c)); };

  // Not a video at all.
  for (const std::string extension : {".mp4", ".mov", ".avi"}) {
    add({"empty file " + extension,
         [extension](const fs::path& f) { write_bytes(f / ("clip" + extension), ""); },
         "clip" + extension, outcome::not_supported, ""});
    add({"random bytes " + extension,
         [extension](const fs::path& f) {
           // The fixed seed gives the same bytes in each run, since the standard fixes this
           // generator's sequence. Each draw keeps its lowest eight bits.
           std::mt19937 random(7);
           std::string bytes(20000, '\0');
           for (char& byte : bytes) byte = static_cast<char>(random());
           write_bytes(f / ("clip" + extension), bytes);
         },
         "clip" + extension, outcome::not_supported, ""});
    add({"text file " + extension,
         [extension](const fs::path& f) {
           write_bytes(f / ("clip" + extension), "hello\nworld\n");
         },
         "clip" + extension, outcome::not_supported, ""});
  }
  add({"directory named clip.mp4", [](const fs::path& f) { fs::create_directory(f / "clip.mp4"); },
       "clip.mp4", outcome::not_supported, ""});
  // The file itself is a good movie, so the refusal can come only from a path that uses it as a
  // directory.
  add({"path through a file", [](const fs::path& f) { moving_clip(f / "clip.mp4"); },
       "clip.mp4/clip.mp4", outcome::not_supported, ""});
  // Opening a FIFO for reading normally blocks until something writes to it, and nothing does
  // here, so a plain open would hang the run.
  add({"FIFO named clip.mp4", [](const fs::path& f) { ::mkfifo((f / "clip.mp4").c_str(), 0600); },
       "clip.mp4", outcome::not_supported, ""});

  // Files that would make the video library read something else.
  add({"ffconcat list",
       [](const fs::path& f) {
         // The listed file is a valid clip on purpose: a reader that followed the list would
         // produce a movie, and the case would fail.
         moving_clip(f / "other.mp4");
         write_bytes(f / "clip.mp4", "ffconcat version 1.0\nfile 'other.mp4'\n");
       },
       "clip.mp4", outcome::not_supported, ""});
  add({"HLS playlist of a local file",
       [](const fs::path& f) {
         // As with the list above, the segment is playable, so a refusal shows that the playlist
         // was not followed.
         moving_clip(f / "other.ts", "-c:v mpeg2video");
         write_bytes(f / "clip.mp4",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nother.ts\n#EXT-X-ENDLIST\n");
       },
       "clip.mp4", outcome::not_supported, ""});
  add({"HLS playlist of a network address",
       [](const fs::path& f) {
         write_bytes(f / "clip.mp4",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n"
                     "http://127.0.0.1:9/segment.ts\n#EXT-X-ENDLIST\n");
       },
       "clip.mp4", outcome::not_supported, ""});

  // Broken and unusual videos.
  add({"MP4 cut short, its index missing",
       [](const fs::path& f) {
         moving_clip(f / "whole.mp4");
         // ffmpeg writes an MP4's index after the samples unless told otherwise, so the first half
         // holds picture data without the table needed to find it.
         const std::string bytes = read_bytes(f / "whole.mp4");
         fs::remove(f / "whole.mp4");
         write_bytes(f / "clip.mp4", bytes.substr(0, bytes.size() / 2));
       },
       "clip.mp4", outcome::not_supported, ""});
  add({"transport stream with its head cut off",
       [](const fs::path& f) {
         // A key frame at least every 5 frames gives the decoder a place to start soon after the
         // cut.
         moving_clip(f / "whole.ts", "-c:v mpeg2video -g 5");
         const std::string bytes = read_bytes(f / "whole.ts");
         fs::remove(f / "whole.ts");
         // Transport packets are 188 bytes long. A third of a whole number of packets, rounded
         // down, plus 17 ends 17, 79 or 142 bytes into a packet, so the reader has to find the
         // packet rhythm again.
         write_bytes(f / "clip.ts", bytes.substr(bytes.size() / 3 + 17));
       },
       "clip.ts", outcome::generated, "./clip_move.mov"});
  add({"frame size changing midway (scaled to the first size)",
       [](const fs::path& f) {
         ffmpeg("-f lavfi -i testsrc2=s=96x64:r=15:d=1 -c:v mpeg2video " + quoted(f / "a.ts"));
         ffmpeg("-f lavfi -i testsrc2=s=160x120:r=15:d=1 -c:v mpeg2video " + quoted(f / "b.ts"));
         // Transport streams can be joined byte by byte, which puts the change of size inside a
         // single file.
         write_bytes(f / "clip.ts", read_bytes(f / "a.ts") + read_bytes(f / "b.ts"));
         fs::remove(f / "a.ts");
         fs::remove(f / "b.ts");
       },
       "clip.ts", outcome::generated, "./clip_move.mov",
       [](const fs::path& out) { expect_size(out, 96, 64); }});
  // The smaller pictures after the change are scaled up to the first size,
  // never read as if they had it (that read past the end of the decoder's
  // buffer, and the frame's lower part showed whatever lay there).
  add({"frame size shrinking midway (scaled up to the first size)",
       [](const fs::path& f) {
         ffmpeg("-f lavfi -i testsrc2=s=160x120:r=15:d=1 -c:v mpeg2video " + quoted(f / "a.ts"));
         ffmpeg(
             "-f lavfi -i color=c=blue:s=96x64:r=15:d=1 -vf "
             "\"drawbox=y=32:h=32:w=96:c=red:t=fill\" "
             "-c:v mpeg2video " +
             quoted(f / "b.ts"));
         write_bytes(f / "clip.ts", read_bytes(f / "a.ts") + read_bytes(f / "b.ts"));
         fs::remove(f / "a.ts");
         fs::remove(f / "b.ts");
       },
       "clip.ts", outcome::generated, "./clip_move.mov",
       [](const fs::path& out) {
         expect_size(out, 160, 120);
         const std::vector<cv::Mat> frames = read_all_frames(out);
         ASSERT_FALSE(frames.empty());
         // The last kept frame is the first of the second part: blue above, red below.
         const cv::Scalar top = cv::mean(frames.back()(cv::Rect(0, 0, 160, 50)));
         const cv::Scalar bottom = cv::mean(frames.back()(cv::Rect(0, 70, 160, 50)));
         EXPECT_GT(top[0], 180) << "top " << top;
         EXPECT_LT(top[2], 60) << "top " << top;
         EXPECT_GT(bottom[2], 180) << "bottom " << bottom;
         EXPECT_LT(bottom[0], 60) << "bottom " << bottom;
       }});
  add({"grayscale source (delivered as three equal channels)",
       [](const fs::path& f) { moving_clip(f / "clip.mkv", "-c:v ffv1 -pix_fmt gray"); },
       "clip.mkv", outcome::generated, "./clip_move.mov"});
  add({"source with an alpha channel",
       [](const fs::path& f) { moving_clip(f / "clip.mov", "-c:v png -pix_fmt rgba"); }, "clip.mov",
       outcome::generated, "./clip_move.mov"});
  add({"10-bit video",
       [](const fs::path& f) { moving_clip(f / "clip.mp4", "-c:v libx264 -pix_fmt yuv420p10le"); },
       "clip.mp4", outcome::generated, "./clip_move.mov"});
  add({"odd frame size (the last row and column are dropped)",
       [](const fs::path& f) {
         ffmpeg("-f lavfi -i testsrc2=s=97x65:r=15:d=1 -c:v ffv1 " + quoted(f / "clip.avi"));
       },
       "clip.avi", outcome::generated, "./clip_move.mov",
       [](const fs::path& out) { expect_size(out, 96, 64); }});
  add({"rotated phone clip (turned upright)",
       [](const fs::path& f) {
         moving_clip(f / "plain.mp4");
         // A phone's "turn a quarter clockwise": FFmpeg 6.1 and later write it
         // from -display_rotation (counter-clockwise degrees) and ignore the
         // stream's "rotate" tag, which is how FFmpeg 5.1 writes it.
         try {
           // This form has to come first: an ffmpeg that does not know the option fails and leads
           // to the fallback, whereas a newer one would accept the tag, ignore it and leave the
           // clip unturned without an error.
           ffmpeg("-display_rotation:v:0 -90 -i " + quoted(f / "plain.mp4") + " -c copy " +
                  quoted(f / "clip.mp4"));
         } catch (const std::runtime_error&) {
           ffmpeg("-i " + quoted(f / "plain.mp4") + " -c copy -metadata:s:v:0 rotate=90 " +
                  quoted(f / "clip.mp4"));
         }
         fs::remove(f / "plain.mp4");
       },
       "clip.mp4", outcome::generated, "./clip_move.mov",
       [](const fs::path& out) {
         // The stored 96x64 picture comes out as 64x96. The size cannot tell a clockwise from a
         // counter-clockwise turn, so the comparison with ffmpeg's own frames follows.
         expect_size(out, 64, 96);
         expect_frames_face_as_ffmpeg_shows(out.parent_path() / "clip.mp4", out);
       }});
  add({"one-frame file",
       [](const fs::path& f) {
         ffmpeg("-f lavfi -i testsrc2=s=96x64:r=15:d=1 -frames:v 1 -c:v libx264 " +
                quoted(f / "clip.mp4"));
       },
       "clip.mp4", outcome::generated, "./clip_move.mov"});
  add({"zero-frame file",
       [](const fs::path& f) {
         // Half a second of silence: a well-formed MP4 that has a sound track but no video stream.
         ffmpeg("-f lavfi -i anullsrc -t 0.5 -c:a aac " + quoted(f / "clip.mp4"));
       },
       "clip.mp4", outcome::not_supported, ""});
  add({"one pixel wide",
       [](const fs::path& f) {
         // The change to bgr24 comes before the crop because formats with halved colour planes
         // cannot hold a width of one pixel.
         ffmpeg("-f lavfi -i color=c=gray:s=2x64:r=15:d=1,format=bgr24,crop=1:64 -c:v ffv1 " +
                quoted(f / "clip.avi"));
       },
       "clip.avi", outcome::not_supported, ""});
  add({"wider than the encoder allows",
       [](const fs::path& f) {
         // MPEG-4 Part 2 stores the width in 13 bits, so 8191 is the largest it can express.
         ffmpeg("-f lavfi -i color=c=gray:s=8200x16:r=5:d=1 -c:v ffv1 " + quoted(f / "clip.avi"));
       },
       "clip.avi", outcome::not_supported, ""});
  for (int seed = 1; seed <= seed_count; ++seed) {
    for (const std::string extension : {".mp4", ".avi", ".ts"}) {
      add({"bytes flipped, seed " + std::to_string(seed) + ", " + extension,
           [seed, extension](const fs::path& f) {
             const fs::path whole = f / ("whole" + extension);
             // AVI gets Motion JPEG, where each frame stands alone; the other two get H.264, where
             // damage to one frame can spread to later ones.
             moving_clip(whole, extension == ".avi" ? "-c:v mjpeg" : "-c:v libx264");
             std::string bytes = read_bytes(whole);
             fs::remove(whole);
             std::mt19937 random(static_cast<unsigned>(seed));
             // The damage grows with the seed: 8 changes for seed 1 and 96 for seed 12.
             for (int flip = 0; flip < 8 * seed; ++flip) {
               // The mask lies between 1 and 255, never 0, so each step really changes its byte.
               // The outcome stays open because a change may hit the header or merely a few
               // pixels.
               bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
             }
             write_bytes(f / ("clip" + extension), bytes);
           },
           "clip" + extension, outcome::either, "./clip_move.mov"});
    }
  }

  // Names.
  const auto named = [&add](const std::string& title, const std::string& input,
                            const std::string& output) {
    // The name serves both as the file to make and as the argument, and the good clip behind it
    // means that only the name can cause trouble.
    add({title, clip_named(input), input, outcome::generated, output});
  };
  named("spaces", "my holiday clip.mp4", "./my holiday clip_move.mov");
  named("non-ASCII letters", "caf\u00e9 \u65e5\u672c.mp4", "./caf\u00e9 \u65e5\u672c_move.mov");
  // FFmpeg can take %03d as a numbered image sequence; here it has to stay literal in the input
  // and the output name.
  named("a percent pattern", "clip%03d.mp4", "./clip%03d_move.mov");
  named("a percent sign", "100%.mp4", "./100%_move.mov");
  // The argument reaches the program without a folder in front, so it looks like an option.
  named("a leading dash", "-clip.mp4", "./-clip_move.mov");
  named("quotes", "it's \"here\".mp4", "./it's \"here\"_move.mov");
  // std::filesystem treats a name that is just a leading dot and letters as a stem without
  // extension, so nothing is cut off before _move.mov.
  named("only an extension", ".mp4", "./.mp4_move.mov");
  // 254 bytes fit a file name; with "_move.mov" in place of ".mp4" it is 259.
  add({"a name too long for its output", clip_named(std::string(250, 'n') + ".mp4"),
       std::string(250, 'n') + ".mp4", outcome::not_supported, ""});
  // The unfinished movie's longer name is shortened to fit, on a character boundary.
  named("an output name of 255 bytes", std::string(246, 'n') + ".mp4",
        "./" + std::string(246, 'n') + "_move.mov");
  std::string accents;
  // 123 letters of two bytes make 246 bytes, and the 9 of _move.mov bring the output name to 255.
  for (int i = 0; i < 123; ++i) accents += "\u00e9";
  named("an output name of 255 bytes in two-byte letters", accents + ".mp4",
        "./" + accents + "_move.mov");
  add({"output name already a file (replaced)",
       [](const fs::path& f) {
         moving_clip(f / "clip.mp4");
         // The old contents are not a movie, so reading frames from the output afterwards proves
         // that it was replaced.
         write_bytes(f / "clip_move.mov", "old contents");
       },
       "clip.mp4", outcome::generated, "./clip_move.mov"});
  add({"output name already a directory",
       [](const fs::path& f) {
         moving_clip(f / "clip.mp4");
         // The input is good, so the refusal comes from the output's side: a file cannot take the
         // place of a directory.
         fs::create_directory(f / "clip_move.mov");
       },
       "clip.mp4", outcome::not_supported, ""});
  return cases;
}

}  // namespace stirreel::testing
