#include "main_window.h"

#include <exception>
#include <iostream>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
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

// Qt's styles would paint the button in the palette of the desktop; a style
// sheet keeps the two greys.
constexpr char button_style[] =
    "QPushButton { background-color: #999999; border: 2px outset #bbbbbb; padding: 4px; }"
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

// Calls `on_press` for the press of any mouse button, at the press itself,
// and swallows the press so that the button has no action of its own. The
// second press of a double click counts as a press too.
class press_binding : public QObject {
 public:
  press_binding(QObject* parent, std::function<void(QMouseEvent*)> on_press)
      : QObject(parent), on_press_(std::move(on_press)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
      on_press_(static_cast<QMouseEvent*>(event));
      return true;
    }
    if (type == QEvent::MouseButtonRelease) return true;
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void(QMouseEvent*)> on_press_;
};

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
  button_->installEventFilter(
      new press_binding(button_, [this](QMouseEvent* event) { file_dialog(event); }));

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
  layout->addStretch(1);

  window_->show();
  if (loop == event_loop::run) QApplication::exec();
}

MainWindow::~MainWindow() = default;

void MainWindow::file_dialog(QMouseEvent* /*event*/) {
  const QString chosen =
      choose_file_(window_.get(), start_directory_, QString::fromLatin1(video_file_filter));
  if (chosen.isEmpty()) {
    set_file_name(QStringLiteral("Canceled"));
    return;
  }
  const std::string result = convert_reporting_failures(QFile::encodeName(chosen).toStdString());
  if (result == failure_marker) {
    set_file_name(QStringLiteral("Not support file"));
  } else {
    set_file_name(QStringLiteral("Generated\n") + QFile::decodeName(result.c_str()));
  }
}

// Qt lets no exception cross its event loop, so a failure of the video
// library ends here: reported on standard error, and shown as a failure
// rather than leaving the previous outcome on screen.
std::string MainWindow::convert_reporting_failures(const std::string& filename) {
  try {
    return convert_(filename, convert_options{});
  } catch (const std::exception& failure) {
    std::cerr << "stirreel: conversion of " << filename << " failed: " << failure.what()
              << std::endl;
  } catch (...) {
    std::cerr << "stirreel: conversion of " << filename << " failed" << std::endl;
  }
  return std::string(failure_marker);
}

QString MainWindow::file_name() const { return status_->text(); }

QWidget& MainWindow::window() const { return *window_; }

void MainWindow::set_file_name(const QString& text) { status_->setText(text); }

}  // namespace stirreel
