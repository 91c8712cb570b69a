// The window with many files, in a real X server (Xvfb, started by main):
// several files chosen in Qt's own open-file dialog, files and folders
// dropped as Qt delivers a drop, files joining a running queue, a stop, and
// a row opening its movie.
#include "main_window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDesktopServices>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "thread_starts.h"
#include "window_thread.h"

namespace stirreel {

// Stands in for the platform's player: remembers the URLs it was asked to open.
class url_recorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url); }
};

namespace {

namespace fs = testing::fs;

std::string bytes_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Handles events until `done` holds, for at most 30 s.
template <typename Condition>
bool wait_until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class WindowQueue : public testing::temp_dir_test {
 protected:
  void TearDown() override {
    window_.reset();
    testing::temp_dir_test::TearDown();
  }

  // A clip whose frames after the first all moved: 4 of them unless told.
  void moving_clip(const fs::path& path, int frames = 5) {
    fs::create_directories(path.parent_path());
    std::vector<cv::Mat> clip;
    for (int i = 0; i < frames; ++i) clip.push_back(testing::textured_frame(64, 48, 10 * i));
    testing::write_lossless_clip(path, clip);
  }
  void still_clip(const fs::path& path) {
    fs::create_directories(path.parent_path());
    testing::write_lossless_clip(path,
                                 std::vector<cv::Mat>(3, testing::solid_frame(64, 48, {9, 9, 9})));
  }
  void text_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "not a video\n";
  }

  // Opens the window with `cpus` to share among its files: one file at a
  // time unless told.
  void open(files_chooser choose = platform_files_chooser, movie_converter convert = convert_movie,
            unsigned cpus = 1) {
    const files_chooser counted = [this, choose = std::move(choose)](QWidget* parent,
                                                                     const QString& start,
                                                                     const QString& filter) {
      QStringList chosen = choose(parent, start, filter);
      ++answered_;
      return chosen;
    };
    window_ = std::make_unique<MainWindow>(QStringLiteral("stirreel"),
                                           MainWindow::event_loop::leave_to_caller, counted,
                                           std::move(convert));
    window_->use_cpus(cpus);
    QVERIFY(QTest::qWaitForWindowExposed(&window_->window()));
  }

  QPushButton& button() const { return *window_->window().findChild<QPushButton*>(); }
  QTreeWidget& rows() const { return *window_->window().findChild<QTreeWidget*>(); }

  // Every row as "name: result".
  std::vector<std::string> shown_rows() const {
    std::vector<std::string> shown;
    for (int i = 0; i < rows().topLevelItemCount(); ++i) {
      const QTreeWidgetItem* row = rows().topLevelItem(i);
      shown.push_back(row->text(0).toStdString() + ": " + row->text(1).toStdString());
    }
    return shown;
  }

  // The line above the bar, when it shows.
  QString queue_line() const {
    for (const QLabel* label : window_->window().findChildren<QLabel*>()) {
      if (label->isVisible() && label->text().contains(" running, ")) return label->text();
    }
    return {};
  }

  QString summary() const {
    for (const QLabel* label : rows().parentWidget()->findChildren<QLabel*>()) {
      if (label->isVisible()) return label->text();
    }
    return {};
  }

  // Drops `paths` as a file manager does: file URLs that carry each path's
  // bytes, percent-encoded.
  void drop(const std::vector<fs::path>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const fs::path& path : paths) {
      urls.push_back(QUrl::fromEncoded(
          "file://" + QByteArray::fromStdString(path.string()).toPercentEncoding("/")));
    }
    data->setUrls(urls);
    QWidget& target = window_->window();
    const QPointF at(target.width() / 2.0, target.height() - 20.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &enter);
    EXPECT_TRUE(enter.isAccepted()) << "the window takes the drag";
    QDropEvent dropped(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&target, &dropped);
    EXPECT_TRUE(dropped.isAccepted());
    delete data;
  }

  bool run_over() const { return !window_->listing() && !window_->queue().busy(); }

  // Presses the button and handles events until the dialog was answered
  // and the run it started is over.
  bool press_and_wait(Qt::MouseButton mouse_button = Qt::LeftButton) {
    const int answered = answered_;
    QTest::mousePress(&button(), mouse_button);
    return wait_until([this, answered] { return answered_ > answered && run_over(); });
  }

  int answered_ = 0;  // how many times the dialog was answered

  void escape() {
    QCoreApplication::postEvent(&window_->window(),
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  }
  // Escape handled before this returns, on the window's thread: from a
  // conversion's action, the stop is then seen at its next frame, however
  // slowly the window's thread comes round to its events.
  void escape_now() {
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&window_->window(), &key);
  }

  bool unfinished_movies_in(const fs::path& folder) const {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().find(".unfinished-") != std::string::npos) return true;
    }
    return false;
  }

  testing::window_thread window_thread_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(WindowQueue, SeveralFilesChosenInTheDialogAreConvertedInTurn) {
  moving_clip(dir_ / "b clip.avi");
  still_clip(dir_ / "a.avi");
  text_file(dir_ / "notes.mp4");
  open();
  // The person types three names, quoted as the dialog takes several, and
  // presses Return.
  // The dialog has its own loop: the person acts from a timer in it.
  bool answered = false;
  QTimer person;
  person.setInterval(10);
  QObject::connect(&person, &QTimer::timeout, [this, &answered, &person] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    person.stop();
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    dialog->setDirectory(QString::fromStdString(dir_.string()));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    name->setText(QStringLiteral("\"b clip.avi\" \"a.avi\" \"notes.mp4\""));
    QTest::keyClick(name, Qt::Key_Return);
    answered = true;
  });
  person.start();
  ASSERT_TRUE(press_and_wait(Qt::RightButton));
  ASSERT_TRUE(answered);

  EXPECT_EQ(shown_rows(), (std::vector<std::string>{"b clip.avi: 4 frames kept", "a.avi: no motion",
                                                    "notes.mp4: not a video"}));
  EXPECT_EQ(summary(), "3 files: 1 with motion, 1 without, 1 not a video");
  EXPECT_EQ(window_->file_name(), "Not support file") << "the last file's status, as for one file";
  EXPECT_EQ(testing::read_all_frames(dir_ / "b clip_move.mov").size(), 4u);
  EXPECT_TRUE(fs::exists(dir_ / "a_move.mov"));
  EXPECT_FALSE(fs::exists(dir_ / "notes_move.mov")) << "nothing written for a failure";
  EXPECT_GE(window_->window().height(), 600) << "the window grew for the list";
}

TEST_F(WindowQueue, DroppedFoldersBringTheirFilesInNameOrderWithoutOutputs) {
  moving_clip(dir_ / "cam" / "clip10.avi");
  still_clip(dir_ / "cam" / "clip9.avi");
  moving_clip(dir_ / "cam" / "day 2" / "\xe6\x98\xa0\xe5\x83\x8f.avi");
  text_file(dir_ / "cam" / "clip9_move.mov");  // an output of an earlier run
  moving_clip(dir_ / "loose.avi");
  open();
  drop({dir_ / "cam", dir_ / "loose.avi", dir_ / "cam" / "clip9.avi"});
  ASSERT_TRUE(wait_until([this] { return run_over(); }));

  EXPECT_EQ(shown_rows(),
            (std::vector<std::string>{"cam/clip9.avi: no motion", "cam/clip10.avi: 4 frames kept",
                                      "cam/day 2/\xe6\x98\xa0\xe5\x83\x8f.avi: 4 frames kept",
                                      "loose.avi: 4 frames kept"}));
  EXPECT_EQ(summary(), "4 files: 3 with motion, 1 without");
  EXPECT_EQ(
      testing::read_all_frames(dir_ / "cam" / "day 2" / "\xe6\x98\xa0\xe5\x83\x8f_move.mov").size(),
      4u);
  EXPECT_FALSE(fs::exists(dir_ / "cam" / "clip9_move_move.mov")) << "an output is no input";

  // A drag that brings no local file is not taken.
  auto* data = new QMimeData;
  data->setUrls({QUrl(QStringLiteral("https://example.invalid/clip.mp4"))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window_->window(), &enter);
  EXPECT_FALSE(enter.isAccepted());
  delete data;
}

// Under a limit on the process's threads, a listing and a conversion whose
// threads cannot start run on the window's own: slower, never lost. (Qt's own
// threads are left to start: its painting waits for them.)
TEST_F(WindowQueue, WhereNoThreadOfOursCanStartTheFilesAreStillConverted) {
  moving_clip(dir_ / "cam" / "a.avi");
  moving_clip(dir_ / "cam" / "b.avi");
  open(platform_files_chooser, convert_movie, 2);
  testing::fail_thread_starts(1, true, testing::counted_starts::std_thread);
  drop({dir_ / "cam"});
  const bool over = wait_until([this] { return run_over(); });
  testing::fail_thread_starts(0);
  ASSERT_TRUE(over);
  EXPECT_EQ(shown_rows(),
            (std::vector<std::string>{"cam/a.avi: 4 frames kept", "cam/b.avi: 4 frames kept"}));
  for (const char* movie : {"a_move.mov", "b_move.mov"}) {
    EXPECT_EQ(testing::read_all_frames(dir_ / "cam" / movie).size(), 4u) << movie;
  }
}

TEST_F(WindowQueue, DropsInQuickSuccessionMakeOneListInTheirOrder) {
  moving_clip(dir_ / "b" / "1.avi");
  moving_clip(dir_ / "b" / "2.avi");
  still_clip(dir_ / "a" / "3.avi");
  open();
  drop({dir_ / "b"});
  drop({dir_ / "a"});
  // Both listings are done before the window's thread takes either.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(wait_until([this] { return run_over(); }));
  EXPECT_EQ(shown_rows(),
            (std::vector<std::string>{"b/1.avi: 4 frames kept", "b/2.avi: 4 frames kept",
                                      "a/3.avi: no motion"}));
}

TEST_F(WindowQueue, ALoneDroppedFileBehavesAsOneChosenFile) {
  moving_clip(dir_ / "clip.avi");
  open();
  drop({dir_ / "clip.avi"});
  ASSERT_TRUE(wait_until([this] { return run_over(); }));
  EXPECT_EQ(window_->file_name(),
            "Generated\n" + QString::fromStdString((dir_ / "clip_move.mov").string()));
  EXPECT_FALSE(rows().isVisible()) << "no list for one file";
  EXPECT_EQ(window_->window().size(), QSize(500, 350));
}

// A converter that slows every frame down (20 ms, half the window's
// progress interval), so that the test can act while a file is being
// converted, and counts the key waits of each file. `act` runs on the
// window's thread, as a person's actions do, while the conversion waits.
struct slow_converter {
  std::function<void(const std::string& filename, int call)> act;
  testing::window_thread window_thread;
  movie_converter converter() {
    return [this](const std::string& filename, const convert_options& options) {
      convert_options slowed = options;
      int call = 0;
      slowed.wait_key = [this, &filename, &call, options](int delay, const run_progress& progress) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++call;
        if (act) window_thread.run([this, &filename, call] { act(filename, call); });
        return options.wait_key(delay, progress);
      };
      return convert_movie(filename, slowed);
    };
  }
};

files_chooser choosing(std::vector<fs::path> paths) {
  return [paths](QWidget*, const QString&, const QString&) {
    QStringList chosen;
    for (const fs::path& path : paths) chosen.push_back(QString::fromStdString(path.string()));
    return chosen;
  };
}

TEST_F(WindowQueue, FilesDroppedDuringARunJoinItAndTheLineSaysHowManyAreDone) {
  for (const char* name : {"1.avi", "2.avi", "3.avi"}) moving_clip(dir_ / name);
  std::vector<QString> lines;
  slow_converter slow;
  slow.act = [this, &lines](const std::string& filename, int call) {
    if (call != 2) return;
    // By the second file the drop during the first has been listed.
    if (filename.ends_with("2.avi")) {
      EXPECT_TRUE(wait_until([this] { return !window_->listing(); }));
    }
    lines.push_back(queue_line());
    // 1.avi is running: it does not join a second time.
    if (filename.ends_with("1.avi")) drop({dir_ / "3.avi", dir_ / "1.avi"});
  };
  open(choosing({dir_ / "1.avi", dir_ / "2.avi"}), slow.converter());
  ASSERT_TRUE(press_and_wait());

  EXPECT_EQ(shown_rows(), (std::vector<std::string>{"1.avi: 4 frames kept", "2.avi: 4 frames kept",
                                                    "3.avi: 4 frames kept"}));
  EXPECT_EQ(lines, (std::vector<QString>{"1 running, 0 of 2 done", "1 running, 1 of 3 done",
                                         "1 running, 2 of 3 done"}));
  EXPECT_EQ(summary(), "3 files: 3 with motion");
}

TEST_F(WindowQueue, EscapeFinishesTheRunningFileAndLeavesTheRestNotDone) {
  for (const char* name : {"1.avi", "2.avi", "3.avi"}) moving_clip(dir_ / name, 12);
  slow_converter slow;
  slow.act = [this](const std::string& filename, int call) {
    if (filename.ends_with("2.avi") && call == 2) escape_now();
  };
  open(choosing({dir_ / "1.avi", dir_ / "2.avi", dir_ / "3.avi"}), slow.converter());
  ASSERT_TRUE(press_and_wait());

  const std::vector<std::string> rows_shown = shown_rows();
  ASSERT_EQ(rows_shown.size(), 3u);
  EXPECT_EQ(rows_shown[0], "1.avi: 11 frames kept");
  EXPECT_TRUE(rows_shown[1].starts_with("2.avi: ") && rows_shown[1].ends_with(", stopped"))
      << rows_shown[1];
  EXPECT_EQ(rows_shown[2], "3.avi: not done");
  EXPECT_EQ(summary(), "3 files: 2 with motion, 1 not done");
  EXPECT_FALSE(fs::exists(dir_ / "3_move.mov"));
  EXPECT_FALSE(testing::read_all_frames(dir_ / "2_move.mov").empty()) << "a finished movie";
  EXPECT_TRUE(window_->window().isVisible());
}

TEST_F(WindowQueue, AStopReachesARunOfFilesThatAreNoVideos) {
  std::vector<fs::path> notes;
  for (int i = 0; i < 2000; ++i) {
    notes.push_back(dir_ / "notes" / (std::to_string(i) + ".mp4"));
    text_file(notes.back());
  }
  // Escape comes while the first file is converted.
  std::atomic<bool> escaped{false};
  open(choosing(notes),
       [this, &escaped](const std::string& filename, const convert_options& options) {
         if (!escaped.exchange(true)) window_thread_.run([this] { escape(); });
         return convert_movie(filename, options);
       });
  ASSERT_TRUE(press_and_wait());
  EXPECT_TRUE(summary().startsWith("2000 files: ")) << summary().toStdString();
  EXPECT_TRUE(summary().endsWith(" not done")) << summary().toStdString();
}

TEST_F(WindowQueue, AMovieOfTheRunIsNeverReplacedByAnotherFileOfTheSameName) {
  moving_clip(dir_ / "cam" / "clip.avi");
  testing::write_mp4_clip(dir_ / "cam" / "clip.mp4",
                          std::vector<cv::Mat>(3, testing::solid_frame(64, 48, {9, 9, 9})));
  moving_clip(dir_ / "cam" / "other.avi");
  open(platform_files_chooser, convert_movie, 15);
  drop({dir_ / "cam"});
  ASSERT_TRUE(wait_until([this] { return run_over(); }));
  EXPECT_EQ(shown_rows(),
            (std::vector<std::string>{"cam/clip.avi: 4 frames kept",
                                      "cam/clip.mp4: skipped: same movie name as cam/clip.avi",
                                      "cam/other.avi: 4 frames kept"}));
  EXPECT_EQ(summary(), "3 files: 2 with motion, 1 skipped");
  EXPECT_EQ(testing::read_all_frames(dir_ / "cam" / "clip_move.mov").size(), 4u);
  EXPECT_TRUE(fs::exists(dir_ / "cam" / "clip.mp4"));
}

#ifndef _WIN32
TEST_F(WindowQueue, NamesThatAreNotUtf8AreConverted) {
  // Bytes an old camera's card may hold: Latin-1, not UTF-8.
  moving_clip(dir_ / "caf\xe9.avi");
  moving_clip(dir_ / "card" / "r\xe9sum\xe9.avi");
  moving_clip(dir_ / "card" / "\xe9t\xe9.avi");
  // Qt's own dialog gives a name as Qt shows it, with U+FFFD for such bytes.
  const files_chooser as_qt_shows_them = [this](QWidget*, const QString&, const QString&) {
    return QStringList{QFile::decodeName((dir_ / "card" / "r\xe9sum\xe9.avi").c_str()),
                       QFile::decodeName((dir_ / "card" / "\xe9t\xe9.avi").c_str())};
  };
  open(as_qt_shows_them);
  ASSERT_TRUE(press_and_wait());
  EXPECT_EQ(testing::read_all_frames(dir_ / "card" / "r\xe9sum\xe9_move.mov").size(), 4u);
  EXPECT_EQ(testing::read_all_frames(dir_ / "card" / "\xe9t\xe9_move.mov").size(), 4u);

  drop({dir_ / "caf\xe9.avi"});
  ASSERT_TRUE(wait_until([this] { return run_over(); }));
  EXPECT_EQ(window_->file_name(),
            "Generated\n" + QFile::decodeName((dir_ / "caf\xe9_move.mov").c_str()));
  EXPECT_EQ(testing::read_all_frames(dir_ / "caf\xe9_move.mov").size(), 4u);
}
#endif

TEST_F(WindowQueue, AFailureMessageNamesItsFileAfterTheListGrew) {
  moving_clip(dir_ / "first.avi");
  moving_clip(dir_ / "second.avi");
  std::vector<fs::path> many;
  for (int i = 0; i < 600; ++i) {
    many.push_back(dir_ / "many" / (std::to_string(i) + ".mp4"));
    text_file(many.back());
  }
  // The first file's conversion waits while the list grows by a drop, many
  // times over its size, and then fails.
  const movie_converter failing_after_a_drop = [this, &many](const std::string& filename,
                                                             const convert_options& options) {
    if (filename.ends_with("first.avi")) {
      window_thread_.run([this, &many] { drop({dir_ / "many"}); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline) {
        bool listed = false;
        window_thread_.run([this, &listed] { listed = window_->queue().files().size() > 500; });
        if (listed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      throw std::runtime_error("the video library failed");
    }
    return convert_movie(filename, options);
  };
  open(choosing({dir_ / "first.avi", dir_ / "second.avi"}), failing_after_a_drop);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(press_and_wait());
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("stirreel: conversion of " + (dir_ / "first.avi").string() +
                        " failed: the video library failed\n"),
            std::string::npos)
      << errors;
  EXPECT_EQ(window_->queue().files().size(), 602u);
  EXPECT_EQ(shown_rows()[0], "first.avi: could not convert");
}

// Several files side by side: each file's movie and block of console lines
// are what the command line gives for that file with the same CPUs, the
// blocks come out whole and in the list's order, the line above the bar
// counts the files running and done, and Escape stops every running file.
TEST_F(WindowQueue, FilesSideBySideGiveWhatTheCommandLineGivesEach) {
  std::vector<fs::path> clips;
  for (int i = 0; i < 8; ++i) {
    const fs::path clip = dir_ / "win" / ("clip" + std::to_string(i) + ".avi");
    if (i % 3 == 2) {
      still_clip(clip);
    } else {
      moving_clip(clip, 6 + i);
    }
    clips.push_back(clip);
  }
  std::string expected_lines;
  for (const fs::path& clip : clips) {
    const fs::path copy = dir_ / "cli" / clip.filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(clip, copy);
    std::ostringstream console;
    convert_options options;
    options.console = &console;
    options.cpus = 3;  // each file's share of 15 CPUs, five at once
    convert_movie(copy.string(), options);
    expected_lines += console.str();
  }

  std::set<std::size_t> most_running;
  std::vector<QString> lines;
  slow_converter slow;
  slow.act = [this, &most_running, &lines](const std::string&, int) {
    most_running.insert(window_->queue().count(file_result::running));
    lines.push_back(queue_line());
  };
  open(choosing(clips), slow.converter(), 15);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(press_and_wait());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected_lines);

  EXPECT_EQ(*most_running.rbegin(), 5u) << "five files at once on 15 CPUs";
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "5 running, 0 of 8 done") != lines.end());
  for (const fs::path& clip : clips) {
    const std::string movie = output_path_for(clip.string());
    const std::string cli_movie = output_path_for((dir_ / "cli" / clip.filename()).string());
    EXPECT_EQ(bytes_of(movie), bytes_of(cli_movie)) << movie;
  }

  // Escape during the run stops every running file: each finishes its movie.
  for (const fs::path& clip : clips) fs::remove(output_path_for(clip.string()));
  slow.act = [this](const std::string& filename, int call) {
    // At the first frame, handled at once: a still clip's three frames
    // would otherwise be done before a posted key reached the window.
    if (filename.ends_with("clip0.avi") && call == 1) {
      QKeyEvent escape_key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(&window_->window(), &escape_key);
    }
  };
  ASSERT_TRUE(press_and_wait());
  const std::vector<std::string> rows_shown = shown_rows();
  ASSERT_EQ(rows_shown.size(), 8u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(rows_shown[i].ends_with(", stopped")) << rows_shown[i];
    EXPECT_TRUE(fs::exists(output_path_for(clips[i].string()))) << "a finished movie";
  }
  for (std::size_t i = 5; i < 8; ++i) {
    EXPECT_TRUE(rows_shown[i].ends_with(": not done")) << rows_shown[i];
    EXPECT_FALSE(fs::exists(output_path_for(clips[i].string())));
  }
}

TEST_F(WindowQueue, OpeningARowOpensItsMovie) {
  moving_clip(dir_ / "a.avi");
  text_file(dir_ / "b.mp4");
  url_recorder player;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &player, "open");
  open(choosing({dir_ / "a.avi", dir_ / "b.mp4"}));
  ASSERT_TRUE(press_and_wait());

  // The list has just been shown: let it be laid out before it is used. A
  // row is opened as the platform activates it (Return here, a double click
  // on most desktops).
  ASSERT_TRUE(
      wait_until([this] { return rows().visualItemRect(rows().topLevelItem(1)).isValid(); }));
  for (int i = 0; i < 2; ++i) {
    rows().setCurrentItem(rows().topLevelItem(i));
    QTest::keyClick(&rows(), Qt::Key_Return);
  }
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  EXPECT_EQ(
      player.opened,
      QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((dir_ / "a_move.mov").string()))})
      << "the failed row has no movie to open";
}

TEST_F(WindowQueue, ADroppedCardGivesTheVideosMovieNotItsProxy) {
  const fs::path media = dir_ / "DCIM" / "100MEDIA";
  std::vector<cv::Mat> proxy;
  std::vector<cv::Mat> video;
  for (int i = 0; i < 5; ++i) {
    proxy.push_back(testing::textured_frame(32, 24, 10 * i));
    video.push_back(testing::textured_frame(96, 64, 10 * i));
  }
  fs::create_directories(media);
  testing::write_mp4_clip(media / "proxy.mp4", proxy);
  fs::rename(media / "proxy.mp4", media / "DJI_0001.LRF");  // an MP4 under its own extension
  testing::write_mp4_clip(media / "DJI_0001.MP4", video);
  std::ofstream(media / "DJI_0001.SRT") << "1\n00:00:00,000 --> 00:00:00,033\nF/2.8, SS 1000\n";
  open();
  drop({dir_ / "DCIM"});
  ASSERT_TRUE(wait_until([this] { return run_over(); }));
  EXPECT_EQ(window_->queue().files().size(), 1u);
  EXPECT_EQ(window_->file_name(),
            "Generated\n" + QString::fromStdString((media / "DJI_0001_move.mov").string()));
  const std::vector<cv::Mat> movie = testing::read_all_frames(media / "DJI_0001_move.mov");
  ASSERT_FALSE(movie.empty());
  EXPECT_EQ(movie.front().size(), cv::Size(96, 64)) << "the video's movie, not the proxy's";
}

// What arrives while a stop winds down joins a run after it; what was
// still being listed when the stop came is given up with a row each. No
// row is left waiting with nothing running.
TEST_F(WindowQueue, WhatArrivesDuringAStopJoinsARunAfterIt) {
  for (const char* name : {"1.avi", "2.avi", "late.avi"}) moving_clip(dir_ / name, 12);
  slow_converter slow;
  slow.act = [this](const std::string& filename, int call) {
    if (filename.ends_with("1.avi") && call == 2) {
      escape_now();
      // 1.avi sees the stop at its next frame: the drop comes during the stop.
      drop({dir_ / "late.avi"});
    }
  };
  open(choosing({dir_ / "1.avi", dir_ / "2.avi"}), slow.converter());
  ASSERT_TRUE(press_and_wait());
  EXPECT_EQ(shown_rows(), std::vector<std::string>{"late.avi: 11 frames kept"}) << "a new run";
  EXPECT_FALSE(rows().isVisible()) << "of one file: no list";
  ASSERT_EQ(window_->queue().files().size(), 1u);
  EXPECT_EQ(window_->queue().files()[0].shown, "late.avi");
  EXPECT_EQ(result_text(window_->queue().files()[0]), "11 frames kept");
  EXPECT_TRUE(testing::read_all_frames(dir_ / "1_move.mov").size() >= 1u) << "the stopped movie";
  EXPECT_FALSE(fs::exists(dir_ / "2_move.mov"));
  EXPECT_FALSE(window_->window().findChild<QProgressBar*>()->isVisible());
}

TEST_F(WindowQueue, ACloseDuringAStopClosesOnceTheMoviesAreFinished) {
  for (const char* name : {"1.avi", "2.avi"}) moving_clip(dir_ / name, 12);
  bool closed_at_once = true;
  slow_converter slow;
  slow.act = [this, &closed_at_once](const std::string& filename, int call) {
    if (filename.ends_with("1.avi") && call == 2) {
      // All while 1.avi waits at its second frame: the close comes during the stop.
      escape_now();
      closed_at_once = window_->window().close();
      drop({dir_ / "2.avi"});  // after the close: nothing more starts
    }
  };
  open(choosing({dir_ / "1.avi"}), slow.converter());
  ASSERT_TRUE(press_and_wait());
  EXPECT_FALSE(closed_at_once) << "the close waits for the movie";
  EXPECT_TRUE(wait_until([this] { return !window_->window().isVisible(); }));
  EXPECT_TRUE(result_text(window_->queue().files()[0]).ends_with(", stopped"));
  EXPECT_FALSE(testing::read_all_frames(dir_ / "1_move.mov").empty());
  EXPECT_FALSE(fs::exists(dir_ / "2_move.mov"));
  EXPECT_FALSE(unfinished_movies_in(dir_));
}

TEST_F(WindowQueue, EscapeDuringAListingGivesItUp) {
  for (int i = 0; i < 3000; ++i)
    text_file(dir_ / "many" / ("sub" + std::to_string(i % 30)) / (std::to_string(i) + ".mp4"));
  open();
  drop({dir_ / "many"});
  ASSERT_TRUE(window_->listing() || window_->busy());
  escape();
  ASSERT_TRUE(wait_until([this] { return run_over(); }));
  EXPECT_TRUE(window_->queue().count(file_result::not_done) > 0)
      << summary().toStdString() << " " << window_->queue().files().size();
  EXPECT_EQ(window_->queue().count(file_result::waiting), 0u);
  EXPECT_LT(window_->queue().count(file_result::not_a_video), 3000u) << "the stop came in time";
}

// A file whose listing lands in the same pass of the event loop as the last
// running file's end runs under the window's control: with its bar, and
// stopped by Escape.
TEST_F(WindowQueue, AFileArrivingAsTheRunEndsIsStoppedByEscape) {
  moving_clip(dir_ / "first.avi", 3);
  moving_clip(dir_ / "next.avi", 40);
  bool bar_shown = false;
  std::promise<void> blocking;  // the window's thread is kept busy from then on
  std::jthread blocker;
  slow_converter slow;
  slow.act = [this, &bar_shown](const std::string& filename, int call) {
    if (filename.ends_with("next.avi") && call == 3) {
      bar_shown = window_->window().findChild<QProgressBar*>()->isVisible();
      escape();
    }
  };
  const movie_converter slowed = slow.converter();
  open(platform_files_chooser, [this, &blocker, &blocking, slowed](const std::string& filename,
                                                                   const convert_options& options) {
    std::string movie = slowed(filename, options);
    if (filename.ends_with("first.avi")) {
      // The window's thread is kept busy while this conversion returns
      // and then while next.avi, dropped, is listed: the end and the
      // listing come back in that order, in one pass of the loop.
      blocker = std::jthread([this, &blocking] {
        window_thread_.run([this, &blocking] {
          blocking.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          drop({dir_ / "next.avi"});
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
      });
      blocking.get_future().wait();
    }
    return movie;
  });
  drop({dir_ / "first.avi"});
  EXPECT_TRUE(wait_until([this] { return window_->queue().files().size() == 2 && run_over(); }))
      << window_->queue().summary();
  blocker.join();
  EXPECT_TRUE(bar_shown) << "the bar shows while it runs";
  const std::vector<std::string> rows_shown = shown_rows();
  ASSERT_EQ(rows_shown.size(), 2u);
  EXPECT_EQ(rows_shown[0], "first.avi: 2 frames kept");
  EXPECT_TRUE(rows_shown[1].ends_with(", stopped")) << rows_shown[1];
}

// Drops that land while the file dialog is open run beside it, and the
// choice joins their run; a window closed meanwhile starts nothing.
TEST_F(WindowQueue, DropsDuringTheDialogRunBesideItAndTheChoiceJoins) {
  struct dialog_case {
    const char* name;
    bool close_during_dialog;
  };
  const dialog_case cases[] = {{"the choice joins the dropped run", false},
                               {"a close during the dialog starts nothing more", true}};
  int case_number = 0;
  for (const dialog_case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(++case_number);
    moving_clip(folder / "dropped" / "a.avi", 12);
    moving_clip(folder / "chosen.avi");
    slow_converter slow;
    open(
        [this, &c, &folder](QWidget*, const QString&, const QString&) {
          // The person drops a folder while the dialog is open and waits
          // for its file to start, as a modal dialog's loop would.
          drop({folder / "dropped"});
          EXPECT_TRUE(wait_until([this] {
            return !window_->queue().files().empty() &&
                   window_->queue().files()[0].result != file_result::waiting;
          }));
          if (c.close_during_dialog) window_->window().close();
          return QStringList{QString::fromStdString((folder / "chosen.avi").string())};
        },
        slow.converter());
    ASSERT_TRUE(press_and_wait());
    if (c.close_during_dialog) {
      EXPECT_TRUE(wait_until([this] { return !window_->window().isVisible(); }));
      EXPECT_FALSE(fs::exists(folder / "chosen_move.mov")) << "nothing starts in a closed window";
      EXPECT_TRUE(fs::exists(folder / "dropped" / "a_move.mov")) << "a finished movie";
    } else {
      EXPECT_EQ(shown_rows(), (std::vector<std::string>{"dropped/a.avi: 11 frames kept",
                                                        "chosen.avi: 4 frames kept"}));
    }
    window_.reset();
  }
}

// A session's end (Windows' WM_ENDSESSION reaches Qt's aboutToQuit, after
// which the process is ended): every running file finishes its movie first.
TEST_F(WindowQueue, ASessionsEndFinishesTheRunningMoviesFirst) {
  std::vector<fs::path> clips;
  for (const char* name : {"1.avi", "2.avi", "3.avi"}) {
    moving_clip(dir_ / name, 40);
    clips.push_back(dir_ / name);
  }
  slow_converter slow;
  open(choosing(clips), slow.converter(), 15);
  QTest::mousePress(&button(), Qt::LeftButton);
  ASSERT_TRUE(wait_until([this] { return window_->queue().count(file_result::running) == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
  // No event handled since: it all happened in the signal.
  EXPECT_FALSE(window_->busy());
  EXPECT_FALSE(unfinished_movies_in(dir_));
  for (std::size_t i = 0; i < clips.size(); ++i) {
    EXPECT_TRUE(result_text(window_->queue().files()[i]).ends_with(", stopped"))
        << result_text(window_->queue().files()[i]);
    const std::vector<cv::Mat> movie = testing::read_all_frames(output_path_for(clips[i].string()));
    EXPECT_FALSE(movie.empty()) << clips[i];
    EXPECT_LT(movie.size(), 39u) << "stopped midway";
  }
}

// Starts an X server of our own, so that the suite needs no display of the
// machine's and leaves none behind; returns its pid, or 0 when none started.
pid_t start_xvfb() {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return 0;
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(pipe_ends[0]);
    const std::string fd = std::to_string(pipe_ends[1]);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_ends[1]);
  std::string number;
  char c;
  while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(pipe_ends[0]);
  if (number.empty()) return 0;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return server;
}

}  // namespace
}  // namespace stirreel

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const pid_t server = stirreel::start_xvfb();
  if (server == 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Qt's own dialog, whatever desktop the machine has.
  qunsetenv("QT_QPA_PLATFORMTHEME");
  qunsetenv("XDG_CURRENT_DESKTOP");
  int status;
  {
    QApplication application(argc, argv);
    status = RUN_ALL_TESTS();
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return status;
}

#include "window_queue_test.moc"
