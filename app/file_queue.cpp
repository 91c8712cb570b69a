#include "file_queue.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <utility>

#include "movie_file.h"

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

bool ends_with_output_suffix(std::string_view path) {
  return path.size() >= output_suffix.size() &&
         path.substr(path.size() - output_suffix.size()) == output_suffix;
}

// The same file however it was named: absolute, without "." and "..".
std::string comparable_path(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path_from_utf8(path), error);
  if (error) absolute = path_from_utf8(path);
  return utf8_of(absolute.lexically_normal());
}

struct folder_entry {
  std::string name;  // UTF-8
  fs::path path;
  bool is_folder;
};

// Lists `folder` into `found`, depth first in name order.
void list_folder(const fs::path& folder, std::vector<found_input>& found,
                 const std::stop_token& stop) {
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
    const bool is_folder = it->is_directory(kind_error) && !it->is_symlink(kind_error);
    entries.push_back({name, it->path(), is_folder});
  }
  if (error) {
    // Listed in part or not at all: what was seen still joins, and the
    // folder has its row.
    found.push_back({utf8_of(folder), true});
  }
  std::sort(entries.begin(), entries.end(), [](const folder_entry& a, const folder_entry& b) {
    return name_order(a.name, b.name);
  });
  for (const folder_entry& entry : entries) {
    if (stop.stop_requested()) return;
    if (entry.is_folder) {
      list_folder(entry.path, found, stop);
    } else if (!ends_with_output_suffix(entry.name)) {
      found.push_back({utf8_of(entry.path), false});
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
      list_folder(input, found, stop);
    } else {
      found.push_back({path, false});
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
      return "could not convert";
    case file_result::not_done:
      return "not done";
  }
  return {};
}

queued_file convert_queued(const std::string& path, const movie_converter& convert,
                           convert_options options) {
  queued_file outcome;
  outcome.path = path;
  run_report report;
  options.report = &report;
  try {
    outcome.converter_result = convert(path, options);
  } catch (const std::exception& failure) {
    std::cerr << "stirreel: conversion of " << path << " failed: " << failure.what() << std::endl;
    outcome.result = file_result::failed;
  } catch (...) {
    std::cerr << "stirreel: conversion of " << path << " failed" << std::endl;
    outcome.result = file_result::failed;
  }
  outcome.stopped = report.stopped;
  if (outcome.result == file_result::failed) return outcome;
  if (outcome.converter_result == failure_marker) {
    outcome.result = report.first_frame_read ? file_result::not_written : why_no_first_frame(path);
    return outcome;
  }
  outcome.movie = outcome.converter_result;
  outcome.frames_kept = report.frames_kept;
  outcome.result = report.frames_kept > 0 ? file_result::kept_frames : file_result::no_motion;
  return outcome;
}

std::size_t file_queue::add(const std::vector<found_input>& batch) {
  const bool was_idle = !busy();
  if (was_idle) {
    files_.clear();
    queued_paths_.clear();
  }
  const bool lone_file = was_idle && batch.size() == 1 && !batch.front().unreadable_folder;
  std::size_t joined = 0;
  for (const found_input& input : batch) {
    if (!lone_file && !input.unreadable_folder && ends_with_output_suffix(input.path)) continue;
    if (!queued_paths_.insert(comparable_path(input.path)).second) continue;
    queued_file file;
    file.path = input.path;
    if (input.unreadable_folder) file.result = file_result::unreadable;
    files_.push_back(std::move(file));
    ++joined;
  }
  return joined;
}

std::optional<std::size_t> file_queue::start_next() {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].result == file_result::waiting) {
      files_[i].result = file_result::running;
      return i;
    }
  }
  return std::nullopt;
}

void file_queue::finish(std::size_t index, queued_file outcome) {
  outcome.path = files_.at(index).path;
  files_.at(index) = std::move(outcome);
}

void file_queue::stop() {
  for (queued_file& file : files_) {
    if (file.result == file_result::waiting) file.result = file_result::not_done;
  }
}

bool file_queue::busy() const {
  return std::any_of(files_.begin(), files_.end(), [](const queued_file& file) {
    return file.result == file_result::waiting || file.result == file_result::running;
  });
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
      {file_result::not_done, "not done", "not done"},
      {file_result::running, "converting", "converting"},
      {file_result::waiting, "waiting", "waiting"},
  };
  std::string text = counted(files_.size(), "file", "files");
  const char* separator = ": ";
  for (const kind& k : kinds) {
    const auto count = static_cast<std::size_t>(
        std::count_if(files_.begin(), files_.end(),
                      [&k](const queued_file& file) { return file.result == k.result; }));
    if (count == 0) continue;
    text += separator + counted(count, k.one, k.many);
    separator = ", ";
  }
  return text;
}

}  // namespace stirreel
