/*
 * Catches stop signals in two ways that share one signal list but keep separate flags. In a
 * command-line run the handler sets an atomic flag that the run polls, and the destructor puts the
 * saved actions back. For a window the handler writes to a pipe that the event loop watches, and
 * those handlers stay installed. The console functions have nothing to do here.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "platform.h"

namespace stirreel::cli {

void use_utf8_console() {}

void fail_writes_past_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

void release_own_console() {}

namespace {

constexpr std::array<int, 3> stop_signals{SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

struct saved_action {
  int signal_number;
  struct sigaction action;
};
// Slots follow the order of stop_signals; the extra last one holds SIGPIPE.
std::array<saved_action, stop_signals.size() + 1> saved_actions;

// The first signal asks for the stop; any later one takes the signal's own
// action, so the process ends as the user expects. Only async-signal-safe calls.
extern "C" void on_stop_signal(int signal_number) {
  // exchange returns the old value: false for the first signal, true afterwards. The signal raised
  // below is blocked while its own handler runs, so it takes effect on return.
  if (!stop_flag.exchange(true)) return;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install(std::size_t slot, int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  saved_actions[slot].signal_number = signal_number;
  ::sigaction(signal_number, &action, &saved_actions[slot].action);
}

}  // namespace

stop_request_scope::stop_request_scope() {
  // Cleared before the handlers go in, so that a signal arriving during installation is not
  // erased.
  stop_flag = false;
  for (std::size_t i = 0; i < stop_signals.size(); ++i) install(i, stop_signals[i], on_stop_signal);
  install(stop_signals.size(), SIGPIPE, SIG_IGN);
}

stop_request_scope::~stop_request_scope() {
  for (const saved_action& saved : saved_actions) {
    ::sigaction(saved.signal_number, &saved.action, nullptr);
  }
}

bool stop_request_scope::stop_requested() const {
  return stop_flag.load(std::memory_order_relaxed);
}

namespace {

int window_signal_pipe = -1;  // the writing end
std::atomic<bool> window_stop_asked{false};

extern "C" void on_window_stop_signal(int signal_number) {
  if (!window_stop_asked.exchange(true)) {
    const int saved_errno = errno;  // the interrupted code may be about to read it
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(window_signal_pipe, &byte, 1);
    errno = saved_errno;
    return;
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

int watch_window_stop_signals() {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  // Non-blocking ends keep the handler from hanging on a full pipe and let the drain loop finish.
  for (const int end : ends) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
  // Set before the handlers are installed, since they write to it.
  window_signal_pipe = ends[1];
  for (const int signal_number : stop_signals) {
    struct sigaction action = {};
    action.sa_handler = on_window_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  return ends[0];
}

void drain_window_stop_signals(int descriptor) {
  char bytes[16];
  // Ends when the empty pipe makes read return -1.
  while (::read(descriptor, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace stirreel::cli
