// Where the movie of an input goes: the output path's rules, per platform.
#pragma once

#include <string>
#include <string_view>

namespace stirreel {

// What the output's name ends in, after the input's base name.
inline constexpr std::string_view output_suffix = "_move.mov";

enum class path_rules {
  posix,    // '/' separates components
  windows,  // '/' and '\' both separate, and a drive prefix such as "C:" stays with the directory
};

// The rules of the platform this was built for.
path_rules native_path_rules();

// The output path for an input path: the input's directory part ("." when it
// has none, the root kept when the file stands at the root), "/", the input's
// base name without its extension, and "_move.mov". An extension counts only
// when a character other than a dot stands before its dot, so ".mp4" keeps its
// whole name. Pure text work: nothing on disk is consulted.
std::string output_path_for(std::string_view input_path, path_rules rules = native_path_rules());

}  // namespace stirreel
