#include "movie_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <fstream>
#include <random>
#include <span>
#include <system_error>
#include <vector>

namespace stirreel {
namespace fs = std::filesystem;

namespace {

// The longest file name most file systems take, in bytes (NAME_MAX on Linux).
constexpr std::size_t name_limit = 255;
constexpr std::string_view final_suffix = "_move.mov";
constexpr std::string_view unfinished_infix = "_move.unfinished-";
constexpr std::string_view unfinished_extension = ".mov";
constexpr std::size_t unique_length = 6;

// Where `stem` may be cut to at most `max_bytes` without splitting a UTF-8
// sequence.
std::size_t utf8_cut(std::string_view stem, std::size_t max_bytes) {
  if (stem.size() <= max_bytes) return stem.size();
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Creates `path` if nothing stands there, with mode 0666 less the umask, and
// returns its descriptor, or -1 with errno set.
int create_exclusively(const fs::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

void close_descriptor(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// Writes the file's data and size to the disk and waits for it. The writer
// wrote through a descriptor of its own; a sync through any descriptor of the
// file covers its pages, and since Linux 4.13 a descriptor open before the
// writes also hears of their write-back errors. Returns 0 or an errno value.
// Only an interrupted call is tried again: after EIO the kernel may have
// dropped the pages, and a second sync could succeed on data that is gone.
int sync_file(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0 ? 0 : errno;  // FlushFileBuffers
#else
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
#endif
}

// Makes the rename that put the movie in place durable: the folder's entry is
// written to the disk too. Returns 0 or an errno value. A file system that
// cannot sync a folder (EINVAL, ENOTSUP) has nothing more to write, so that is
// no failure. On Windows the rename was written through; flushing a folder
// there is not documented, so it is tried and never fails.
int sync_folder(const fs::path& folder) {
#ifdef _WIN32
  const HANDLE handle = ::CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    ::FlushFileBuffers(handle);
    ::CloseHandle(handle);
  }
  return 0;
#else
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOTSUP) error = errno;
    break;
  }
  ::close(fd);
  return error;
#endif
}

// Renames `from` to `to`, replacing what stands there, in one step. On
// Windows the rename is written through to the disk before it returns
// (std::filesystem::rename does not ask for that). Returns 0 or an error.
std::error_code replace_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
#ifdef _WIN32
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  }
#else
  fs::rename(from, to, error);
#endif
  return error;
}

std::uint64_t read_big_endian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[i];
  return value;
}

// A top-level box of a file: its type and where its payload lies.
struct file_box {
  std::string type;
  std::uint64_t payload_offset;
  std::uint64_t payload_size;
};

// The top-level boxes of the file `path`, open as `file`, in order; nothing
// when they do not tile it exactly, from its first byte to its last, or it
// cannot be read.
std::optional<std::vector<file_box>> boxes_of(std::ifstream& file, const fs::path& path) {
  std::error_code error;
  const std::uintmax_t file_size = fs::file_size(path, error);
  if (!file || error) return std::nullopt;
  std::vector<file_box> boxes;
  std::uint64_t offset = 0;
  std::array<unsigned char, 16> header{};
  while (offset < file_size) {
    if (file_size - offset < 8) return std::nullopt;
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file.read(reinterpret_cast<char*>(header.data()), 8)) return std::nullopt;
    std::uint64_t box_size = read_big_endian(header.data(), 4);
    std::uint64_t header_size = 8;
    if (box_size == 1) {  // the size follows the type, in 64 bits
      if (file_size - offset < 16 || !file.read(reinterpret_cast<char*>(header.data() + 8), 8)) {
        return std::nullopt;
      }
      box_size = read_big_endian(header.data() + 8, 8);
      header_size = 16;
    } else if (box_size == 0) {  // the box runs to the end of the file
      box_size = file_size - offset;
    }
    if (box_size < header_size || box_size > file_size - offset) return std::nullopt;
    boxes.push_back({std::string(reinterpret_cast<const char*>(header.data() + 4), 4),
                     offset + header_size, box_size - header_size});
    offset += box_size;
  }
  return boxes;
}

// The boxes inside one box's payload, as spans of bytes.
struct box {
  std::string_view type;
  std::span<const unsigned char> payload;
};

// The boxes that tile `bytes`, in order; empty when they do not tile it.
std::vector<box> child_boxes(std::span<const unsigned char> bytes) {
  std::vector<box> boxes;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < 8) return {};
    std::uint64_t size = read_big_endian(bytes.data() + offset, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (left < 16) return {};
      size = read_big_endian(bytes.data() + offset + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = left;
    }
    if (size < header || size > left) return {};
    boxes.push_back({std::string_view(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4),
                     bytes.subspan(offset + header, static_cast<std::size_t>(size) - header)});
    offset += static_cast<std::size_t>(size);
  }
  return boxes;
}

// The one box of `type` among `boxes`, or nothing.
std::optional<box> only_box(const std::vector<box>& boxes, std::string_view type) {
  std::optional<box> found;
  for (const box& b : boxes) {
    if (b.type != type) continue;
    if (found) return std::nullopt;
    found = b;
  }
  return found;
}

// How many samples the sample table of the movie's one video track lists
// (its "stsz" box), from the payload of its "moov" box; nothing when there
// is not exactly one video track or its table cannot be read.
std::optional<std::int64_t> video_samples_in(std::span<const unsigned char> moov) {
  std::optional<std::int64_t> samples;
  for (const box& trak : child_boxes(moov)) {
    if (trak.type != "trak") continue;
    const std::optional<box> mdia = only_box(child_boxes(trak.payload), "mdia");
    if (!mdia) return std::nullopt;
    const std::vector<box> media = child_boxes(mdia->payload);
    const std::optional<box> hdlr = only_box(media, "hdlr");
    // version and flags (4), pre-defined (4), then the handler type.
    if (!hdlr || hdlr->payload.size() < 12) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(hdlr->payload.data() + 8), 4) != "vide") {
      continue;
    }
    const std::optional<box> minf = only_box(media, "minf");
    const std::optional<box> stbl = minf ? only_box(child_boxes(minf->payload), "stbl") : minf;
    const std::optional<box> stsz = stbl ? only_box(child_boxes(stbl->payload), "stsz") : stbl;
    // version and flags (4), the size of every sample or 0 (4), the count.
    if (samples || !stsz || stsz->payload.size() < 12) return std::nullopt;
    samples = static_cast<std::int64_t>(read_big_endian(stsz->payload.data() + 8, 4));
  }
  return samples;
}

}  // namespace

fs::path path_from_utf8(std::string_view utf8) {
#ifdef _WIN32
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
#else
  return fs::path(utf8);
#endif
}

bool output_name_is_replaceable(const std::string& output_path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path_from_utf8(output_path), error);
  if (status.type() == fs::file_type::not_found) return true;
  // A name too long, or a folder that cannot be searched: the movie could
  // never be moved there, so fail before writing it.
  if (error) return false;
  return fs::is_regular_file(status) || fs::is_symlink(status);
}

bool boxes_tile_the_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::optional<std::vector<file_box>> boxes = boxes_of(file, path);
  return boxes && !boxes->empty() && boxes->back().type == "moov";
}

std::optional<std::int64_t> movie_frame_count(const fs::path& path) {
  // A movie's index is a few bytes a frame; one far larger is not ours.
  constexpr std::uint64_t largest_index = std::uint64_t{1} << 30;
  std::ifstream file(path, std::ios::binary);
  const std::optional<std::vector<file_box>> boxes = boxes_of(file, path);
  if (!boxes) return std::nullopt;
  for (const file_box& b : *boxes) {
    if (b.type != "moov") continue;
    if (b.payload_size > largest_index) return std::nullopt;
    std::vector<unsigned char> moov(static_cast<std::size_t>(b.payload_size));
    file.clear();
    file.seekg(static_cast<std::streamoff>(b.payload_offset));
    if (!file.read(reinterpret_cast<char*>(moov.data()),
                   static_cast<std::streamsize>(moov.size()))) {
      return std::nullopt;
    }
    return video_samples_in(moov);
  }
  return std::nullopt;
}

unfinished_movie::unfinished_movie(const std::string& output_path) : output_path_(output_path) {
  const std::size_t slash = output_path.rfind('/');
  const std::string_view folder = std::string_view(output_path).substr(0, slash + 1);
  std::string_view stem = std::string_view(output_path).substr(slash + 1);
  if (stem.ends_with(final_suffix)) stem.remove_suffix(final_suffix.size());
  const std::size_t fixed_length =
      1 + unfinished_infix.size() + unique_length + unfinished_extension.size();
  stem = stem.substr(0, utf8_cut(stem, name_limit - fixed_length));

  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string unique;
    for (std::size_t i = 0; i < unique_length; ++i) unique += alphabet[pick(random)];
    path_utf8_ = std::string(folder) + "." + std::string(stem) + std::string(unfinished_infix) +
                 unique + std::string(unfinished_extension);
    fd_ = create_exclusively(path_from_utf8(path_utf8_));
    error = fd_ < 0 ? errno : 0;
  }
  if (error != 0) {
    throw std::system_error(error, std::generic_category(), "cannot create " + path_utf8_);
  }
}

unfinished_movie::~unfinished_movie() {
  if (fd_ >= 0) close_descriptor(fd_);
  if (moved_) return;
  std::error_code ignored;
  fs::remove(path_from_utf8(path_utf8_), ignored);
}

bool unfinished_movie::finish_as_output(std::int64_t frames_written) {
  const fs::path path = path_from_utf8(path_utf8_);
  if (!boxes_tile_the_file(path)) return false;
  // The index says how many frames the movie holds, the one check that the
  // frames went in, since the writer reports no error. It is read from the
  // file's own sample table rather than through a decoder, which would need
  // threads that a limit on them may refuse after the movie was written. A
  // movie without frames has no track to count.
  if (frames_written > 0 && movie_frame_count(path) != frames_written) return false;
  // The order that survives a power cut: the data on the disk, then the
  // name, then the folder that holds the name. Before the first step
  // succeeds the output's name is left as it was.
  if (sync_file(fd_) != 0) return false;
  // Windows refuses to rename a file that a descriptor without delete
  // sharing holds open, as ours is; once synced it has served its purpose.
  close_descriptor(fd_);
  fd_ = -1;
  const fs::path output = path_from_utf8(output_path_);
  if (replace_file(path, output)) return false;
  moved_ = true;
  // The movie stands at its name now, but until its folder is synced a power
  // cut may still take the name back: that is a failure too.
  return sync_folder(output.parent_path().empty() ? fs::path(".") : output.parent_path()) == 0;
}

}  // namespace stirreel
