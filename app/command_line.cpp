/*
 * Runs one conversion without a window: the wait_key callback carries the stop scope's flag into
 * convert_movie, and the returned path or failure marker becomes one printed line.
 */
#include "command_line.h"

#include <exception>
#include <iostream>
#include <string>

#include "motion_filter.h"
#include "platform.h"

namespace stirreel::cli {

void main(std::string_view argument) {
  const std::string input_path = "./" + std::string(argument);
  std::string result;
  try {
    const stop_request_scope stop;
    convert_options options;
    // -1 means no key, so the run goes on until a signal sets the flag.
    options.wait_key = [&stop](int, const run_progress&) {
      return stop.stop_requested() ? stop_key : -1;
    };
    result = convert_movie(input_path, options);
  } catch (...) {
    // Whatever the video library raised, the user's answer is the same one line.
    result = std::string(failure_marker);
  }
  if (result == failure_marker) {
    std::cout << "Not support file" << std::endl;
  } else {
    std::cout << "Generated " << result << std::endl;
  }
}

}  // namespace stirreel::cli
