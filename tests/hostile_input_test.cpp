// Every broken, odd or hostile input through the command line: the process
// never crashes or hangs, ends with status 0, answers in one of its two ways,
// prints no library message, and leaves nothing but its output behind.
#include <set>

#include <gtest/gtest.h>

#include "hostile_inputs.h"
#include "test_support.h"

namespace stirreel {
namespace {

using testing::fs::path;

std::set<path> entries_of(const path& folder) {
  std::set<path> entries;
  for (const auto& entry : testing::fs::directory_iterator(folder)) entries.insert(entry.path());
  return entries;
}

class HostileInput : public testing::temp_dir_test,
                     public ::testing::WithParamInterface<testing::hostile_case> {};

TEST_P(HostileInput, TheCommandLineAnswersSafely) {
  const testing::hostile_case& c = GetParam();
  {
    SCOPED_TRACE(c.name);
    const path folder = dir_;
    c.make(folder);
    const std::set<path> before = entries_of(folder);

    const testing::process_result result =
        testing::run_process(STIRREEL_EXECUTABLE, {c.argument}, folder);

    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "") << "no library message reaches the terminal";
    const std::vector<std::string> lines = testing::lines_of(result.out);
    ASSERT_GE(lines.size(), 2u);
    const bool generated = lines.back() == "Generated " + c.output;
    const bool refused = lines.back() == "Not support file";
    EXPECT_TRUE(generated || refused) << "last line: " << lines.back();
    if (c.expected == testing::outcome::generated) {
      EXPECT_TRUE(generated) << lines.back();
    }
    if (c.expected == testing::outcome::not_supported) {
      EXPECT_TRUE(refused) << lines.back();
    }

    std::set<path> added = entries_of(folder);
    for (const path& old : before) added.erase(old);
    if (generated) {
      const path output = (folder / c.output).lexically_normal();
      const bool replaced = before.count(output) != 0;
      EXPECT_EQ(added, replaced ? std::set<path>{} : std::set<path>{output});
      // The output was finished: it plays, with one frame per progress line.
      EXPECT_EQ(testing::read_all_frames(output).size(), lines.size() - 2);
      if (c.check_output && lines.size() > 2) c.check_output(output);
    } else {
      EXPECT_TRUE(added.empty()) << "left behind: " << added.begin()->string();
    }
  }
}

std::string test_name(const ::testing::TestParamInfo<testing::hostile_case>& info) {
  return testing::test_name_of(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, ::testing::ValuesIn(testing::hostile_cases()),
                         test_name);

}  // namespace
}  // namespace stirreel
