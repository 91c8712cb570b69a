// The output movie's life on disk: written under a temporary name beside its
// final one, checked once finished, and only then moved into place, so that
// a movie that could not be finished never stands under the output's name
// and an earlier file of that name is left alone until the new one is good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace stirreel {

// A filesystem path from UTF-8 text. Every filesystem call of the filter goes
// through it: on Windows a std::string handed to std::filesystem is read in
// the system's code page, not as UTF-8. On POSIX the bytes are taken as they
// are, valid UTF-8 or not.
std::filesystem::path path_from_utf8(std::string_view utf8);

// True when nothing stands at `output_path` or a regular file or a link does,
// which the finished movie may replace. A folder, a FIFO, a device or a socket
// there is never replaced; nor can a name too long for the file system be.
bool output_name_is_replaceable(const std::string& output_path);

// The top-level boxes of the file at `path` tile it exactly, from its first
// byte to its last, and the last one is the movie's index ("moov"). Catches
// a movie cut short (disk full, size limit), one whose index was never
// written, and a file deleted or replaced while it was written. False when the
// file cannot be read.
bool boxes_tile_the_file(const std::filesystem::path& path);

// How many frames the movie at `path` holds, as the sample table of its one
// video track says ("stsz" in "moov"), read from the file alone: no decoder,
// no thread. Nothing when the file cannot be read, has no "moov" box, or not
// exactly one video track with a readable table.
std::optional<std::int64_t> movie_frame_count(const std::filesystem::path& path);

// A movie being written under a temporary name in the folder of its output:
// ".<base>_move.unfinished-XXXXXX.mov", where <base>_move.mov is the output's
// name (the base shortened, on a character boundary, where the name would
// pass 255 bytes) and XXXXXX is unique. The ".mov" keeps the container.
class unfinished_movie {
 public:
  // Creates the temporary file exclusively, with the mode a new output file
  // gets (0666 less the umask), and keeps it open. Throws std::system_error
  // when it cannot.
  explicit unfinished_movie(const std::string& output_path);
  // Removes the temporary file unless it was moved into place.
  ~unfinished_movie();
  unfinished_movie(const unfinished_movie&) = delete;
  unfinished_movie& operator=(const unfinished_movie&) = delete;

  // The temporary file's path as UTF-8 text, for the video library.
  const std::string& path() const { return path_utf8_; }

  // Checks the finished temporary file (boxes_tile_the_file, and that its
  // sample table holds `frames_written` frames, movie_frame_count),
  // writes it to the disk and waits for that (fdatasync, or _commit on
  // Windows), renames it to the output's name in one step, replacing what
  // stood there, and then syncs the output's folder, so that once this
  // returns true the movie survives a power cut under its name. Returns
  // false, and leaves the output's name as it was, when the check, the sync
  // of the file or the rename fails; the temporary file is then removed by
  // the destructor. Returns false too when the folder's sync fails (EIO):
  // the movie then stands under its name but may not survive a power cut.
  bool finish_as_output(std::int64_t frames_written);

 private:
  std::string output_path_;
  std::string path_utf8_;
  int fd_ = -1;  // held from the exclusive creation until the movie is synced
  bool moved_ = false;
};

}  // namespace stirreel
