/*
 * Checks how many CPUs the process may use and how that number is split into threads and files.
 * The cases are tables, each row pairing inputs with the exact result expected. The quota rows are
 * written out as a small cgroup tree under a temporary directory, so they depend on no real cgroup
 * of the machine. Only the affinity test, built on Linux alone, asks the running system.
 */
#include "usable_cpus.h"

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "test_support.h"

namespace stirreel {
namespace {

using testing::fs::path;

struct quota_case {
  const char* name;
  // The text itself, not a path to it: it goes straight to cpus_of_cgroup_quota().
  const char* proc_self_cgroup;
  std::vector<std::pair<const char*, const char*>> files;  // under the cgroup mount
  // Expected count, a fraction rounded up; 0 means that no quota applies.
  unsigned cpus;
};

class CgroupQuota : public testing::temp_dir_test {
 protected:
  void write(const path& file, const std::string& text) {
    testing::fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
};

TEST_F(CgroupQuota, IsTheLowestOfTheGroupAndEveryGroupAbove) {
  // A count is quota over period, the lowest along the path: in the Slurm row the own group says
  // max, job_7 gives 400000 / 100000 = 4 and slurm gives 8, so 4 holds. The v1 row's 250000 /
  // 100000 = 2.5 becomes 3.
  const quota_case cases[] = {
      {"v2 without a quota",
       "0::/user.slice/session-1.scope\n",
       {{"user.slice/session-1.scope/cpu.max", "max 100000\n"},
        {"user.slice/cpu.max", "max 100000\n"}},
       0},
      {"v2 quota on the process's own group",
       "0::/system.slice/job.service\n",
       {{"system.slice/job.service/cpu.max", "200000 100000\n"}},
       2},
      {"v2 quota of one and a half CPUs, rounded up",
       "0::/job\n",
       {{"job/cpu.max", "150000 100000\n"}},
       2},
      {"v2 quota below one CPU still counts one",
       "0::/job\n",
       {{"job/cpu.max", "5000 100000\n"}},
       1},
      {"v2 quota on a group above (a Slurm job's step)",
       "0::/slurm/job_7/step_0/task_0\n",
       {{"slurm/job_7/step_0/task_0/cpu.max", "max 100000\n"},
        {"slurm/job_7/cpu.max", "400000 100000\n"},
        {"slurm/cpu.max", "800000 100000\n"}},
       4},
      {"v2 inside a container's namespace: its mount is its group",
       "0::/\n",
       {{"cpu.max", "300000 100000\n"}},
       3},
      {"v2 group outside the namespace counts the mount's alone",
       "0::/../../other\n",
       {{"cpu.max", "100000 100000\n"}},
       1},
      {"v2 file that cannot be parsed sets none", "0::/job\n", {{"job/cpu.max", "lots\n"}}, 0},
      {"v1 cpu controller with a quota",
       "5:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 quota of -1 sets none",
       "5:cpu,cpuacct:/\n",
       {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       0},
      {"no group files at all", "0::/user.slice\n", {}, 0},
      {"nothing to read", "", {}, 0},
  };
  for (const quota_case& c : cases) {
    // A root for each case keeps one case's files out of another's tree.
    const path root = dir_ / testing::test_name_of(c.name);
    // Made even for a case without files, which then meets an empty mount rather than a missing
    // one.
    testing::fs::create_directories(root);
    for (const auto& [file, text] : c.files) write(root / file, text);
    EXPECT_EQ(cpus_of_cgroup_quota(c.proc_self_cgroup, root), c.cpus) << c.name;
  }
}

TEST(DecoderThreads, OneACpuUpToSixteen) {
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 2}, {15, 15}, {16, 16}, {64, 16}};
  for (const auto& [cpus, threads] : cases) {
    EXPECT_EQ(decoder_threads(cpus), threads) << cpus << " CPUs";
  }
}

TEST(FrameThreads, AllUpToTwoThenAThirdFromTwoToSixteen) {
  // A third is rounded up and never falls below two once there are two CPUs: 4 gives 2, 8 gives 3,
  // 16 gives 6.
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1},  {2, 2},  {3, 2},   {4, 2},
                                            {8, 3}, {15, 5}, {16, 6}, {48, 16}, {64, 16}};
  for (const auto& [cpus, threads] : cases) {
    EXPECT_EQ(frame_threads(cpus), threads) << cpus << " CPUs";
  }
}

#if defined(__linux__)
// What `taskset -c 0` or Slurm's task affinity leaves the process: the count
// follows the mask, not the machine.
TEST(ShareCpus, AFileForEveryThreeCpusAtMostSix) {
  struct share_case {
    unsigned cpus;
    std::size_t files_left;
    unsigned files_at_once, cpus_per_file;
  };
  // Files at once are a third of the CPUs rounded down, from 1 to 6 and no more than the files
  // left; each then gets an equal whole share. 16 CPUs give 5 files of 3, with one CPU left over;
  // 15 CPUs with 2 files left give 7 each.
  const share_case cases[] = {
      {1, 30, 1, 1},  {2, 30, 1, 2},  {5, 30, 1, 5},  {6, 30, 2, 3}, {8, 30, 2, 4},  {15, 30, 5, 3},
      {16, 30, 5, 3}, {32, 30, 6, 5}, {15, 1, 1, 15}, {15, 2, 2, 7}, {15, 0, 1, 15}, {0, 30, 1, 1},
  };
  for (const share_case& c : cases) {
    const cpu_share share = share_cpus(c.cpus, c.files_left);
    EXPECT_EQ(share.files_at_once, c.files_at_once)
        << c.cpus << " CPUs, " << c.files_left << " files";
    EXPECT_EQ(share.cpus_per_file, c.cpus_per_file)
        << c.cpus << " CPUs, " << c.files_left << " files";
  }
}

TEST(UsableCpus, FollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&all));
  EXPECT_GE(usable_cpus(), 1U);
  EXPECT_LE(usable_cpus(), allowed);

  // CPU 0 may itself be outside the mask, so the first allowed one is taken.
  std::size_t first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // The mask is this thread's; a thread of its own leaves the others' alone.
  unsigned counted = 0;
  // Joined at once, so `counted` is written before it is read; it stays 0, failing the test, if
  // the mask could not be set.
  std::thread([&] {
    if (sched_setaffinity(0, sizeof one, &one) == 0) counted = usable_cpus();
  }).join();
  EXPECT_EQ(counted, 1U);
}
#endif

}  // namespace
}  // namespace stirreel
