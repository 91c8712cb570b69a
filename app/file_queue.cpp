#include "file_queue.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <utility>

#include <QString>

#include "movie_file.h"
#include "output_path.h"
#include "usable_cpus.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace stirreel {
namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// With "/" between components on every platform, as Qt's dialog and drops
// give paths and as the output path is joined: a folder's files and a chosen
// file read alike, also on Windows.
std::string utf8_of(const fs::path& path) {
  const auto text = path.generic_u8string();
  return {text.begin(), text.end()};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with_folded(std::string_view name, std::string_view lower_suffix) {
  if (name.size() < lower_suffix.size()) return false;
  const std::string_view end = name.substr(name.size() - lower_suffix.size());
  return std::equal(end.begin(), end.end(), lower_suffix.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

// The same file however it was named: absolute, without "." and "..".
std::string comparable_path(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path_from_utf8(path), error);
  if (error) absolute = path_from_utf8(path);
  return utf8_of(absolute.lexically_normal());
}

// What leaves out a second file: its identity where the disk tells one,
// its path made comparable where it does not (gone, or closed to us).
std::string dedup_key(const found_input& input) {
  const std::string identity = input.identity.empty() ? file_identity(input.path) : input.identity;
  return identity.empty() ? "path " + comparable_path(input.path) : "file " + identity;
}

std::string file_name_of(const std::string& path) {
  const std::string name = utf8_of(path_from_utf8(path).filename());
  return name.empty() ? path : name;
}

#ifdef _WIN32
// libstdc++'s is_symlink is always false on Windows (its lstat is stat), so
// a junction or a link to a folder would pass for the folder itself, and a
// loop of them be followed until the path grows too long: the reparse tag
// tells. Other reparse points (OneDrive's files on demand, deduplicated
// files) are ordinary folders and files to us.
bool is_link(const fs::directory_entry& entry) {
  WIN32_FIND_DATAW data;
  const HANDLE found = ::FindFirstFileW(entry.path().c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  ::FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT ||
          data.dwReserved0 == IO_REPARSE_TAG_SYMLINK);
}
#else
bool is_link(const fs::directory_entry& entry) {
  std::error_code error;
  return entry.is_symlink(error);
}
#endif

struct folder_entry {
  std::string name;  // UTF-8
  fs::path path;
  bool is_folder;
};

// Lists `folder` into `found`, depth first in name order; `shown` is the
// folder's name as its rows show it, and `ancestors` the identities of the
// folders being listed around it, itself last. A folder among them, reached
// again through a link that does not show as one (a link of the Unix side
// under Wine looks like the folder itself), counts as a file, as a link does.
void list_folder(const fs::path& folder, const std::string& shown, std::vector<found_input>& found,
                 const std::stop_token& stop, std::vector<std::string>& ancestors) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  std::vector<folder_entry> entries;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (stop.stop_requested()) return;
    const std::string name = utf8_of(it->path().filename());
    if (name.empty() || name.front() == '.') continue;
    std::error_code kind_error;
    // A link to a folder counts as a file here, so a loop of links ends;
    // its turn finds it is no video.
    const bool is_folder = it->is_directory(kind_error) && !is_link(*it);
    entries.push_back({name, it->path(), is_folder});
  }
  if (error) {
    // Listed in part or not at all: what was seen still joins, and the
    // folder has its row.
    found.push_back({utf8_of(folder), true, shown, {}});
  }
  std::sort(entries.begin(), entries.end(), [](const folder_entry& a, const folder_entry& b) {
    return name_order(a.name, b.name);
  });
  for (const folder_entry& entry : entries) {
    if (stop.stop_requested()) return;
    const std::string entry_shown = shown + '/' + entry.name;
    const std::string identity = entry.is_folder ? file_identity(utf8_of(entry.path)) : "";
    const bool loop = !identity.empty() &&
                      std::find(ancestors.begin(), ancestors.end(), identity) != ancestors.end();
    if (entry.is_folder && !loop) {
      ancestors.push_back(identity);
      list_folder(entry.path, entry_shown, found, stop, ancestors);
      ancestors.pop_back();
    } else if (!left_out_of_listings(entry.name)) {
      const std::string path = utf8_of(entry.path);
      found.push_back({path, false, entry_shown, file_identity(path)});
    }
  }
}

std::string counted(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A file whose first frame could not be read: gone, closed to us, or no video.
file_result why_no_first_frame(const std::string& path) {
  const fs::path file = path_from_utf8(path);
  std::error_code error;
  if (!fs::exists(file, error)) return file_result::not_found;  // a dangling link too
  // Only a regular file is opened here: opening a FIFO would wait for a writer.
  if (fs::is_regular_file(file, error) && !std::ifstream(file, std::ios::binary).is_open()) {
    return file_result::unreadable;
  }
  return file_result::not_a_video;
}

}  // namespace

std::string movie_name_key(const std::string& movie) {
  const fs::path path = path_from_utf8(movie);
  std::error_code error;
  fs::path folder = fs::weakly_canonical(
      fs::absolute(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error), error);
  if (error) folder = path_from_utf8(comparable_path(utf8_of(path.parent_path())));
  // Folded as a whole: the folder's spelling may differ by case as the
  // name's may, and inode numbers are no help there (FAT's and exFAT's
  // drivers make them up afresh once an inode leaves the cache).
  const std::string bytes = utf8_of(folder / path.filename());
  const QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  if (text.toUtf8().toStdString() != bytes) {
    std::string folded = bytes;
    for (char& c : folded) c = ascii_lower(c);
    return folded;
  }
  // Decomposed before and after the folding, which may compose.
  return text.normalized(QString::NormalizationForm_D)
      .toCaseFolded()
      .normalized(QString::NormalizationForm_D)
      .toUtf8()
      .toStdString();
}

bool left_out_of_listings(std::string_view name) {
  for (const std::string_view suffix :
       {std::string_view("_move.mov"), std::string_view(".lrf"), std::string_view(".lrv"),
        std::string_view(".thm"), std::string_view(".srt")}) {
    if (ends_with_folded(name, suffix)) return true;
  }
  return false;
}

std::vector<std::pair<std::uint64_t, std::vector<found_input>>> listing_order::arrive(
    std::uint64_t number, std::vector<found_input> found) {
  std::vector<std::pair<std::uint64_t, std::vector<found_input>>> due;
  if (number < next_due_ || number >= next_asked_) return due;
  early_.emplace(number, std::move(found));
  while (!early_.empty() && early_.begin()->first == next_due_) {
    due.emplace_back(next_due_, std::move(early_.begin()->second));
    early_.erase(early_.begin());
    ++next_due_;
  }
  return due;
}

bool name_order(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      // Compare the runs by value: without their leading zeros, the longer
      // run is the greater number, and runs of one length compare as text.
      std::size_t run_a = i;
      std::size_t run_b = j;
      while (run_a < a.size() && a[run_a] == '0') ++run_a;
      while (run_b < b.size() && b[run_b] == '0') ++run_b;
      std::size_t end_a = run_a;
      std::size_t end_b = run_b;
      while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
      while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
      const std::string_view digits_a = a.substr(run_a, end_a - run_a);
      const std::string_view digits_b = b.substr(run_b, end_b - run_b);
      if (digits_a.size() != digits_b.size()) return digits_a.size() < digits_b.size();
      if (digits_a != digits_b) return digits_a < digits_b;
      i = end_a;
      j = end_b;
      continue;
    }
    if (a[i] != b[j]) {
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    }
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return j < b.size() && i >= a.size();
  return a < b;  // equal by value: the bytes decide, so the order is total
}

std::vector<found_input> list_inputs(const std::vector<std::string>& paths, std::stop_token stop) {
  std::vector<found_input> found;
  for (const std::string& path : paths) {
    if (stop.stop_requested()) break;
    const fs::path input = path_from_utf8(path);
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (fs::is_directory(status)) {
      // Rows name the folder's files below the folder itself.
      fs::path folder = input.lexically_normal();
      if (folder.filename().empty() && folder.has_parent_path()) folder = folder.parent_path();
      std::string shown = utf8_of(folder.filename());
      if (shown.empty() || shown == "." || shown == "..") {
        std::error_code absolute_error;
        shown = utf8_of(fs::absolute(input, absolute_error).lexically_normal());
        while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
      }
      std::vector<std::string> ancestors{file_identity(path)};
      list_folder(input, shown, found, stop, ancestors);
    } else {
      found.push_back({path, false, file_name_of(path), file_identity(path)});
    }
  }
  return found;
}

std::string result_text(const queued_file& file) {
  switch (file.result) {
    case file_result::waiting:
      return "waiting";
    case file_result::running:
      return "converting";
    case file_result::kept_frames: {
      std::string text =
          counted(static_cast<std::size_t>(file.frames_kept), "frame kept", "frames kept");
      return file.stopped ? text + ", stopped" : text;
    }
    case file_result::no_motion:
      return file.stopped ? "no motion, stopped" : "no motion";
    case file_result::not_a_video:
      return "not a video";
    case file_result::unreadable:
      return "unreadable";
    case file_result::not_found:
      return "not found";
    case file_result::not_written:
      return "could not write its movie";
    case file_result::failed:
      return file.movie.empty()
                 ? "could not convert"
                 : "could not convert, " + counted(static_cast<std::size_t>(file.frames_kept),
                                                   "frame kept", "frames kept");
    case file_result::same_movie:
      return "skipped: same movie name as " + file.movie_of;
    case file_result::not_done:
      return "not done";
  }
  return {};
}

queued_file convert_queued(const std::string& path, const movie_converter& convert,
                           convert_options options, std::string* failure_line) {
  queued_file outcome;
  outcome.path = path;
  run_report report;
  options.report = &report;
  const auto fail_with = [&outcome, failure_line](const std::string& line) {
    outcome.result = file_result::failed;
    if (failure_line != nullptr) {
      *failure_line = line;
    } else {
      // One write: files converted side by side do not cut into each other's lines.
      std::cerr << line << std::flush;
    }
  };
  try {
    outcome.converter_result = convert(path, options);
  } catch (const std::exception& failure) {
    fail_with("stirreel: conversion of " + path + " failed: " + failure.what() + "\n");
  } catch (...) {
    fail_with("stirreel: conversion of " + path + " failed\n");
  }
  outcome.stopped = report.stopped;
  if (outcome.result == file_result::failed) {
    // What it kept until then is in place: its row opens it, and no later
    // file of the run takes its name.
    if (report.movie_finished) {
      outcome.movie = output_path_for(path);
      outcome.frames_kept = report.frames_kept;
    }
    return outcome;
  }
  if (outcome.converter_result == failure_marker) {
    outcome.result = report.first_frame_read ? file_result::not_written : why_no_first_frame(path);
    return outcome;
  }
  outcome.movie = outcome.converter_result;
  outcome.frames_kept = report.frames_kept;
  outcome.result = report.frames_kept > 0 ? file_result::kept_frames : file_result::no_motion;
  return outcome;
}

std::string file_identity(const std::string& path) {
#ifdef _WIN32
  // Opening with no access right reads a file's metadata even where its
  // contents are closed to us; backup semantics opens folders too.
  const HANDLE file = ::CreateFileW(path_from_utf8(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = ::GetFileInformationByHandle(file, &information) != 0;
  ::CloseHandle(file);
  if (!known) return {};
  return std::to_string(information.dwVolumeSerialNumber) + ':' +
         std::to_string((std::uint64_t{information.nFileIndexHigh} << 32) |
                        information.nFileIndexLow);
#else
  struct stat status;
  if (::stat(path_from_utf8(path).c_str(), &status) != 0) return {};
  return std::to_string(static_cast<std::uint64_t>(status.st_dev)) + ':' +
         std::to_string(static_cast<std::uint64_t>(status.st_ino));
#endif
}

void file_queue::set_result(std::size_t index, file_result result) {
  queued_file& file = files_[index];
  --counts_[static_cast<std::size_t>(file.result)];
  ++counts_[static_cast<std::size_t>(result)];
  file.result = result;
  if (!is_changed_[index]) {
    is_changed_[index] = true;
    changed_.push_back(index);
  }
}

void file_queue::start_afresh() {
  files_.clear();
  queued_identities_.clear();
  counts_ = {};
  first_waiting_ = 0;
  cpus_in_use_ = 0;
  claimed_movie_names_.clear();
  written_movies_.clear();
  changed_.clear();
  is_changed_.clear();
  movie_keys_.clear();
}

std::size_t file_queue::add(const std::vector<found_input>& batch, bool as_not_done) {
  const bool lone_file =
      files_.empty() && batch.size() == 1 && !batch.front().unreadable_folder && !as_not_done;
  std::size_t joined = 0;
  for (const found_input& input : batch) {
    if (!lone_file && !input.unreadable_folder && left_out_of_listings(input.path)) continue;
    if (!queued_identities_.insert(dedup_key(input)).second) continue;
    queued_file file;
    file.path = input.path;
    file.shown = input.shown.empty() ? file_name_of(input.path) : input.shown;
    file.result = input.unreadable_folder ? file_result::unreadable
                  : as_not_done           ? file_result::not_done
                                          : file_result::waiting;
    ++counts_[static_cast<std::size_t>(file.result)];
    files_.push_back(std::move(file));
    is_changed_.push_back(false);
    movie_keys_.emplace_back();
    ++joined;
  }
  return joined;
}

std::optional<started_file> file_queue::start_next(unsigned cpus) {
  cpus = std::max(cpus, 1U);
  while (first_waiting_ < files_.size() && files_[first_waiting_].result != file_result::waiting) {
    ++first_waiting_;
  }
  for (std::size_t i = first_waiting_; i < files_.size(); ++i) {
    if (files_[i].result != file_result::waiting) continue;
    const std::string& name_key = movie_key_of(i);
    if (claimed_movie_names_.count(name_key) > 0) continue;  // its turn comes when that one is done
    if (const auto written = written_movies_.find(name_key); written != written_movies_.end()) {
      files_[i].movie_of = files_[written->second].shown;
      set_result(i, file_result::same_movie);
      continue;
    }
    std::error_code error;
    const std::uintmax_t bytes = fs::file_size(path_from_utf8(files_[i].path), error);
    const unsigned wanted =
        !error && runs_alone(bytes)
            ? cpus
            : share_cpus(cpus, count(file_result::waiting) + count(file_result::running))
                  .cpus_per_file;
    const bool others_run = count(file_result::running) > 0;
    if (others_run && cpus_in_use_ + wanted > cpus) return std::nullopt;
    cpus_in_use_ += wanted;
    files_[i].cpus = wanted;
    claimed_movie_names_.emplace(name_key, i);
    set_result(i, file_result::running);
    return started_file{i, wanted};
  }
  return std::nullopt;
}

void file_queue::finish(std::size_t index, queued_file outcome) {
  queued_file& file = files_.at(index);
  if (file.result == file_result::running) {
    cpus_in_use_ -= std::min(cpus_in_use_, file.cpus);
    for (auto claim = claimed_movie_names_.begin(); claim != claimed_movie_names_.end(); ++claim) {
      if (claim->second == index) {
        claimed_movie_names_.erase(claim);
        break;
      }
    }
  }
  const file_result result = outcome.result;
  outcome.path = file.path;
  outcome.shown = file.shown;
  outcome.result = file.result;  // set_result moves the counts
  outcome.cpus = 0;
  file = std::move(outcome);
  set_result(index, result);
  if (!file.movie.empty()) written_movies_[movie_name_key(file.movie)] = index;
}

const std::string& file_queue::movie_key_of(std::size_t index) {
  std::string& key = movie_keys_[index];
  if (key.empty()) key = movie_name_key(output_path_for(files_[index].path));
  return key;
}

void file_queue::stop() {
  for (std::size_t i = first_waiting_; i < files_.size(); ++i) {
    if (files_[i].result == file_result::waiting) set_result(i, file_result::not_done);
  }
}

std::vector<std::size_t> file_queue::take_changed() {
  std::vector<std::size_t> changed;
  changed.swap(changed_);
  for (const std::size_t index : changed) is_changed_[index] = false;
  return changed;
}

std::string file_queue::summary() const {
  struct kind {
    file_result result;
    const char* one;
    const char* many;
  };
  static constexpr kind kinds[] = {
      {file_result::kept_frames, "with motion", "with motion"},
      {file_result::no_motion, "without", "without"},
      {file_result::not_a_video, "not a video", "not videos"},
      {file_result::unreadable, "unreadable", "unreadable"},
      {file_result::not_found, "not found", "not found"},
      {file_result::not_written, "not written", "not written"},
      {file_result::failed, "failed", "failed"},
      {file_result::same_movie, "skipped", "skipped"},
      {file_result::not_done, "not done", "not done"},
      {file_result::running, "converting", "converting"},
      {file_result::waiting, "waiting", "waiting"},
  };
  static_assert(std::size(kinds) == file_result_count, "every result has its words");
  std::string text = counted(files_.size(), "file", "files");
  const char* separator = ": ";
  for (const kind& k : kinds) {
    const std::size_t n = count(k.result);
    if (n == 0) continue;
    text += separator + counted(n, k.one, k.many);
    separator = ", ";
  }
  return text;
}

}  // namespace stirreel
