#include <windows.h>

#include <atomic>

#include "platform.h"

namespace stirreel::cli {

void use_utf8_console() { ::SetConsoleOutputCP(CP_UTF8); }

// Windows has no signal for a file size limit: a write past a quota fails.
void fail_writes_past_file_size_limit() {}

void release_own_console() {
  DWORD processes[2];
  if (::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
}

namespace {

std::atomic<bool> stop_flag{false};
// Signalled when the run is over, so that a console being closed waits for
// the movie to be finished (Windows allows a close handler a few seconds).
HANDLE run_finished = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The first asks for the stop; a second falls through to the default
      // handler, which ends the process.
      return stop_flag.exchange(true) ? FALSE : TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stop_flag = true;
      if (run_finished != nullptr) ::WaitForSingleObject(run_finished, INFINITE);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

stop_request_scope::stop_request_scope() {
  stop_flag = false;
  run_finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

stop_request_scope::~stop_request_scope() {
  if (run_finished != nullptr) ::SetEvent(run_finished);
  ::SetConsoleCtrlHandler(on_console_event, FALSE);
}

bool stop_request_scope::stop_requested() const {
  return stop_flag.load(std::memory_order_relaxed);
}

// A logout or a shutdown reaches the window through Qt, as the session's end
// (main_window.cpp).
int watch_window_stop_signals() { return -1; }

void drain_window_stop_signals(int /*descriptor*/) {}

}  // namespace stirreel::cli
