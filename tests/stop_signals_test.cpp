/*
 * Checks how SIGINT, SIGTERM and SIGHUP act while a stop_request_scope is alive and after it is
 * gone. Each scenario is a death test, so the signal ends a child process and the test program
 * lives on to inspect how it died.
 */
#include "platform.h"

#include <signal.h>

#include <optional>

#include <gtest/gtest.h>

namespace stirreel::cli {
namespace {

TEST(StopRequestScope, TheFirstSignalAsksForAStopAndTheSecondEndsTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    // The exit codes 1, 2 and 3 tell which step went wrong: a stop requested too early, a first
    // signal not noticed, or a second one survived.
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
  // Exit code 0 is reached only if SIGINT is still caught or ignored after the reset, so here it
  // means failure.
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

}  // namespace
}  // namespace stirreel::cli
