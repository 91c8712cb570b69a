#include "main_window.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <limits>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace stirreel {
namespace {

constexpr int window_width = 500;
constexpr int window_height = 350;
constexpr int title_point_size = 24;
constexpr int credit_point_size = 18;
constexpr int button_point_size = 20;
constexpr int status_point_size = 12;
constexpr int title_gap = 40;   // above and below the title
constexpr int button_gap = 40;  // above and below the button
constexpr int button_width_in_characters = 24;
constexpr int button_padding = 4;
constexpr int button_border = 2;
constexpr int progress_width = 360;
constexpr int hint_point_size = 10;
constexpr int progress_gap = 6;  // between the status line and the bar

// Qt's styles would paint the button in the palette of the desktop; a style
// sheet keeps the two greys, and black text on them: a dark desktop's light
// button text would be hard to read on grey.
constexpr char button_style[] =
    "QPushButton { background-color: #999999; color: black; border: 2px outset #bbbbbb;"
    " padding: 4px; }"
    "QPushButton:hover, QPushButton:pressed { background-color: #aaaaaa; }";

QFont font_of_size(int point_size) {
  QFont font = QApplication::font();
  font.setPointSize(point_size);
  return font;
}

QLabel* make_label(const QString& text, int point_size, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font_of_size(point_size));
  label->setTextFormat(Qt::PlainText);  // a file name is shown as it is, never as markup
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

// How often a running conversion lets the window handle its events: often
// enough to feel immediate, rarely enough to cost nothing per frame.
constexpr std::chrono::milliseconds event_interval{40};

// Hands every event of the object it watches to `handle`, which returns true
// for the events it consumed.
class event_hook : public QObject {
 public:
  event_hook(QObject* watched, std::function<bool(QEvent*)> handle)
      : QObject(watched), handle_(std::move(handle)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    return handle_(event) || QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool(QEvent*)> handle_;
};

QString progress_text(const run_progress& progress) {
  QString text = QStringLiteral("Frame %1").arg(progress.frames_read);
  if (progress.frames_total > 0) {
    const auto percent =
        std::min<std::int64_t>(100, progress.frames_read * 100 / progress.frames_total);
    text += QStringLiteral(" of %1 (%2%)").arg(progress.frames_total).arg(percent);
  }
  return text;
}

}  // namespace

QString platform_file_chooser(QWidget* parent, const QString& start_directory,
                              const QString& filter) {
  return QFileDialog::getOpenFileName(parent, QString(), start_directory, filter);
}

QString dialog_start_directory(const QString& argument_zero) {
  return QDir(QFileInfo(argument_zero).path()).absolutePath();
}

MainWindow::MainWindow(const QString& argument_zero, event_loop loop, file_chooser choose_file,
                       movie_converter convert)
    : start_directory_(dialog_start_directory(argument_zero)),
      choose_file_(std::move(choose_file)),
      convert_(std::move(convert)),
      window_(std::make_unique<QWidget>()) {
  window_->resize(window_width, window_height);

  title_ = make_label(QStringLiteral("Stirreel"), title_point_size, window_.get());
  credit_ =
      make_label(QStringLiteral("by the stirreel developers"), credit_point_size, window_.get());
  status_ = make_label(QStringLiteral("-"), status_point_size, window_.get());

  button_ = new QPushButton(QStringLiteral("select movie file"), window_.get());
  button_->setFont(font_of_size(button_point_size));
  button_->setStyleSheet(button_style);
  button_->setFocusPolicy(Qt::NoFocus);  // keyboard activation does nothing
  button_->setAutoDefault(false);
  const QFontMetrics metrics(button_->font());
  const int frame = 2 * (button_padding + button_border);
  button_->setFixedSize(
      metrics.horizontalAdvance(QLatin1Char('0')) * button_width_in_characters + frame,
      metrics.lineSpacing() + frame);
  // The press of any mouse button, at the press itself, is the button's only
  // binding; the release is swallowed so that the button has no action of
  // its own. The second press of a double click counts as a press too.
  new event_hook(button_, [this](QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
      file_dialog(static_cast<QMouseEvent*>(event));
      return true;
    }
    return type == QEvent::MouseButtonRelease;
  });
  new event_hook(window_.get(), [this](QEvent* event) { return on_window_event(event); });

  // The bar and the line under it that says how to stop, shown only while a
  // conversion runs.
  progress_ = new QWidget(window_.get());
  progress_bar_ = new QProgressBar(progress_);
  progress_bar_->setFixedWidth(progress_width);
  progress_bar_->setAlignment(Qt::AlignCenter);
  progress_bar_->setTextVisible(true);
  auto* stop_hint = make_label(QStringLiteral("Press Escape or close the window to stop"),
                               hint_point_size, progress_);
  auto* progress_layout = new QVBoxLayout(progress_);
  progress_layout->setContentsMargins(0, progress_gap, 0, 0);
  progress_layout->setSpacing(progress_gap / 2);
  progress_layout->addWidget(progress_bar_, 0, Qt::AlignHCenter);
  progress_layout->addWidget(stop_hint, 0, Qt::AlignHCenter);
  progress_->hide();

  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addSpacing(title_gap);
  layout->addWidget(title_, 0, Qt::AlignHCenter);
  layout->addSpacing(title_gap);
  layout->addWidget(credit_, 0, Qt::AlignHCenter);
  layout->addSpacing(button_gap);
  layout->addWidget(button_, 0, Qt::AlignHCenter);
  layout->addSpacing(button_gap);
  layout->addWidget(status_, 0, Qt::AlignHCenter);
  layout->addWidget(progress_, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  window_->show();
  if (loop == event_loop::run) QApplication::exec();
}

MainWindow::~MainWindow() = default;

void MainWindow::file_dialog(QMouseEvent* /*event*/) {
  if (converting_) return;  // one conversion at a time
  const QString chosen =
      choose_file_(window_.get(), start_directory_, QString::fromLatin1(video_file_filter));
  if (chosen.isEmpty()) {
    set_file_name(QStringLiteral("Canceled"));
    return;
  }
  // UTF-8 end to end: FFmpeg opens UTF-8 paths on every platform, and on
  // Windows the process runs with the UTF-8 code page.
  const std::string result = convert_reporting_failures(chosen.toStdString());
  if (result == failure_marker) {
    set_file_name(QStringLiteral("Not support file"));
  } else {
    set_file_name(QStringLiteral("Generated\n") + QString::fromStdString(result));
  }
  if (close_after_run_) window_->close();
}

// Qt lets no exception cross its event loop, so a failure of the video
// library ends here: reported on standard error, and shown as a failure
// rather than leaving the previous outcome on screen.
std::string MainWindow::convert_reporting_failures(const std::string& filename) {
  converting_ = true;
  stop_requested_ = false;
  last_events_handled_ = {};
  show_progress(run_progress{});
  progress_->show();
  struct run_end {
    MainWindow& window;
    ~run_end() {
      window.converting_ = false;
      window.progress_->hide();
    }
  } end_of_run{*this};

  convert_options options;
  options.wait_key = [this](int delay_ms, const run_progress& progress) {
    return wait_for_key(delay_ms, progress);
  };
  try {
    return convert_(filename, options);
  } catch (const std::exception& failure) {
    std::cerr << "stirreel: conversion of " << filename << " failed: " << failure.what()
              << std::endl;
  } catch (...) {
    std::cerr << "stirreel: conversion of " << filename << " failed" << std::endl;
  }
  return std::string(failure_marker);
}

int MainWindow::wait_for_key(int /*delay_ms*/, const run_progress& progress) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_events_handled_ >= event_interval) {
    last_events_handled_ = now;
    show_progress(progress);
    QCoreApplication::processEvents();
  }
  return stop_requested_ ? stop_key : -1;
}

bool MainWindow::on_window_event(QEvent* event) {
  if (!converting_) return false;  // outside a run the window behaves as it always does
  if (event->type() == QEvent::Close) {
    // The movie is finished first; the window closes when the run is over.
    stop_requested_ = true;
    close_after_run_ = true;
    event->ignore();
    return true;
  }
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    stop_requested_ = true;
    return true;
  }
  return false;
}

void MainWindow::show_progress(const run_progress& progress) {
  if (progress.frames_total > 0) {
    // The total is the container's estimate and can be passed: the bar then
    // stays full while the text counts on.
    const auto total = static_cast<int>(
        std::min<std::int64_t>(progress.frames_total, std::numeric_limits<int>::max()));
    progress_bar_->setRange(0, total);
    progress_bar_->setValue(
        static_cast<int>(std::clamp<std::int64_t>(progress.frames_read, 0, total)));
  } else {
    progress_bar_->setRange(0, 0);  // no total known: the bar shows it is busy
  }
  progress_bar_->setFormat(progress.frames_read > 0 ? progress_text(progress) : QString());
}

QString MainWindow::file_name() const { return status_->text(); }

QWidget& MainWindow::window() const { return *window_; }

void MainWindow::set_file_name(const QString& text) { status_->setText(text); }

}  // namespace stirreel
