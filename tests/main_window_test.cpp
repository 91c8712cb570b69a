// The window on Qt's offscreen platform, with a stand-in for the person who
// answers the file dialog.
#include "main_window.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "hostile_inputs.h"
#include "test_support.h"
#include "window_thread.h"

namespace stirreel {
namespace {

// Answers the dialog from a script and remembers how it was asked.
struct scripted_person {
  QString answer;
  int asked = 0;
  QWidget* parent = nullptr;
  QString start_directory;
  QString filter;

  // The returned function holds this object's address, so the object must outlive the window it is
  // given to and stay where it is. Tests change `answer` between presses and the next dialog sees
  // it.
  file_chooser chooser() {
    return [this](QWidget* dialog_parent, const QString& start, const QString& patterns) {
      ++asked;
      parent = dialog_parent;
      start_directory = start;
      filter = patterns;
      return answer;
    };
  }
};

// Handles events until `done` holds, for at most 30 s.
template <typename Condition>
bool wait_until(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // processEvents returns early when nothing is pending, so the short sleep after it keeps the
    // loop from spinning. Events have to be handled here because nothing else runs an event loop
    // while a test waits.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asked once more, so that a condition met in the very last round still counts although the
  // deadline has passed.
  return done();
}

// The fixture the window tests share. `open` builds a window whose dialog is answered by
// `person_`, and `press` drives one whole run through it. No event loop runs in between, so
// whatever the window does later happens only while a test handles events.
class Window : public testing::temp_dir_test {
 protected:
  std::unique_ptr<MainWindow> open(movie_converter convert = convert_movie,
                                   const QString& argument_zero = "stirreel") {
    return std::make_unique<MainWindow>(argument_zero, MainWindow::event_loop::leave_to_caller,
                                        person_.chooser(), std::move(convert));
  }

  static QPushButton& button_of(const MainWindow& window) {
    return *window.window().findChild<QPushButton*>();
  }

  // Presses the button as a person does and handles events until the
  // dialog was answered and the run it started is over.
  void press(MainWindow& window, Qt::MouseButton mouse_button = Qt::LeftButton) {
    // A window may be pressed several times, so the count before this press is the mark to pass.
    // Waiting for `busy()` to be false would not do alone: it could hold before the dialog was
    // even opened.
    const int asked = person_.asked;
    QTest::mousePress(&button_of(window), mouse_button);
    EXPECT_TRUE(wait_until([&] { return person_.asked > asked && !window.busy(); }));
  }

  // Lives in the fixture, so it outlasts the windows whose choosers point at it, including the one
  // a derived fixture keeps as a member.
  scripted_person person_;
};

TEST_F(Window, ShowsItsFourWidgetsStackedAndCentred) {
  const auto window = open();
  const QWidget& top = window->window();
  EXPECT_EQ(top.size(), QSize(500, 350));
  EXPECT_EQ(window->file_name(), "-");

  QList<QLabel*> labels = top.findChildren<QLabel*>();
  // The window also has labels that show only during a run, such as the hint on how to stop; they
  // are dropped here so that the idle layout alone is measured.
  labels.removeIf([](const QLabel* label) { return !label->isVisible(); });
  ASSERT_EQ(labels.size(), 3);
  QList<QWidget*> widgets{labels[0], labels[1], &button_of(*window), labels[2]};
  // findChildren gives the order of the object tree, not of the screen, so the widgets are sorted
  // from top to bottom before they are matched with the table.
  std::sort(widgets.begin(), widgets.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });

  struct expected_widget {
    const char* text;  // nullptr: any text
    int point_size;
    // Pixels between the bottom of the widget above, or the top of the window for the first one,
    // and the top of this one.
    int gap_above;
  };
  const expected_widget expected[] = {
      {"Stirreel", 24, 40},
      {nullptr, 18, 40},
      {"select movie file", 20, 40},
      {"-", 12, 40},
  };
  int bottom_of_previous = 0;
  for (int i = 0; i < 4; ++i) {
    const QWidget* widget = widgets[i];
    SCOPED_TRACE("widget " + std::to_string(i));
    const auto* label = qobject_cast<const QLabel*>(widget);
    const auto* button = qobject_cast<const QPushButton*>(widget);
    const QString text = label ? label->text() : button->text();
    if (expected[i].text) {
      EXPECT_EQ(text, expected[i].text);
    }
    EXPECT_FALSE(text.isEmpty());
    EXPECT_EQ(widget->font().pointSize(), expected[i].point_size);
    EXPECT_EQ(widget->y() - bottom_of_previous, expected[i].gap_above);
    // Whole pixels allow an offset of one: a widget 100 wide at x 200 covers 200 to 299, and its
    // centre comes out as 249 against 500 / 2 = 250.
    EXPECT_NEAR(widget->geometry().center().x(), top.width() / 2, 1) << "centred";
    if (label) {
      EXPECT_EQ(widget->size(), widget->sizeHint()) << "natural size, not stretched";
    }
    // QRect::bottom() is the last row inside the rectangle, hence the 1. A widget at y 40 and 30
    // high has bottom() 69, so the gap is counted from 70 and the next widget belongs at 110.
    bottom_of_previous = widget->geometry().bottom() + 1;
    // The title's gap below it is the credit's gap above; the button's is the status line's.
  }
  EXPECT_EQ(widgets[1]->y() - (widgets[0]->geometry().bottom() + 1), 40);

  // The button is 24 characters wide and one line high.
  const QPushButton& button = button_of(*window);
  const QFontMetrics metrics(button.font());
  EXPECT_GE(button.width(), 24 * metrics.horizontalAdvance('0'));
  EXPECT_LT(button.width(), 25 * metrics.horizontalAdvance('0'));
  EXPECT_GE(button.height(), metrics.lineSpacing());
  EXPECT_LT(button.height(), 2 * metrics.lineSpacing());
}

TEST_F(Window, TheButtonIsGreyAndLighterUnderThePointer) {
  const auto window = open();
  QPushButton& button = button_of(*window);
  const auto background = [&button] {
    // Inside the border and clear of the text.
    return button.grab().toImage().pixelColor(6, 6).name().toStdString();
  };
  EXPECT_EQ(background(), "#999999");
  // Sets the pressed look without a mouse event, so no dialog is opened.
  button.setDown(true);
  EXPECT_EQ(background(), "#aaaaaa") << "pressed";
  button.setDown(false);
  window->window().activateWindow();
  QTest::mouseMove(&button);
  EXPECT_EQ(background(), "#aaaaaa") << "under the pointer";
}

TEST_F(Window, TheButtonTextStaysBlackOnADarkDesktop) {
  // A dark scheme's palette: light text on dark surfaces.
  const QPalette light = QApplication::palette();
  QPalette dark = light;
  for (const auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) {
    dark.setColor(role, Qt::white);
  }
  for (const auto role : {QPalette::Button, QPalette::Window, QPalette::Base}) {
    dark.setColor(role, QColor(0x20, 0x20, 0x20));
  }
  // The palette belongs to the whole application. It is set before the window is built and put
  // back as soon as the picture is taken, so that later tests do not inherit it.
  QApplication::setPalette(dark);
  const auto window = open();
  const QImage image = button_of(*window).grab().toImage();
  QApplication::setPalette(light);
  // Inside the border: the grey, and the text's own pixels.
  int darkest = 255;
  // Both start at the opposite end of the 0 to 255 range, so the first pixel looked at replaces
  // them.
  int lightest = 0;
  for (int y = 4; y < image.height() - 4; ++y) {
    for (int x = 4; x < image.width() - 4; ++x) {
      darkest = std::min(darkest, image.pixelColor(x, y).lightness());
      lightest = std::max(lightest, image.pixelColor(x, y).lightness());
    }
  }
  // Smoothed text blends black with the grey around it, so the darkest pixel need not be exactly
  // 0. The grey itself has lightness 0x99, or 153; white text would reach towards 255 and fail the
  // next check.
  EXPECT_LT(darkest, 40) << "the text is painted dark";
  EXPECT_LE(lightest, 0x99) << "and nothing lighter than the grey";
}

TEST_F(Window, AnyMouseButtonOpensTheDialogAtThePress) {
  for (const Qt::MouseButton mouse_button : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton}) {
    SCOPED_TRACE(static_cast<int>(mouse_button));
    // Assigned in place, which keeps the address the chooser captures and sets the count back to 0
    // for each mouse button.
    person_ = scripted_person{};
    const auto window = open();
    press(*window, mouse_button);
    EXPECT_EQ(person_.asked, 1) << "the press alone opens it";
    QTest::mouseRelease(&button_of(*window), mouse_button);
    EXPECT_EQ(person_.asked, 1) << "the release does nothing";
    EXPECT_EQ(person_.parent, &window->window()) << "modal over the window";
    EXPECT_EQ(person_.filter, "(*.avi *.AVI *.mov *.MOV *.mp4 *.MP4)");
  }
}

TEST_F(Window, TheKeyboardDoesNotActivateTheButton) {
  const auto window = open();
  QPushButton& button = button_of(*window);
  // Each key goes to the button and to the window, because a dialog's default button can be
  // triggered by Return without having the focus.
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(&button, key);
    QTest::keyClick(&window->window(), key);
  }
  EXPECT_EQ(person_.asked, 0);
}

TEST_F(Window, TheDialogStartsInTheDirectoryOfTheProgram) {
  const QString working = QDir::currentPath();
  // A relative program path is taken from the working directory and its last component dropped;
  // "./stirreel" must give the plain directory, with no trailing dot.
  const std::pair<QString, QString> cases[] = {
      {"/opt/stirreel/bin/stirreel", "/opt/stirreel/bin"},
      {"build/app/stirreel", working + "/build/app"},
      {"./stirreel", working},
      {"stirreel", working},
  };
  for (const auto& [argument_zero, expected] : cases) {
    SCOPED_TRACE(argument_zero.toStdString());
    const auto window = open(convert_movie, argument_zero);
    press(*window);
    EXPECT_EQ(person_.start_directory, expected);
  }
}

std::string failing_conversion(const std::string&, const convert_options&) {
  throw std::runtime_error("the video library failed");
}

TEST_F(Window, TheStatusLineShowsEachOutcome) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 6; ++i) frames.push_back(testing::textured_frame(64, 48, 10 * i));
  const std::string clip = (dir_ / "clip.avi").string();
  testing::write_lossless_clip(clip, frames);
  std::ofstream(dir_ / "notes.mp4") << "not a video\n";

  struct outcome_case {
    const char* name;
    QString answer;
    movie_converter convert;
    QString expected_status;
  };
  const QString generated =
      "Generated\n" + QString::fromStdString((dir_ / "clip_move.mov").string());
  // One window goes through them all in this order, so each case also shows
  // that the status of the one before does not linger.
  const outcome_case cases[] = {
      {"a converted file", QString::fromStdString(clip), convert_movie, generated},
      {"cancelled after a success", "", convert_movie, "Canceled"},
      {"converted again", QString::fromStdString(clip), convert_movie, generated},
      {"a failure raised by the conversion", QString::fromStdString(clip), failing_conversion,
       "Not support file"},
      {"an unreadable file", QString::fromStdString((dir_ / "notes.mp4").string()), convert_movie,
       "Not support file"},
  };
  movie_converter current;
  // The window receives its converter once, at construction. This one looks up `current` at every
  // call, so a case can swap the conversion without a new window. `current` is declared first and
  // so outlives the window.
  const auto window = open([&current](const std::string& filename, const convert_options& options) {
    return current(filename, options);
  });
  for (const outcome_case& c : cases) {
    SCOPED_TRACE(c.name);
    person_.answer = c.answer;
    // Safe to change between cases because `press` returns only when the window is no longer busy.
    current = c.convert;
    press(*window);
    EXPECT_EQ(window->file_name(), c.expected_status);
  }
  // Six frames in give five out. The failing cases ran after the last success, so they must also
  // have left its movie in place.
  EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), 5u);
}

TEST_F(Window, HoldsOnlyOneQtInTheProcess) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(testing::textured_frame(64, 48, 10 * i));
  const std::string clip = (dir_ / "clip.avi").string();
  testing::write_lossless_clip(clip, frames);
  person_.answer = QString::fromStdString(clip);
  const auto window = open();
  press(*window);
  // The check below means something only after a whole conversion, when the libraries it loads on
  // the way are mapped too.
  ASSERT_TRUE(window->file_name().startsWith("Generated"));

  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_EQ(text.str().find("libQt5"), std::string::npos);
  // Also shows that the map was really read: with an empty text the check before it would pass for
  // nothing.
  EXPECT_NE(text.str().find("libQt6"), std::string::npos);
}

TEST_F(Window, AnswersBrokenAndHostileInputsInTheStatusLine) {
  // These must match the names in hostile_cases letter for letter. The count at the end of the
  // test fails when one is no longer found.
  const std::set<std::string> representative{
      "empty file .mp4",
      "FIFO named clip.mp4",
      "ffconcat list",
      "MP4 cut short, its index missing",
      "frame size changing midway (scaled to the first size)",
      "one pixel wide",
      "output name already a directory",
      "bytes flipped, seed 1, .ts",
  };
  int case_number = 0;
  for (const testing::hostile_case& c : testing::hostile_cases(1)) {
    if (representative.count(c.name) == 0) continue;
    SCOPED_TRACE(c.name);
    ++case_number;
    // A folder for each case, since several use the same input and output names.
    const testing::fs::path folder = dir_ / std::to_string(case_number);
    testing::fs::create_directory(folder);
    c.make(folder);
    person_.answer = QString::fromStdString((folder / c.argument).string());
    const auto window = open();
    press(*window);

    // The first two characters are cut off, as in "./clip_move.mov", because the window prints a
    // full path. An output that is not empty must therefore have at least two characters.
    const std::string output_name = c.output.empty() ? "clip_move.mov" : c.output.substr(2);
    const QString generated =
        "Generated\n" + QString::fromStdString((folder / output_name).string());
    const QString status = window->file_name();
    EXPECT_TRUE(status == generated || status == "Not support file") << status.toStdString();
    if (c.expected == testing::outcome::generated) {
      EXPECT_EQ(status, generated);
    }
    if (c.expected == testing::outcome::not_supported) {
      EXPECT_EQ(status, "Not support file");
    }
  }
  EXPECT_EQ(case_number, static_cast<int>(representative.size()));
}

// A conversion during which the test acts as the person at the window: after
// the key wait's `act_at_call`-th call, `act` runs on the window's thread;
// from then on the window's key wait is called until it answers the stop
// key, which it must do within a few seconds.
class RunningConversion : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    std::vector<cv::Mat> frames;
    for (int i = 0; i < total_frames; ++i)
      frames.push_back(testing::textured_frame(64, 48, 10 * i));
    clip_ = (dir_ / "clip.avi").string();
    testing::write_lossless_clip(clip_, frames);
    person_.answer = QString::fromStdString(clip_);
  }

  // Wraps the conversion in two layers: the converter copies the options the window passes and
  // replaces only `wait_key`, and the replacement still asks the window's own. Both capture by
  // value what must survive this function's return.
  movie_converter acting_at(int act_at_call, std::function<void(MainWindow&)> act) {
    return [this, act_at_call, act](const std::string& filename, const convert_options& options) {
      convert_options acting = options;
      acting.wait_key = [this, act_at_call, act, options](int delay, const run_progress& progress) {
        ++calls_;
        int key = options.wait_key(delay, progress);
        // Only calls made by the conversion are counted, not the repeats below, so `calls_` tells
        // a test whether another frame followed the stop.
        if (calls_ != act_at_call) return key;
        window_thread_.run([this, &act] { act(*window_); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // A posted key press is handled some time after `act` returns, so the first answers may
        // not be the stop key yet. If it never comes, the last answer is returned and the
        // conversion is not stopped here.
        while (key != stop_key && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          key = options.wait_key(delay, progress);
        }
        return key;
      };
      return convert_movie(filename, acting);
    };
  }

  static constexpr int total_frames = 30;
  testing::window_thread window_thread_;
  std::string clip_;
  // Tests read it only after `press` has returned, when the run that counts it is over.
  int calls_ = 0;
  // Declared last and so destroyed first, while the members its converter uses still exist.
  std::unique_ptr<MainWindow> window_;
};

TEST_F(RunningConversion, EscapeStopsTheRunAndKeepsAFinishedMovie) {
  window_ = open(acting_at(3, [](MainWindow& window) {
    // Posted, not sent, so the window's event loop delivers it as it would a real key. Qt takes
    // ownership of a posted event and deletes it.
    QCoreApplication::postEvent(&window.window(),
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  }));
  press(*window_);

  EXPECT_EQ(calls_, 3) << "no frame after the stop";
  EXPECT_EQ(window_->file_name(),
            "Generated\n" + QString::fromStdString((dir_ / "clip_move.mov").string()));
  // The frame at which the stop was answered is kept: three key waits, three frames.
  EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), 3u);
  EXPECT_TRUE(window_->window().isVisible());
}

TEST_F(RunningConversion, ClosingTheWindowFinishesTheMovieFirst) {
  // Starts as true so that the test also fails if the action never ran.
  bool closed_at_once = true;
  window_ = open(acting_at(
      3, [&closed_at_once](MainWindow& window) { closed_at_once = window.window().close(); }));
  press(*window_);

  EXPECT_FALSE(closed_at_once) << "the close waits for the movie";
  EXPECT_EQ(calls_, 3);
  EXPECT_FALSE(window_->window().isVisible()) << "and then happens";
  EXPECT_EQ(testing::read_all_frames(dir_ / "clip_move.mov").size(), 3u);
}

TEST_F(RunningConversion, TheButtonStartsNoSecondConversion) {
  window_ = open(acting_at(2, [](MainWindow& window) {
    // Not the fixture's `press`, which would wait here for the end of the very run this action is
    // part of. The Escape that follows ends that run.
    QTest::mousePress(&button_of(window), Qt::LeftButton);
    QCoreApplication::postEvent(&window.window(),
                                new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
  }));
  press(*window_);
  EXPECT_EQ(person_.asked, 1);
  EXPECT_TRUE(window_->file_name().startsWith("Generated\n"));
}

TEST_F(RunningConversion, ShowsItsProgressWhileItRuns) {
  struct seen {
    QString text;
    int value, maximum;
    bool stop_hint_shown;
  };
  std::vector<seen> shown;
  // Looks the bar up at each call, because `window_` is assigned only further down.
  const auto bar = [this] { return window_->window().findChild<QProgressBar*>(); };
  const auto stop_hint = [this] {
    for (const QLabel* label : window_->window().findChildren<QLabel*>()) {
      if (label->text() == "Press Escape or close the window to stop") return label;
    }
    // The cast gives both returns the same type; a bare nullptr would keep the lambda's return
    // type from being deduced.
    return static_cast<const QLabel*>(nullptr);
  };
  window_ = open([&](const std::string& filename, const convert_options& options) {
    convert_options watched = options;
    // Captures by reference are enough: the run is over when `press` returns, before these locals
    // go.
    watched.wait_key = [&](int delay, const run_progress& progress) {
      // Slow the run down so that the window refreshes several times.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int key = options.wait_key(delay, progress);
      window_thread_.run([&] {
        // Until the first refresh there may be no bar on show or no text in it; such moments are
        // not recorded.
        if (bar() != nullptr && bar()->isVisible() && !bar()->text().isEmpty()) {
          shown.push_back({bar()->text(), bar()->value(), bar()->maximum(),
                           stop_hint() != nullptr && stop_hint()->isVisible()});
        }
      });
      return key;
    };
    return convert_movie(filename, watched);
  });
  ASSERT_NE(bar(), nullptr);
  EXPECT_FALSE(bar()->isVisible()) << "no bar before a run";
  press(*window_);

  ASSERT_FALSE(shown.empty());
  // The bar follows the run a few frames behind: it is refreshed on the
  // window's own thread, a few times a second.
  const int first = shown.front().value;
  EXPECT_GE(first, 2);
  // The percentage is whole and rounded down, multiplied before it is divided: frame 7 gives 700 /
  // 30 = 23, so "Frame 7 of 30 (23%)".
  EXPECT_EQ(shown.front().text,
            QStringLiteral("Frame %1 of 30 (%2%)").arg(first).arg(first * 100 / 30));
  EXPECT_EQ(shown.front().maximum, 30);
  EXPECT_TRUE(shown.front().stop_hint_shown) << "the bar says how to stop";
  std::vector<int> values;
  for (const seen& s : shown) values.push_back(s.value);
  // Several snapshots fall between two refreshes, so 4, 4, 9, 9 becomes 4, 9. Only neighbours are
  // merged: a bar that went back, as in 4, 9, 4, still fails the order check.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  EXPECT_GE(values.size(), 3u) << "the bar advances";
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_FALSE(bar()->isVisible()) << "hidden once the run is over";
  EXPECT_TRUE(stop_hint() == nullptr || !stop_hint()->isVisible());
}

}  // namespace
}  // namespace stirreel

int main(int argc, char** argv) {
  // Has to come before the QApplication, whose constructor picks the platform, so that the tests
  // need no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Must exist before the first widget and outlive the last, so it is made here once for all the
  // tests.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
