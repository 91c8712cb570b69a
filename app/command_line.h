// The command-line runner: filters the one video named on the command line.
#pragma once

#include <string_view>

namespace stirreel::cli {

// Filters "./" + argument (the argument is always taken under the working
// directory, even when it looks absolute) and prints the outcome on standard
// output: "Generated " and the output path, or "Not support file" when the
// input has no readable first frame, the output cannot be written, or the
// video library fails during the run. Never throws.
void main(std::string_view argument);

}  // namespace stirreel::cli
