// Where a fuzz target writes each input as a file and the filter writes its
// movie: a folder of its own for this process (several run side by side with
// -jobs), in memory unless STIRREEL_FUZZ_DIR names another.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace stirreel::fuzzing {

// `target-PID` below the base folder, made on the first call and the same
// for every later one; `target` tells the targets' folders apart.
inline const std::filesystem::path& work_folder(const char* target) {
  static const std::filesystem::path folder = [target] {
    const char* configured = std::getenv("STIRREEL_FUZZ_DIR");
    const std::filesystem::path base = configured != nullptr ? configured : "/dev/shm";
    std::filesystem::path folder_path =
        base / (std::string(target) + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_path);
    return folder_path;
  }();
  return folder;
}

}  // namespace stirreel::fuzzing
