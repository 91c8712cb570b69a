// Everything that differs between operating systems in the front ends: the
// console's text encoding, the console a window-mode process starts with, and
// the ways a user ends a command-line run. Each platform has one file behind
// this header (platform_posix.cpp, platform_windows.cpp).
#pragma once

namespace stirreel::cli {

// Makes the console show the program's UTF-8 text as UTF-8 (on Windows, sets
// the console's output code page; elsewhere the terminal already does).
// Call once, first thing.
void use_utf8_console();

// Makes a limit on the size of files (ulimit -f, a batch system's file size
// limit) fail the write that passes it, with EFBIG, instead of ending the
// process with SIGXFSZ: the run then reports its failure and removes its
// unfinished movie, as on a full disk. Nothing on Windows. Call once, first
// thing.
void fail_writes_past_file_size_limit();

// Window mode does not need the console a desktop gives a console program
// started from its menu: detaches from it when this process is its only
// user, and leaves a console shared with a shell alone, so that console lines
// still reach a terminal the window was started from. Nothing on POSIX.
void release_own_console();

// Turns the ways a user ends a command-line run into a stop request, so that
// the movie is finished instead of being cut off with its index unwritten.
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

// Window mode's way of ending a run from outside (a logout's SIGTERM, a
// closed terminal's SIGHUP, Ctrl+C in the terminal it was started from):
// from this call on, the first SIGINT, SIGTERM or SIGHUP writes a byte to a
// pipe whose reading end, non-blocking, this returns, for the event loop to
// watch and answer as a close of the window; a second one ends the process
// at once, as the signal would have. A closed standard output (SIGPIPE) no
// longer ends the process: the lines are lost. Returns -1 where the platform
// has no such signals (Windows, whose logout reaches the window as a
// session's end) or no pipe could be made. Call once, before the window.
int watch_window_stop_signals();

// Empties the pipe watch_window_stop_signals returned, once its event loop
// saw it readable.
void drain_window_stop_signals(int descriptor);

}  // namespace stirreel::cli
