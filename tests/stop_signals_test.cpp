/*
 * Checks how SIGINT, SIGTERM and SIGHUP are taken: the first becomes a request, seen through a
 * scope object or as a byte in a pipe, and the second kills the process. EXPECT_EXIT runs each
 * body in a child process, and a child that survives or finds a step wrong leaves by _Exit, so
 * only death by the expected signal passes.
 */
#include "platform.h"

#include <poll.h>
#include <signal.h>

#include <optional>

#include <gtest/gtest.h>

namespace stirreel::cli {
namespace {

TEST(StopRequestScope, TheFirstSignalAsksForAStopAndTheSecondEndsTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    EXPECT_EXIT(
        {
          const stop_request_scope scope;
          if (scope.stop_requested()) std::_Exit(1);
          ::raise(signal_number);
          if (!scope.stop_requested()) std::_Exit(2);
          ::raise(SIGPIPE);  // a closed standard output does not end the run
          ::raise(signal_number);
          std::_Exit(3);
        },
        ::testing::KilledBySignal(signal_number), "");
  }
}

TEST(StopRequestScope, OutsideARunTheSignalsKeepTheirMeaning) {
  // The optional lets reset end the scope before the raise; a handler left behind would let the
  // child reach _Exit(0).
  EXPECT_EXIT(
      {
        std::optional<stop_request_scope> scope;
        scope.emplace();
        scope.reset();
        ::raise(SIGINT);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(WindowStopSignals, TheFirstSignalIsABytePipedToTheWindowAndTheSecondEndsTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    // The zero timeout makes poll answer at once: 0 before the signal, 1 while its byte waits, 0
    // after the drain.
    EXPECT_EXIT(
        {
          const int pipe = watch_window_stop_signals();
          if (pipe < 0) std::_Exit(1);
          pollfd readable = {};
          readable.fd = pipe;
          readable.events = POLLIN;
          if (::poll(&readable, 1, 0) != 0) std::_Exit(2);
          ::raise(signal_number);
          if (::poll(&readable, 1, 0) != 1) std::_Exit(3);
          drain_window_stop_signals(pipe);
          if (::poll(&readable, 1, 0) != 0) std::_Exit(4);
          ::raise(SIGPIPE);  // a closed standard output does not end the window
          ::raise(signal_number);
          std::_Exit(5);
        },
        ::testing::KilledBySignal(signal_number), "");
  }
}

}  // namespace
}  // namespace stirreel::cli
