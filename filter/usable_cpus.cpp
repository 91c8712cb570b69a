#include "usable_cpus.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace stirreel {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  return value;
}

std::string_view first_word(std::string_view text, std::size_t& rest) {
  const std::size_t start = std::min(text.find_first_not_of(" \t\n"), text.size());
  const std::size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
  rest = end;
  return text.substr(start, end - start);
}

// Whole CPUs of a quota of `quota` microseconds every `period`, rounded up:
// a quota of one and a half CPUs still lets two threads run half the time.
unsigned whole_cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  const std::int64_t cpus = (quota + period - 1) / period;
  return static_cast<unsigned>(std::min<std::int64_t>(cpus, 1 << 20));
}

// cgroup v2: "max 100000" (no quota) or "200000 100000".
unsigned quota_of_v2_group(const fs::path& group) {
  const auto text = read_text(group / "cpu.max");
  if (!text) return 0;
  std::size_t rest = 0;
  const std::string_view quota = first_word(*text, rest);
  if (quota == "max") return 0;
  std::size_t unused = 0;
  const auto quota_us = parse_integer(quota);
  const auto period_us = parse_integer(first_word(std::string_view(*text).substr(rest), unused));
  return quota_us && period_us ? whole_cpus(*quota_us, *period_us) : 0;
}

// cgroup v1's cpu controller: a quota of -1 sets none.
unsigned quota_of_v1_group(const fs::path& group) {
  const auto quota = read_text(group / "cpu.cfs_quota_us");
  const auto period = read_text(group / "cpu.cfs_period_us");
  if (!quota || !period) return 0;
  std::size_t rest = 0;
  const auto quota_us = parse_integer(first_word(*quota, rest));
  const auto period_us = parse_integer(first_word(*period, rest));
  return quota_us && period_us ? whole_cpus(*quota_us, *period_us) : 0;
}

unsigned lower_nonzero(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// The lowest quota of the group at `path` under `mount` and of the groups
// above it, up to and with the mount itself (inside a container's cgroup
// namespace, the mount is the container's own group). A path outside the
// namespace ("/../..") counts the mount's group alone.
template <typename Quota>
unsigned lowest_quota_up_from(const fs::path& mount, std::string_view path, Quota quota_of) {
  fs::path relative = fs::path(std::string(path)).relative_path().lexically_normal();
  if (!relative.empty() && *relative.begin() == "..") relative.clear();
  unsigned lowest = 0;
  for (fs::path group = relative;; group = group.parent_path()) {
    lowest = lower_nonzero(lowest, quota_of(mount / group));
    if (group.empty() || group == group.parent_path()) break;
  }
  return lowest;
}

unsigned cpus_of_affinity() {
#if defined(__linux__)
  // The mask of a machine with more CPUs than a cpu_set_t holds needs a
  // larger set: the kernel refuses one too small with EINVAL.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<unsigned>(cpus));
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<unsigned>(cpus));
    CPU_ZERO_S(size, set);
    const bool got = sched_getaffinity(0, size, set) == 0;
    const int count = got ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got) return static_cast<unsigned>(count);
    if (errno != EINVAL) return 0;
  }
  return 0;
#elif defined(_WIN32)
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
#else
  return 0;
#endif
}

}  // namespace

unsigned cpus_of_cgroup_quota(std::string_view proc_self_cgroup, const fs::path& cgroup_root) {
  unsigned lowest = 0;
  while (!proc_self_cgroup.empty()) {
    const std::size_t newline = std::min(proc_self_cgroup.find('\n'), proc_self_cgroup.size());
    const std::string_view line = proc_self_cgroup.substr(0, newline);
    proc_self_cgroup.remove_prefix(std::min(newline + 1, proc_self_cgroup.size()));
    // hierarchy-ID:controller-list:cgroup-path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (hierarchy == "0" && controllers.empty()) {
      lowest = lower_nonzero(lowest, lowest_quota_up_from(cgroup_root, path, quota_of_v2_group));
      continue;
    }
    bool has_cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      has_cpu = has_cpu || rest.substr(0, comma) == "cpu";
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
    if (!has_cpu) continue;
    // Debian mounts v1's cpu controller at cpu,cpuacct, with cpu a link to it.
    fs::path mount = cgroup_root / std::string(controllers);
    std::error_code error;
    if (!fs::is_directory(mount, error)) mount = cgroup_root / "cpu";
    lowest = lower_nonzero(lowest, lowest_quota_up_from(mount, path, quota_of_v1_group));
  }
  return lowest;
}

unsigned usable_cpus() {
  unsigned cpus = cpus_of_affinity();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
#if defined(__linux__)
  if (const auto groups = read_text("/proc/self/cgroup")) {
    cpus = lower_nonzero(cpus, cpus_of_cgroup_quota(*groups, "/sys/fs/cgroup"));
  }
#endif
  return std::max(cpus, 1U);
}

int decoder_threads(unsigned cpus) { return static_cast<int>(std::clamp(cpus, 1U, 16U)); }

int frame_threads(unsigned cpus) {
  if (cpus <= 2) return static_cast<int>(std::max(cpus, 1U));
  return static_cast<int>(std::clamp((cpus + 2) / 3, 2U, 16U));
}

cpu_share share_cpus(unsigned cpus, std::size_t files_left) {
  constexpr unsigned cpus_a_file = 3;
  cpus = std::max(cpus, 1U);
  const auto left = static_cast<unsigned>(std::min<std::size_t>(files_left, most_files_at_once));
  const unsigned at_once = std::clamp(std::min(cpus / cpus_a_file, left), 1U, most_files_at_once);
  if (at_once == 1) return {1, cpus};
  return {at_once, cpus / at_once};
}

bool runs_alone(std::uintmax_t file_bytes) { return file_bytes >= long_file_bytes; }

}  // namespace stirreel
