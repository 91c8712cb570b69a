/*
 * Checks the name an output file gets from its input's path, as exact strings. The path rules are
 * passed in as an argument, so the Windows rows are compared on whatever system runs the tests. A
 * second test takes inputs that might come out unchanged or as the failure marker and requires
 * that they do neither.
 */
#include "output_path.h"

#include <string>

#include <gtest/gtest.h>

#include "motion_filter.h"

namespace stirreel {
namespace {

struct path_case {
  path_rules rules;
  const char* input;
  const char* expected;
};

TEST(OutputPathFor, FollowsTheRulesOfEachPlatform) {
  // Only the last extension is replaced, so clip.tar.mp4 keeps .tar, and dots that only lead a
  // name start no extension: ..mp4 keeps its whole name. A bare name gains "./". Separators before
  // the name shrink to one slash, unless the folder is nothing but separators: then they stay and
  // a slash is added, so /clip.mp4 gives //clip_move.mov. Under the Windows rules a backslash also
  // separates and a letter with a colon is a folder, while 1: stays part of the name.
  const path_case cases[] = {
      {path_rules::posix, "/data/clip.mp4", "/data/clip_move.mov"},
      {path_rules::posix, "./clip.tar.mp4", "./clip.tar_move.mov"},
      {path_rules::posix, "./.mp4", "./.mp4_move.mov"},
      {path_rules::posix, "./..mp4", "./..mp4_move.mov"},
      {path_rules::posix, "./a..mp4", "./a._move.mov"},
      {path_rules::posix, "./clip", "./clip_move.mov"},
      {path_rules::posix, "clip.mp4", "./clip_move.mov"},
      {path_rules::posix, "clip.tar.mp4", "./clip.tar_move.mov"},
      {path_rules::posix, "/clip.mp4", "//clip_move.mov"},
      {path_rules::posix, "//clip.mp4", "///clip_move.mov"},
      {path_rules::posix, "./a_move.mov", "./a_move_move.mov"},
      {path_rules::posix, "a//b///clip.mp4", "a//b/clip_move.mov"},
      {path_rules::posix, ".//videos/a.mp4", ".//videos/a_move.mov"},
      {path_rules::posix, "./dir.d/clip", "./dir.d/clip_move.mov"},
      {path_rules::posix, "C:\\clip.mp4", "./C:\\clip_move.mov"},
      {path_rules::posix, "sub\\clip.mp4", "./sub\\clip_move.mov"},
      {path_rules::windows, "C:\\clip.mp4", "C:\\/clip_move.mov"},
      {path_rules::windows, "C:clip.mp4", "C:/clip_move.mov"},
      {path_rules::windows, "c:/videos/clip.mp4", "c:/videos/clip_move.mov"},
      {path_rules::windows, "C:\\videos\\\\clip.mp4", "C:\\videos/clip_move.mov"},
      {path_rules::windows, "\\\\server\\share\\clip.mp4", "\\\\server\\share/clip_move.mov"},
      {path_rules::windows, "sub\\clip.mp4", "sub/clip_move.mov"},
      {path_rules::windows, "sub/clip.mp4", "sub/clip_move.mov"},
      {path_rules::windows, "clip.mp4", "./clip_move.mov"},
      {path_rules::windows, "\\clip.mp4", "\\/clip_move.mov"},
      {path_rules::windows, ".\\.mp4", "./.mp4_move.mov"},
      {path_rules::windows, "1:clip.mp4", "./1:clip_move.mov"},
  };
  for (const path_case& c : cases) {
    const char* rules = c.rules == path_rules::posix ? "posix" : "windows";
    EXPECT_EQ(output_path_for(c.input, c.rules), c.expected)
        << rules << " rules, input " << c.input;
  }
}

TEST(OutputPathFor, NeverEqualsTheFailureMarkerOrTheInput) {
  // x_move.mov already looks like an output, yet it gains the ending again and becomes
  // ./x_move_move.mov.
  for (const char* input : {"ERROR", "./ERROR", "x_move.mov", "./x_move"}) {
    const std::string output = output_path_for(input, path_rules::posix);
    EXPECT_NE(output, failure_marker) << input;
    EXPECT_NE(output, input) << input;
  }
}

}  // namespace
}  // namespace stirreel
