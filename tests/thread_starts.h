// Thread starts that fail on purpose, as under a limit on the process's
// threads (a container's pids limit, a batch job's, systemd's TasksMax). A
// test executable linked with thread_starts.cpp has every pthread_create of
// the process pass through it, std::thread's, FFmpeg's, Qt's and OpenCV's
// alike; it must export its symbols (ENABLE_EXPORTS), so that the shared
// libraries' starts reach it too.
#pragma once

namespace stirreel::testing {

// Which starts count: every one, or only those of std::thread (ours, where a
// library's own threads must go on, as Qt's painting waits for its pool).
enum class counted_starts { all, std_thread };

// From now on, counting from 1, start `first` fails with EAGAIN, and so does
// every later one where `every_later` is set; 0 lets every start succeed.
// Resets the count.
void fail_thread_starts(int first, bool every_later = false,
                        counted_starts counted = counted_starts::all);

// How many starts were asked for since the last fail_thread_starts().
int thread_starts();

}  // namespace stirreel::testing
