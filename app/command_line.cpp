#include "command_line.h"

#include <exception>
#include <iostream>
#include <string>

#include "motion_filter.h"

namespace stirreel::cli {

void main(std::string_view argument) {
  const std::string input_path = "./" + std::string(argument);
  try {
    const std::string result = convert_movie(input_path);
    if (result == failure_marker) {
      std::cout << "Not support file" << std::endl;
    } else {
      std::cout << "Generated " << result << std::endl;
    }
  } catch (...) {
    // Whatever the video library raised, the user's answer is the same one line.
    std::cout << "Not support file" << std::endl;
  }
}

}  // namespace stirreel::cli
