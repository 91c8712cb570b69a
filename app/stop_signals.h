// Turns the ways a user ends a command-line run into a stop request, so that
// the movie is finished instead of being cut off with its index unwritten.
#pragma once

namespace stirreel::cli {

// While an instance is alive, the first SIGINT, SIGTERM or SIGHUP (on Windows
// the console's Ctrl+C, Ctrl+Break or close) only asks the run to stop; a
// second one ends the process at once, as the signal would have. A closed
// standard output (SIGPIPE) does not end the process either: the lines are
// lost, the run goes on. The destructor restores the previous handling, so
// outside a run the signals keep their usual meaning. One instance at a time.
class stop_request_scope {
 public:
  stop_request_scope();
  ~stop_request_scope();
  stop_request_scope(const stop_request_scope&) = delete;
  stop_request_scope& operator=(const stop_request_scope&) = delete;

  // True once a stop was asked for; safe to call after every frame.
  bool stop_requested() const;
};

}  // namespace stirreel::cli
