#include "thread_starts.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<int> starts{0};
std::atomic<int> failing_start{0};
std::atomic<bool> failing_from_then_on{false};
std::atomic<bool> std_threads_only{false};

// Whether `start` is the C++ library's routine that runs a std::thread: a
// function of its own, not exported, so known by the library it lies in.
bool runs_a_std_thread(void* (*start)(void*)) {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<void*>(start), &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

using start_call = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

// In front of the C library's (and a sanitizer's, which it then calls).
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const auto real = reinterpret_cast<start_call>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (std_threads_only && !runs_a_std_thread(start))
    return real(thread, attributes, start, argument);
  const int start_number = ++starts;
  const int failing = failing_start.load();
  if (failing > 0 &&
      (start_number == failing || (failing_from_then_on && start_number > failing))) {
    return EAGAIN;
  }
  return real(thread, attributes, start, argument);
}

namespace stirreel::testing {

void fail_thread_starts(int first, bool every_later, counted_starts counted) {
  failing_start = 0;
  failing_from_then_on = every_later;
  std_threads_only = counted == counted_starts::std_thread;
  starts = 0;
  failing_start = first;
}

int thread_starts() { return starts; }

}  // namespace stirreel::testing
