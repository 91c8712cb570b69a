// How many CPUs this process may keep busy, which is what its thread counts
// follow: a Slurm task with --cpus-per-task=2, a run under `taskset -c 0-1`
// or a container limited to two CPUs gets the threads of a two-CPU machine,
// not of the machine around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace stirreel {

// The CPUs of this thread's affinity mask (taskset, Slurm's task affinity, a
// cpuset), lowered to the CPU quota of its control group or of any group
// above it (cgroup v2's cpu.max, v1's cpu.cfs_quota_us: a container's
// --cpus, systemd's CPUQuota=), rounded up. Where the system tells neither,
// the machine's hardware threads. Read afresh at every call; at least 1;
// never throws.
unsigned usable_cpus();

// The quota part of usable_cpus, from the text of /proc/self/cgroup and the
// folder its cgroup hierarchies are mounted under (/sys/fs/cgroup): the
// lowest quota, in whole CPUs rounded up, of the process's group and of every
// group above it, in the unified (v2) hierarchy and in v1's cpu controller.
// 0 when no group sets one, or none can be read. Never throws.
unsigned cpus_of_cgroup_quota(std::string_view proc_self_cgroup,
                              const std::filesystem::path& cgroup_root);

// How many threads the capture's decoder gets for `cpus` usable CPUs: one a
// CPU, at most 16 (FFmpeg warns above that, and OpenCV caps its own choice
// there too).
int decoder_threads(unsigned cpus);

// How many threads convert each decoded picture to BGR (swscale's slices)
// and, from 3 CPUs on, sum its score (motion_score's bands; up to 2 CPUs the
// score stays on the reading thread), the reading thread among them, for
// `cpus` usable CPUs: a third of them, at least 2 and at most 16; all of them
// up to 2. The decoder's frame threads keep every CPU busy meanwhile, and
// converting and scoring a frame takes about a third of the CPU time that
// decoding it does: with a slice a CPU, the slices waited for CPUs and each
// frame's hand-over to and from so many threads cost more CPU time than it
// saved. Quiet 1080p on 15 CPUs took 0.87 s and 5.8 CPU seconds with 5,
// against 1.05 s and 7.4 with 15; on 8 CPUs 0.91 s and 4.5 with 3, against
// 1.19 s and 5.4 with 8 (30 s clips).
int frame_threads(unsigned cpus);

// How files converted side by side share the CPUs: how many run at once and
// how many CPUs each may keep busy (convert_options::cpus).
struct cpu_share {
  unsigned files_at_once;
  unsigned cpus_per_file;
};

// The share for `cpus` usable CPUs and `files_left` files still to convert
// (running or waiting): a file for every three CPUs, at most
// most_files_at_once and at most files_left, each with an equal part of the
// CPUs, so that their threads together stay within them. Up to five CPUs one
// file runs at a time with all of them, as a lone file does.
//
// Why three: a file is converted on a pipeline of its own (the decoder's
// frame threads, the conversion, the score, the encoder), and each file pays
// a start and a tail in which few of its threads have work. Short clips one
// after another leave most CPUs idle in those; three CPUs a file keep its
// pipeline fed while several files fill each other's gaps. Thirty 10 s 1080p
// camera clips took 11.5 s one after another on 15 CPUs and 4.1 s five at a
// time (docs/many-files.md). Why at most six: every file holds its decoder's
// reference pictures and frame threads' pictures, about 300 MiB for 4K
// (thirty 4K clips, five at a time, peaked at 1.6 GiB), and six of them stay
// within 2 GiB.
cpu_share share_cpus(unsigned cpus, std::size_t files_left);
inline constexpr unsigned most_files_at_once = 6;

// True for a file large enough that it keeps every CPU busy for most of its
// run on its own: it runs alone with all of them, so that a long file is
// never left to finish on a small share while the other CPUs are idle.
// `file_bytes` is its size on disk; at the bit rates of camera footage (4 to
// 16 Mbit/s) long_file_bytes is two to nine minutes.
bool runs_alone(std::uintmax_t file_bytes);
inline constexpr std::uintmax_t long_file_bytes = std::uintmax_t{256} << 20;

}  // namespace stirreel
