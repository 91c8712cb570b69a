// The window's queue without a window: what a choice or a drop brings, in
// what order, and what became of each file.
#include "file_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_support.h"
#include "usable_cpus.h"

namespace stirreel {
namespace {

namespace fs = testing::fs;

// Runs of digits compare as numbers, so clip2 comes before clip10 although the byte '1' is below
// '2'. Everything else goes by byte, which puts "Clip" before "clip" and the empty name first.
// "clip02" and "clip2" tie at 2 and fall back to bytes, where '0' is below '2'. The swapped pairs
// and the equal pair must give false, because a sort needs a strict order.
TEST(NameOrder, NumbersByValueAndTheRestByBytes) {
  struct order_case {
    const char* a;
    const char* b;
    bool a_first;
  };
  const order_case cases[] = {
      {"clip2.mp4", "clip10.mp4", true},
      {"clip10.mp4", "clip2.mp4", false},
      {"clip9", "clip9a", true},
      {"clip02", "clip2", true},  // equal by value: the bytes decide
      {"clip2", "clip02", false},
      {"2024-01-09 8.00", "2024-01-09 10.00", true},
      {"Clip", "clip", true},
      {"", "a", true},
      {"same", "same", false},
      {"b", "a10", false},
      {"\xc3\xa9t\xc3\xa9 1", "\xc3\xa9t\xc3\xa9 12", true},
  };
  for (const order_case& c : cases) {
    EXPECT_EQ(name_order(c.a, c.b), c.a_first) << '"' << c.a << "\" before \"" << c.b << '"';
  }
}

class ListInputs : public testing::temp_dir_test {
 protected:
  // Parent folders are made first because an ofstream does not create them. The single byte is no
  // video, which is enough here because these tests look at names and places, not at contents.
  void touch(const fs::path& relative) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << "x";
  }

  // The found paths, relative to the test's folder, with "!" before an
  // unreadable folder's.
  std::vector<std::string> relative(const std::vector<found_input>& found) const {
    std::vector<std::string> names;
    for (const found_input& input : found) {
      // lexically_relative works on the text of the path and resolves no links, so an entry
      // reached as cam/loop keeps that name. generic_string gives forward slashes on each
      // platform, as the expected lists have them.
      std::string name = fs::path(input.path).lexically_relative(dir_).generic_string();
      if (input.unreadable_folder) name.insert(0, 1, '!');
      names.push_back(std::move(name));
    }
    return names;
  }
};

// Names starting with a dot are left out, folders such as .git included, and so is a2_move.mov,
// which is named like an output. A text file stays, since the listing does not open files to judge
// them, and a path that does not exist is passed on too, so that it can get a row of its own
// later.
TEST_F(ListInputs, AFolderBringsItsFilesDepthFirstInNameOrder) {
  for (const char* name :
       {"cam/b.mp4", "cam/a10.mp4", "cam/a2.mp4", "cam/a2_move.mov", "cam/.hidden.mp4",
        "cam/.a2_move.unfinished-Xq3Z1b.mov", "cam/sub/c.mp4", "cam/a5/d.mp4", "cam/.git/e.mp4",
        "cam/notes.txt", "cam/with space \xe6\x98\xa0\xe5\x83\x8f.mp4", "other/z.avi"}) {
    touch(name);
  }
  // The link points back at the folder that holds it, so walking into it would find the same files
  // again without end. It is expected as the single entry cam/loop.
  fs::create_directory_symlink(dir_ / "cam", dir_ / "cam" / "loop");

  // Files and folders are sorted together: a5 stands between a2.mp4 and a10.mp4, and its contents
  // are listed at that place rather than after the files of cam.
  const std::vector<std::string> expected{"cam/a2.mp4", "cam/a5/d.mp4", "cam/a10.mp4", "cam/b.mp4",
                                          "cam/loop", "cam/notes.txt", "cam/sub/c.mp4",
                                          "cam/with space \xe6\x98\xa0\xe5\x83\x8f.mp4",
                                          // then the paths after the folder, in the order given
                                          "other/z.avi", "gone.mp4"};
  EXPECT_EQ(relative(list_inputs({(dir_ / "cam").string(), (dir_ / "other" / "z.avi").string(),
                                  (dir_ / "gone.mp4").string()})),
            expected);
}

// The shown name starts at the last part of the folder that was given, so a trailing slash or a
// "/./" in the argument must not change it. A file given by itself shows just its name. The file
// b.mp4 is reached through two of the arguments and is listed twice: dropping repeats is the
// queue's work, not the listing's.
TEST_F(ListInputs, RowsNameFilesBelowTheFolderThatWasGiven) {
  touch("Videos/cam/day 2/b.mp4");
  touch("Videos/cam/a.mp4");
  touch("Videos/loose.avi");
  std::vector<std::string> shown;
  for (const found_input& input :
       list_inputs({(dir_ / "Videos" / "cam").string() + "/", (dir_ / "Videos/loose.avi").string(),
                    (dir_ / "Videos" / "cam" / "." / "day 2").string()})) {
    shown.push_back(input.shown);
    // The listing has to fill in the same identity that file_identity gives for the path, and it
    // may not be empty for a file that exists.
    EXPECT_EQ(input.identity, file_identity(input.path)) << input.path;
    EXPECT_FALSE(input.identity.empty()) << input.path;
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"cam/a.mp4", "cam/day 2/b.mp4", "loose.avi", "day 2/b.mp4"}));
}

// The stop is requested before the call, so the result does not depend on timing: none of the 50
// files may be listed.
TEST_F(ListInputs, AStopEndsTheListing) {
  for (int i = 0; i < 50; ++i) touch("many/" + std::to_string(i) + ".mp4");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(list_inputs({(dir_ / "many").string()}, stop.get_token()).empty());
}

#ifndef _WIN32
// Runs `body` in a child process without root's right to read everything,
// so that a folder or file closed to its owner's group and others is closed
// to it; returns what it printed.
std::string unprivileged(const std::function<std::string()>& body) {
  // The child has its own copy of memory after the fork, so this pipe is the only way its result
  // gets back. An EXPECT that fails inside the body would be counted in the child and lost, so the
  // body has to report through the string it returns.
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    // The group is changed before the user: once the user is no longer root, setgid would be
    // refused. When the test does not run as root, nothing is changed and the permissions set by
    // the caller have to shut out the owner as well.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string text = body();
    // The whole text must go out in one write, and a short write ends the child with status 3. The
    // child leaves through _exit, so it neither runs the parent's exit handlers nor flushes copied
    // output buffers a second time.
    const bool written =
        ::write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe_ends[1]);
  // The parent has closed its own write end by now. While it stayed open, the read below would
  // never see the end of the data and would wait forever.
  std::string text;
  char buffer[4096];
  // The pipe is emptied before waitpid, because a child with more text than the pipe holds would
  // block in write while the parent waited for it to exit.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that was killed by a signal fails here as well as one that ended with 2 or 3, so a
  // missing result is not mistaken for an empty one.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
  return text;
}

TEST_F(ListInputs, AFolderThatCannotBeReadHasItsRowAndTheRestGoesOn) {
  touch("cam/a.mp4");
  touch("cam/locked/hidden.mp4");
  touch("cam/z.mp4");
  // The child may be another user, who needs the execute right on the outer folder to pass through
  // it to cam. Without it, cam itself would be out of reach and the test would say nothing about
  // the locked folder.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir_ / "cam",
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  // Closed to its owner too, for a test run by the person who owns it; run
  // by root, the child is nobody, to whom it is closed either way.
  fs::permissions(dir_ / "cam" / "locked", fs::perms::none);

  // The names are joined with line ends because only one string crosses the pipe.
  const std::string listed = unprivileged([this] {
    std::string text;
    for (const std::string& name : relative(list_inputs({(dir_ / "cam").string()}))) {
      text += name + "\n";
    }
    return text;
  });
  // The rights are given back before the check, so that the folder can be entered and removed
  // afterwards whatever the comparison finds.
  fs::permissions(dir_ / "cam" / "locked", fs::perms::owner_all);
  // The locked folder keeps its sorted place between a.mp4 and z.mp4, marked as unreadable, and
  // hidden.mp4 does not appear.
  EXPECT_EQ(listed, "cam/a.mp4\n!cam/locked\ncam/z.mp4\n");
}
#endif

// Makes an input as a readable file with an empty shown name and identity, so queue tests can use
// paths such as /v/a.mp4 that need not exist on disk.
found_input file(const std::string& path) { return {path, false, {}, {}}; }

std::vector<std::string> paths_of(const file_queue& queue) {
  std::vector<std::string> paths;
  for (const queued_file& f : queue.files()) paths.push_back(f.path);
  return paths;
}

// Of six inputs three get rows. a_move.mov is dropped as an output, and /v/./b.mp4 and
// /v/x/../a.mp4 are dropped because they lead to paths queued already, once the dots are worked
// out. The unreadable folder counts as a row. In the second batch only c.mp4 is new.
TEST(FileQueue, KeepsTheOrderAndLeavesOutOutputsAndFilesQueuedAlready) {
  file_queue queue;
  EXPECT_EQ(queue.add({file("/v/b.mp4"),
                       file("/v/a.mp4"),
                       file("/v/a_move.mov"),
                       file("/v/./b.mp4"),
                       file("/v/x/../a.mp4"),
                       {"/v/locked", true, {}, {}}}),
            3u);
  EXPECT_EQ(queue.add({file("/v/c.mp4"), file("/v/a.mp4")}), 1u) << "a second batch joins";
  EXPECT_EQ(paths_of(queue),
            (std::vector<std::string>{"/v/b.mp4", "/v/a.mp4", "/v/locked", "/v/c.mp4"}));
  EXPECT_EQ(queue.files()[2].result, file_result::unreadable) << "a folder's row is done at once";
  // The folder's row is finished from the start, but the three files still wait, so the queue as a
  // whole is busy.
  EXPECT_TRUE(queue.busy());
}

// The same name gives two answers. As the single input to an empty queue it counts as a deliberate
// choice and is taken; once the queue has a row, the rule that leaves outputs out applies even to
// a batch of one.
TEST(FileQueue, ALoneFileIsTakenWhateverItsName) {
  file_queue queue;
  EXPECT_EQ(queue.add({file("/v/clip_move.mov")}), 1u);
  file_queue running;
  running.add({file("/v/a.mp4")});
  EXPECT_EQ(running.add({file("/v/clip_move.mov")}), 0u) << "joining a queue, it is an output";
}

TEST(FileQueue, RunsInTurnStopsAndStartsAfreshOnceIdle) {
  file_queue queue;
  queue.add({file("/v/1.mp4"), file("/v/2.mp4"), file("/v/3.mp4")});
  ASSERT_EQ(queue.start_next(1)->index, 0u);
  EXPECT_EQ(queue.files()[0].result, file_result::running);
  // The path is left empty on purpose: finish must copy the outcome into the row without
  // overwriting the path that the queue holds.
  queued_file done;
  done.result = file_result::kept_frames;
  done.frames_kept = 4;
  done.movie = "/v/1_move.mov";
  queue.finish(0, done);
  ASSERT_EQ(queue.start_next(1)->index, 1u);
  queue.add({file("/v/4.mp4")});  // joins while 2 runs
  queue.finish(1, done);
  // Rows 0 and 1 have finished and nothing is running, so the stop turns rows 2 and 3 from waiting
  // to not_done. After that there is nothing to start and the queue is idle.
  queue.stop();
  EXPECT_FALSE(queue.start_next(1));
  EXPECT_FALSE(queue.busy());
  EXPECT_EQ(queue.files()[0].path, "/v/1.mp4") << "finish keeps the queue's own path";
  EXPECT_EQ(queue.files()[2].result, file_result::not_done);
  EXPECT_EQ(queue.files()[3].result, file_result::not_done);
  EXPECT_EQ(queue.summary(), "4 files: 2 with motion, 2 not done");

  queue.add({file("/v/5.mp4")});
  EXPECT_EQ(queue.files().size(), 5u) << "an idle queue keeps its list until told";
  // The list is cleared here, including the fifth row that was added and never started. Without
  // this, /v/1.mp4 would be refused as a file queued already.
  queue.start_afresh();
  queue.add({file("/v/1.mp4")});
  EXPECT_EQ(paths_of(queue), std::vector<std::string>{"/v/1.mp4"}) << "a new run, a new list";
}

class QueueOnDisk : public testing::temp_dir_test {
 protected:
  fs::path touch(const fs::path& relative, std::uintmax_t bytes = 1) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << "x";
    fs::resize_file(dir_ / relative, bytes);  // sparse: a large file costs no disk
    return dir_ / relative;
  }
  // Ends the running file at `index` as one that wrote `movie`.
  void wrote(file_queue& queue, std::size_t index, const fs::path& movie) {
    // The movie is put on disk before the queue is told of it, the order in which a real
    // conversion would leave things.
    std::ofstream(movie) << "movie";
    queued_file done;
    done.result = file_result::kept_frames;
    done.frames_kept = 1;
    done.movie = movie.string();
    queue.finish(index, done);
  }
};

// Five routes lead to two files: two through cam, two through the link to it, and one through the
// link to a.mp4. The texts of the paths differ, so it takes the identity of the files to see that
// they are the same. The later batch shows that rows from an earlier one count too.
TEST_F(QueueOnDisk, AFolderAndALinkToItBringTheirFilesOnce) {
  touch("cam/a.mp4");
  touch("cam/b.mp4");
  fs::create_directory_symlink(dir_ / "cam", dir_ / "link to cam");
  fs::create_symlink(dir_ / "cam" / "a.mp4", dir_ / "a link.mp4");
  file_queue queue;
  EXPECT_EQ(queue.add(list_inputs({(dir_ / "cam").string(), (dir_ / "link to cam").string(),
                                   (dir_ / "a link.mp4").string()})),
            2u);
  EXPECT_EQ(queue.add(list_inputs({(dir_ / "link to cam" / "b.mp4").string()})), 0u);
}

TEST_F(QueueOnDisk, NoMovieReplacesOneTheRunWrote) {
  // Camera folders often hold clip.avi and clip.mp4: both name clip_move.mov.
  const fs::path avi = touch("cam/clip.avi");
  touch("cam/clip.mp4");
  touch("cam/other.avi");
  file_queue queue;
  queue.add(list_inputs({(dir_ / "cam").string()}));
  // The row numbers used below rest on this order: 0 is clip.avi, 1 is clip.mp4 and 2 is
  // other.avi.
  ASSERT_EQ(paths_of(queue),
            (std::vector<std::string>{avi.string(), (dir_ / "cam/clip.mp4").string(),
                                      (dir_ / "cam/other.avi").string()}));
  const auto first = queue.start_next(15);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0u);
  // clip.mp4 waits for clip.avi's turn to end; other.avi goes first.
  const auto second = queue.start_next(15);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 2u);
  EXPECT_EQ(queue.files()[1].result, file_result::waiting);
  // The first file now has a movie under the shared name, which settles row 1: it is skipped
  // instead of started, and its text names the file that got there first.
  wrote(queue, 0, dir_ / "cam/clip_move.mov");
  EXPECT_FALSE(queue.start_next(15));
  EXPECT_EQ(result_text(queue.files()[1]), "skipped: same movie name as cam/clip.avi");
  EXPECT_TRUE(fs::exists(dir_ / "cam/clip.mp4")) << "both sources are kept";
  wrote(queue, 2, dir_ / "cam/other_move.mov");
  EXPECT_EQ(queue.summary(), "3 files: 2 with motion, 1 skipped");

  // A file whose name's owner wrote no movie takes its turn after it.
  file_queue again;
  again.add(list_inputs({(dir_ / "cam" / "clip.avi").string(), (dir_ / "cam/clip.mp4").string()}));
  // The movie left by the first queue is removed, so this second run starts with the name free on
  // disk.
  fs::remove(dir_ / "cam/clip_move.mov");
  ASSERT_EQ(again.start_next(15)->index, 0u);
  // An outcome without a movie gives the name up again, so the waiting clip.mp4 is started rather
  // than skipped.
  queued_file no_video;
  no_video.result = file_result::not_a_video;
  again.finish(0, no_video);
  const auto after = again.start_next(15);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->index, 1u);
}

// Rows 0 to 7 are short, row 8 is the long one and row 9 is short again. With 15 CPUs a short file
// is given 3, so 15 / 3 = 5 run at once.
TEST_F(QueueOnDisk, FilesShareTheCpusAndALongFileRunsAlone) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(touch(std::to_string(i) + ".mp4").string());
  // The file is given the size long_file_bytes, which is what makes the queue treat it as long;
  // its contents do not matter here.
  paths.push_back(touch("long.mp4", long_file_bytes).string());
  paths.push_back(touch("last.mp4").string());
  file_queue queue;
  queue.add(list_inputs(paths));
  std::vector<unsigned> given;
  while (const auto started = queue.start_next(15)) given.push_back(started->cpus);
  EXPECT_EQ(given, (std::vector<unsigned>{3, 3, 3, 3, 3})) << "five at once on 15 CPUs";
  for (std::size_t i = 0; i < 5; ++i) wrote(queue, i, dir_ / (std::to_string(i) + "_move.mov"));
  // Rows 5, 6 and 7 start, and 6 CPUs stay unused. last.mp4 is not let past the long file, since a
  // stream of short files could otherwise keep it waiting.
  given.clear();
  while (const auto started = queue.start_next(15)) given.push_back(started->cpus);
  EXPECT_EQ(given, (std::vector<unsigned>{3, 3, 3}))
      << "three short files left before the long one";
  EXPECT_FALSE(queue.start_next(15)) << "the long file waits until it can run alone";
  for (std::size_t i = 5; i < 8; ++i) wrote(queue, i, dir_ / (std::to_string(i) + "_move.mov"));
  const auto long_file = queue.start_next(15);
  ASSERT_TRUE(long_file);
  EXPECT_EQ(long_file->cpus, 15u);
  EXPECT_FALSE(queue.start_next(15)) << "nothing beside it";
  wrote(queue, 8, dir_ / "long_move.mov");
  EXPECT_EQ(queue.start_next(15)->cpus, 15u) << "the last file has every CPU";
}

// A window can redraw just the rows it is told about, which matters with 10000 of them. Added rows
// are not reported, because the caller has to append them in any case.
TEST(FileQueue, ReportsOnlyTheRowsThatChanged) {
  file_queue queue;
  std::vector<found_input> batch;
  for (int i = 0; i < 10000; ++i) batch.push_back(file("/v/" + std::to_string(i) + ".mp4"));
  queue.add(batch);
  EXPECT_TRUE(queue.take_changed().empty()) << "new rows are no changes";
  queued_file outcome;
  outcome.result = file_result::not_a_video;
  // Each of the three rows changes twice, first to running and then to its result, yet its index
  // may come back only once.
  for (int i = 0; i < 3; ++i) queue.finish(queue.start_next(1)->index, outcome);
  std::vector<std::size_t> changed = queue.take_changed();
  // Sorted because the order in which the changed rows are reported is not part of what is tested.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(queue.summary(), "10000 files: 3 not videos, 9997 waiting");
  queue.stop();
  // The earlier call emptied the record of changes, so this one holds just the rows that the stop
  // touched: 10000 - 3 = 9997.
  EXPECT_EQ(queue.take_changed().size(), 9997u);
  EXPECT_FALSE(queue.busy());
}

TEST(FileQueue, TheSummaryCountsEachKindOfResult) {
  struct summary_case {
    std::vector<file_result> results;
    const char* expected;
  };
  using r = file_result;
  // Kinds that did not occur are left out of the line, and the numbers add up to the total: 9 + 3
  // + 2 = 14. One file takes the singular, both in "1 file" and in "1 not a video".
  const summary_case cases[] = {
      {{r::kept_frames, r::kept_frames, r::kept_frames, r::kept_frames, r::kept_frames,
        r::kept_frames, r::kept_frames, r::kept_frames, r::kept_frames, r::no_motion, r::no_motion,
        r::no_motion, r::not_a_video, r::not_a_video},
       "14 files: 9 with motion, 3 without, 2 not videos"},
      {{r::not_a_video}, "1 file: 1 not a video"},
      {{r::unreadable, r::not_found, r::not_written, r::failed, r::failed},
       "5 files: 1 unreadable, 1 not found, 1 not written, 2 failed"},
  };
  for (const summary_case& c : cases) {
    file_queue queue;
    std::vector<found_input> batch;
    // The numbers serve as paths that differ from each other; equal ones would be dropped as
    // repeats and the counts would come out too low.
    for (std::size_t i = 0; i < c.results.size(); ++i) batch.push_back(file(std::to_string(i)));
    queue.add(batch);
    for (const file_result result : c.results) {
      queued_file outcome;
      outcome.result = result;
      queue.finish(queue.start_next(1)->index, outcome);
    }
    EXPECT_EQ(queue.summary(), c.expected);
  }
}

TEST(FileQueue, EachResultHasItsText) {
  struct text_case {
    file_result result;
    std::int64_t frames;
    bool stopped;
    const char* expected;
  };
  // The frame count picks between "frame" and "frames", and the stopped flag adds to the text
  // rather than replacing the result.
  const text_case cases[] = {
      {file_result::kept_frames, 12, false, "12 frames kept"},
      {file_result::kept_frames, 1, false, "1 frame kept"},
      {file_result::kept_frames, 3, true, "3 frames kept, stopped"},
      {file_result::no_motion, 0, false, "no motion"},
      {file_result::not_a_video, 0, false, "not a video"},
      {file_result::unreadable, 0, false, "unreadable"},
      {file_result::not_found, 0, false, "not found"},
      {file_result::not_written, 0, false, "could not write its movie"},
      {file_result::failed, 0, false, "could not convert"},
      {file_result::same_movie, 0, false, "skipped: same movie name as cam/clip.avi"},
      {file_result::not_done, 0, false, "not done"},
  };
  for (const text_case& c : cases) {
    queued_file f;
    f.result = c.result;
    f.frames_kept = c.frames;
    f.stopped = c.stopped;
    // The text of a skipped row takes the other file's name from movie_of, so this is the one kind
    // that needs the field set.
    if (c.result == file_result::same_movie) f.movie_of = "cam/clip.avi";
    EXPECT_EQ(result_text(f), c.expected);
  }
}

class ConvertQueued : public testing::temp_dir_test {};

// Takes the place of convert_movie with the same parameters, to show what becomes of an exception
// without needing a broken video.
std::string throwing_converter(const std::string&, const convert_options&) {
  throw std::runtime_error("the video library failed");
}

TEST_F(ConvertQueued, TellsWhatBecameOfEachFile) {
  std::vector<cv::Mat> moving;
  for (int i = 0; i < 5; ++i) moving.push_back(testing::textured_frame(64, 48, 10 * i));
  testing::write_lossless_clip(dir_ / "moving.avi", moving);
  testing::write_lossless_clip(dir_ / "still.avi",
                               std::vector<cv::Mat>(4, testing::solid_frame(64, 48, {9, 9, 9})));
  std::ofstream(dir_ / "notes.mp4") << "not a video\n";
  testing::write_lossless_clip(dir_ / "blocked.avi", moving);
  // A folder already has the name the movie would get, so the clip itself can be read but its
  // movie cannot be created.
  fs::create_directory(dir_ / "blocked_move.mov");

  struct outcome_case {
    const char* name;
    std::string path;
    movie_converter convert;
    file_result expected;
    std::int64_t frames_kept;
    bool movie_written;
  };
  const std::string dir = dir_.string();
  // The first row leaves moving_move.mov on disk, and the last row converts the same clip with a
  // converter that throws. Its outcome must still have an empty movie: an older file under that
  // name is not a result of this run.
  const outcome_case cases[] = {
      {"a clip that moves", dir + "/moving.avi", convert_movie, file_result::kept_frames, 4, true},
      {"a still clip", dir + "/still.avi", convert_movie, file_result::no_motion, 0, true},
      {"a text file", dir + "/notes.mp4", convert_movie, file_result::not_a_video, 0, false},
      {"a folder", dir, convert_movie, file_result::not_a_video, 0, false},
      {"removed before its turn", dir + "/gone.mp4", convert_movie, file_result::not_found, 0,
       false},
      {"its movie cannot be written", dir + "/blocked.avi", convert_movie, file_result::not_written,
       0, false},
      {"the video library fails", dir + "/moving.avi", throwing_converter, file_result::failed, 0,
       false},
  };
  for (const outcome_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options hold only a pointer to this stream, so it has to outlive the conversion.
    std::ostringstream console;
    convert_options options;
    options.console = &console;
    const queued_file outcome = convert_queued(c.path, c.convert, options);
    EXPECT_EQ(outcome.path, c.path);
    EXPECT_EQ(outcome.result, c.expected) << result_text(outcome);
    EXPECT_EQ(outcome.frames_kept, c.frames_kept);
    EXPECT_EQ(!outcome.movie.empty(), c.movie_written);
    // The still clip belongs here as well: its outcome names a movie, and reading that gives 0
    // frames. The moving clip has 5 frames, of which 4 are kept.
    if (c.movie_written) {
      EXPECT_EQ(outcome.movie, output_path_for(c.path));
      EXPECT_EQ(testing::read_all_frames(outcome.movie).size(),
                static_cast<std::size_t>(c.frames_kept));
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "notes_move.mov"));
  EXPECT_FALSE(fs::exists(dir_ / "gone_move.mov"));
}

#ifndef _WIN32
// The folder is open to everyone and only the clip is closed, so the child can reach it and could
// write beside it. That leaves the file's own rights as the one reason for the result, which must
// be "unreadable" and not "not a video" or "could not write its movie".
TEST_F(ConvertQueued, AFileClosedToUsIsUnreadable) {
  std::vector<cv::Mat> moving;
  for (int i = 0; i < 3; ++i) moving.push_back(testing::textured_frame(64, 48, 10 * i));
  testing::write_lossless_clip(dir_ / "closed.avi", moving);
  fs::permissions(dir_, fs::perms::all);
  // Closed to its owner too, for a test run by the person who owns it.
  fs::permissions(dir_ / "closed.avi", fs::perms::none);
  const std::string result = unprivileged([this] {
    std::ostringstream console;
    convert_options options;
    options.console = &console;
    return result_text(convert_queued((dir_ / "closed.avi").string(), convert_movie, options));
  });
  EXPECT_EQ(result, "unreadable");
  EXPECT_FALSE(fs::exists(dir_ / "closed_move.mov"));
}
#endif

TEST_F(ConvertQueued, AStoppedRunKeepsItsFramesAndSaysSo) {
  std::vector<cv::Mat> moving;
  for (int i = 0; i < 10; ++i) moving.push_back(testing::textured_frame(64, 48, 10 * i));
  testing::write_lossless_clip(dir_ / "long.avi", moving);
  std::ostringstream console;
  convert_options options;
  options.console = &console;
  int calls = 0;
  // Answers -1, for no key, on the first call and the stop key on the second. Two frames have been
  // kept by then, and the run has to finish them as a movie that can be read, instead of dropping
  // them.
  options.wait_key = [&calls](int, const run_progress&) { return ++calls == 2 ? stop_key : -1; };
  const queued_file outcome = convert_queued((dir_ / "long.avi").string(), convert_movie, options);
  EXPECT_EQ(result_text(outcome), "2 frames kept, stopped");
  EXPECT_EQ(testing::read_all_frames(outcome.movie).size(), 2u);
}

// The extension is compared without regard to case and only the last one counts: clip.lrv is left
// out, while clip.srt.mp4 stays. The name "lrf" has no extension and stays too. Upper-case letters
// sort first by byte, so GX010001.MP4 comes before clip.srt.mp4.
TEST_F(ListInputs, AFolderLeavesOutCameraProxiesAndSidecars) {
  // A drone's and an action camera's card: each proxy is an MP4 of its
  // video's base name, listed before the video.
  for (const char* name :
       {"DCIM/100MEDIA/DJI_0001.LRF", "DCIM/100MEDIA/DJI_0001.MP4", "DCIM/100MEDIA/DJI_0001.SRT",
        "DCIM/100MEDIA/DJI_0001_MOVE.MOV", "DCIM/100GOPRO/GL010001.LRV",
        "DCIM/100GOPRO/GX010001.MP4", "DCIM/100GOPRO/GX010001.THM", "DCIM/100GOPRO/clip.lrv",
        "DCIM/100GOPRO/clip.srt.mp4"}) {
    touch(name);
  }
  EXPECT_EQ(relative(list_inputs({(dir_ / "DCIM").string()})),
            (std::vector<std::string>{"DCIM/100GOPRO/GX010001.MP4", "DCIM/100GOPRO/clip.srt.mp4",
                                      "DCIM/100MEDIA/DJI_0001.MP4"}));

  struct name_case {
    const char* name;
    bool left_out;
  };
  const name_case cases[] = {
      {"DJI_0001.LRF", true},  {"GL010001.LRV", true},  {"GX010001.THM", true},
      {"DJI_0001.SRT", true},  {"clip.lrf", true},      {"clip_move.mov", true},
      {"CLIP_MOVE.MOV", true}, {"DJI_0001.MP4", false}, {"clip.mov", false},
      {"lrf", false},          {"clip.srt.mp4", false}, {"clip_move.mov.mp4", false},
  };
  for (const name_case& c : cases) EXPECT_EQ(left_out_of_listings(c.name), c.left_out) << c.name;
  file_queue queue;
  // As with outputs, the rule is for what a folder brings; a proxy that is chosen by itself gets
  // its row.
  EXPECT_EQ(queue.add({file("/v/DJI_0001.LRF")}), 1u) << "a lone file is taken whatever its name";
}

// Only the folders exist, not the movies, since the key is needed before a movie is written. The
// folder part is resolved, so a path through the link matches one through cam. In the name, letter
// case is ignored beyond ASCII too, and an accented letter equals the plain letter followed by a
// combining accent.
TEST_F(ListInputs, MovieNamesShareAKeyAsACaseInsensitiveVolumeComparesThem) {
  fs::create_directories(dir_ / "cam");
  fs::create_directories(dir_ / "other");
  fs::create_directory_symlink(dir_ / "cam", dir_ / "link");
  const std::string d = dir_.string();
  struct key_case {
    std::string a;
    std::string b;
    bool same;
  };
  // Bytes that are not valid UTF-8 must neither fail nor be folded: in the Latin-1 rows "caf"
  // matches "CAF", but the byte e9 stays different from c9.
  const key_case cases[] = {
      {d + "/cam/Clip_move.mov", d + "/cam/clip_move.mov", true},
      {d + "/cam/\xc3\x89t\xc3\xa9_move.mov", d + "/cam/\xc3\xa9t\xc3\xa9_move.mov", true},
      {d + "/cam/\xc3\xa9t\xc3\xa9_move.mov", d + "/cam/e\xcc\x81t\xc3\xa9_move.mov", true},
      {d + "/cam/\xd0\x9a\xd0\xb0\xd0\xbc_move.mov", d + "/cam/\xd0\xba\xd0\xb0\xd0\xbc_move.mov",
       true},  // Cyrillic
      {d + "/cam/clip_move.mov", d + "/link/CLIP_move.mov", true},
      {d + "/cam/clip_move.mov", d + "/other/clip_move.mov", false},
      {d + "/cam/clip_move.mov", d + "/cam/clip2_move.mov", false},
      {d + "/cam/caf\xe9_move.mov", d + "/cam/CAF\xe9_move.mov", true},  // Latin-1 bytes
      {d + "/cam/caf\xe9_move.mov", d + "/cam/caf\xc9_move.mov", false},
  };
  for (const key_case& c : cases) {
    EXPECT_EQ(movie_name_key(c.a) == movie_name_key(c.b), c.same) << c.a << " and " << c.b;
  }
}

// Listings can finish in a different order from the one they were asked for. An early one is held
// back until those before it have arrived, and then they are handed on together, so rows do not
// depend on which folder was read faster.
TEST(ListingOrder, HandsOnListingsInTheOrderTheyWereAskedFor) {
  listing_order order;
  const std::uint64_t first = order.ask();
  const std::uint64_t second = order.ask();
  const std::uint64_t third = order.ask();
  EXPECT_TRUE(order.arrive(second, {file("/v/2")}).empty()) << "the first is still to come";
  EXPECT_TRUE(order.arrive(7, {file("/v/7")}).empty()) << "never asked for";
  const auto due = order.arrive(first, {file("/v/1")});
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].first, first);
  EXPECT_EQ(due[1].second[0].path, "/v/2");
  EXPECT_TRUE(order.waiting());
  // A second arrival under a number already handed on is ignored, or its files would be passed on
  // twice.
  EXPECT_TRUE(order.arrive(first, {}).empty()) << "taken already";
  // An empty listing is handed on like the others. It has to use up its turn, because later ones
  // would otherwise wait for it forever.
  EXPECT_EQ(order.arrive(third, {}).size(), 1u);
  EXPECT_FALSE(order.waiting());
  EXPECT_EQ(order.due(), 3u);
}

// A failed run can still leave a movie with frames in it. Its row must then report the frames and
// the movie, and the name must count as taken, so that clip.mp4 does not write over it.
TEST_F(QueueOnDisk, AMovieThatAFailedRunKeptIsNeitherLostNorReplaced) {
  std::vector<cv::Mat> moving;
  for (int i = 0; i < 10; ++i) moving.push_back(testing::textured_frame(64, 48, 10 * i));
  testing::write_lossless_clip(dir_ / "clip.avi", moving);
  testing::write_mp4_clip(dir_ / "clip.mp4", moving);
  // The video library fails after the fifth frame: the four kept until then
  // are finished as a movie.
  const movie_converter failing_midway = [](const std::string& filename,
                                            const convert_options& options) {
    // The options arrive as const, so a copy gets the failing callback while the rest, such as the
    // console, is passed on unchanged.
    convert_options failing = options;
    int calls = 0;
    failing.wait_key = [&calls](int, const run_progress&) -> int {
      // The exception leaves from the fourth call, when four frames have been kept, and so passes
      // through convert_movie before convert_queued turns it into a result.
      if (++calls == 4) throw std::runtime_error("the video library failed");
      return -1;
    };
    return convert_movie(filename, failing);
  };
  file_queue queue;
  queue.add(list_inputs({(dir_ / "clip.avi").string(), (dir_ / "clip.mp4").string()}));
  ASSERT_EQ(queue.start_next(1)->index, 0u);
  convert_options options;
  std::ostringstream console;
  options.console = &console;
  ::testing::internal::CaptureStderr();
  queued_file outcome = convert_queued((dir_ / "clip.avi").string(), failing_midway, options);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result_text(outcome), "could not convert, 4 frames kept");
  EXPECT_EQ(outcome.movie, (dir_ / "clip_move.mov").string()) << "its row opens what was kept";
  queue.finish(0, std::move(outcome));
  // Finishing with a failed result does not free the name by itself; what counts is that the
  // outcome has a movie.
  EXPECT_FALSE(queue.start_next(1)) << "clip.mp4 would replace what clip.avi kept";
  EXPECT_EQ(result_text(queue.files()[1]), "skipped: same movie name as clip.avi");
  EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), 4u);
  EXPECT_EQ(queue.summary(), "2 files: 1 failed, 1 skipped");
}

// The two names are the same word with an upper-case and a lower-case first letter, and both
// extensions give way to _move.mov. Compared by bytes, or with only ASCII case ignored, the movie
// names would look different and both files would run.
TEST_F(QueueOnDisk, NamesDifferingOnlyInNonAsciiCaseTakeTurnsAndTheSecondIsSkipped) {
  const fs::path upper = touch("cam/\xc3\x89t\xc3\xa9.avi");
  const fs::path lower = touch("cam/\xc3\xa9t\xc3\xa9.mkv");
  file_queue queue;
  queue.add(list_inputs({upper.string(), lower.string()}));
  ASSERT_EQ(queue.start_next(15)->index, 0u);
  // One file would not use all 15 CPUs while another could start, so it is the shared movie name
  // that holds the second one back.
  EXPECT_FALSE(queue.start_next(15)) << "on exFAT both would write one movie";
  // A movie under the other spelling, as a case-insensitive volume keeps it.
  wrote(queue, 0, dir_ / "cam" / "\xc3\xa9t\xc3\xa9_move.mov");
  EXPECT_FALSE(queue.start_next(15));
  EXPECT_EQ(result_text(queue.files()[1]), "skipped: same movie name as \xc3\x89t\xc3\xa9.avi");
}

#ifndef _WIN32
// A memory card's file system, made in an image and mounted through FUSE
// (exfat-fuse, which gives each spelling of a name an inode of its own), as a
// camera's card is read: needs root, a loop device and the tools; skipped
// without them.
class CardOnDisk : public testing::temp_dir_test {
 protected:
  // Makes and mounts a card at `folder`/card; returns its mount point, or
  // an empty path when it cannot be had here.
  fs::path mount_card(const fs::path& folder, const std::string& mkfs, const std::string& mount) {
    // An empty path, here and below, tells the caller that no card can be had, which skips the
    // case instead of failing it.
    if (::geteuid() != 0) return {};
    const fs::path image = folder / "card.img";
    const fs::path card = folder / "card";
    // Also makes the outer folder, which has to exist before the image file can be created in it.
    // The quotes around the paths in the commands keep names with spaces in one piece.
    fs::create_directories(card);
    const std::string make = "truncate -s 64M '" + image.string() + "' && " + mkfs + " '" +
                             image.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return {};
    // losetup picks a free loop device, ties the image to it and prints the device's name, which
    // is read back from the pipe. When it fails nothing is printed, so fgets returns null.
    const std::string attach = "losetup -f --show '" + image.string() + "' 2>/dev/null";
    FILE* output = ::popen(attach.c_str(), "r");
    if (output == nullptr) return {};
    char line[64] = {};
    const bool attached = std::fgets(line, sizeof line, output) != nullptr;
    ::pclose(output);
    if (!attached) return {};
    std::string device = line;
    while (!device.empty() && device.back() == '\n') device.pop_back();
    // Noted before the mount is tried, so that TearDown detaches the device even if mounting
    // fails. The mount point is noted only once it is mounted.
    devices_.push_back(device);
    const std::string mount_it = mount + " " + device + " '" + card.string() + "' >/dev/null 2>&1";
    if (std::system(mount_it.c_str()) != 0) return {};
    mounts_.push_back(card);
    return card;
  }
  void TearDown() override {
    // The order matters: the cards are unmounted first, because their devices are in use until
    // then, and the base class comes last, because the mount points lie inside its folder.
    for (const fs::path& card : mounts_) std::system(("umount '" + card.string() + "'").c_str());
    for (const std::string& device : devices_) std::system(("losetup -d " + device).c_str());
    testing::temp_dir_test::TearDown();
  }
  std::vector<fs::path> mounts_;
  std::vector<std::string> devices_;
};

// Two files whose movie names differ in case only, converted in turn (one
// CPU) as the window converts them: on a card both names are one movie, and
// the first file's is kept.
TEST_F(CardOnDisk, ASecondSpellingOfAMovieNameIsSkippedOnACard) {
  struct card_case {
    const char* file_system;
    const char* mkfs;
    const char* mount;
    const char* first;
    const char* second;
  };
  // In both cases the file in first also sorts first by byte, so it becomes row 0 and has the
  // right to the name.
  const card_case cases[] = {
      {"exFAT", "mkfs.exfat", "mount.exfat-fuse", "Clip.avi", "clip.mkv"},
      {"exFAT", "mkfs.exfat", "mount.exfat-fuse", "\xc3\x89t\xc3\xa9.avi", "\xc3\xa9t\xc3\xa9.mkv"},
  };
  std::vector<cv::Mat> moving;
  for (int i = 0; i < 5; ++i) moving.push_back(testing::textured_frame(64, 48, 10 * i));
  // The second file has no motion, so a movie made from it would have no frames. Finding 4 frames
  // at the end therefore shows that the first file's movie was not replaced.
  const std::vector<cv::Mat> still(3, testing::solid_frame(64, 48, {9, 9, 9}));
  int case_number = 0;
  for (const card_case& c : cases) {
    SCOPED_TRACE(std::string(c.file_system) + ": " + c.first + ", " + c.second);
    // Each case gets a numbered folder of its own, since the earlier cards stay mounted until
    // TearDown.
    const fs::path card = mount_card(dir_ / std::to_string(++case_number), c.mkfs, c.mount);
    if (card.empty()) {
      std::printf("no %s card here (root, a loop device, %s and %s): case skipped\n", c.file_system,
                  c.mkfs, c.mount);
      continue;
    }
    testing::write_lossless_clip(card / c.first, moving);
    testing::write_lossless_clip(card / c.second, still);
    file_queue queue;
    queue.add(list_inputs({card.string()}));
    ASSERT_EQ(queue.files().size(), 2u);
    std::ostringstream console;
    convert_options options;
    options.console = &console;
    // With one CPU each file is finished before the next is asked for. The loop ends after one
    // conversion, because the second row is skipped and nothing is left to start.
    while (const auto started = queue.start_next(1)) {
      queue.finish(started->index,
                   convert_queued(queue.files()[started->index].path, convert_movie, options));
    }
    EXPECT_EQ(result_text(queue.files()[0]), "4 frames kept");
    EXPECT_EQ(result_text(queue.files()[1]),
              std::string("skipped: same movie name as card/") + c.first);
    EXPECT_EQ(testing::read_all_frames(output_path_for((card / c.first).string())).size(), 4u)
        << "the first file's movie is kept";
  }
}
#endif

}  // namespace
}  // namespace stirreel
