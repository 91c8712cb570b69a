#include "output_path.h"

namespace stirreel {
namespace {

bool is_separator(char c, path_rules rules) {
  return c == '/' || (rules == path_rules::windows && c == '\\');
}

// Length of a Windows drive prefix ("C:") at the start of the path, or 0.
std::size_t drive_prefix_length(std::string_view path, path_rules rules) {
  if (rules != path_rules::windows || path.size() < 2 || path[1] != ':') return 0;
  const char letter = path[0];
  const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  return is_letter ? 2 : 0;
}

}  // namespace

path_rules native_path_rules() {
#ifdef _WIN32
  return path_rules::windows;
#else
  return path_rules::posix;
#endif
}

std::string output_path_for(std::string_view input_path, path_rules rules) {
  const std::size_t drive_length = drive_prefix_length(input_path, rules);
  const std::string_view drive = input_path.substr(0, drive_length);
  const std::string_view rest = input_path.substr(drive_length);

  std::size_t name_start = rest.size();
  while (name_start > 0 && !is_separator(rest[name_start - 1], rules)) --name_start;
  const std::string_view name = rest.substr(name_start);

  // Trailing separators leave the directory part, unless only separators
  // remain: a file at the root keeps the root.
  std::size_t directory_end = name_start;
  while (directory_end > 0 && is_separator(rest[directory_end - 1], rules)) --directory_end;
  if (directory_end == 0) directory_end = name_start;
  std::string result(drive);
  result.append(rest.substr(0, directory_end));
  if (result.empty()) result.push_back('.');

  std::string_view base_name = name;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find_first_not_of('.') < dot) {
    base_name = name.substr(0, dot);
  }

  result += '/';
  result += base_name;
  result += output_suffix;
  return result;
}

}  // namespace stirreel
