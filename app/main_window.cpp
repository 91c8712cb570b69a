#include "main_window.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <system_error>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "usable_cpus.h"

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
// With more than one file the list needs room: the window grows to this size
// at least, once, when the list first shows.
constexpr int list_window_width = 640;
constexpr int list_window_height = 600;
constexpr int list_margin = 12;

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

// How often the bar and the running rows show the progress: often enough
// to feel immediate, rarely enough to cost nothing.
constexpr std::chrono::milliseconds progress_interval{40};
// The bar's steps per file when it shows the whole queue.
constexpr int steps_per_file = 1000;

// The bytes of a path on disk. Windows names files in UTF-16, which Qt keeps;
// elsewhere a name need not be UTF-8 (an old camera's card may hold
// "caf\xe9.avi"), and Qt shows such bytes as U+FFFD, which names no file.
#ifdef _WIN32
std::string local_path_of(const QUrl& url) { return url.toLocalFile().toStdString(); }
std::string local_path_of(const QString& path) { return path.toStdString(); }
#else
// A file URL keeps such bytes percent-encoded.
std::string local_path_of(const QUrl& url) {
  if (!url.host().isEmpty()) return url.toLocalFile().toStdString();
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

// A path as Qt's own dialog gives it, with U+FFFD for the bytes it could not
// show: each such component becomes the one entry of its folder that Qt
// shows that way, when exactly one does.
std::string local_path_of(const QString& path) {
  if (!path.contains(QChar::ReplacementCharacter)) return QFile::encodeName(path).toStdString();
  const QStringList components = path.split(QLatin1Char('/'));
  std::string resolved;
  for (qsizetype i = 0; i < components.size(); ++i) {
    const QString& component = components[i];
    std::string part = QFile::encodeName(component).toStdString();
    if (component.contains(QChar::ReplacementCharacter)) {
      std::error_code error;
      std::filesystem::directory_iterator it(resolved.empty() ? "." : resolved, error);
      int matches = 0;
      for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (QFile::decodeName(QByteArray::fromStdString(name)) == component) {
          part = name;
          ++matches;
        }
      }
      if (matches != 1) return QFile::encodeName(path).toStdString();
    }
    if (i > 0) resolved += '/';
    resolved += part;
  }
  return resolved;
}
#endif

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

QString status_after(const queued_file& file) {
  if (file.result == file_result::failed || file.converter_result == failure_marker) {
    return QStringLiteral("Not support file");
  }
  return QStringLiteral("Generated\n") + QString::fromStdString(file.converter_result);
}

}  // namespace

QString platform_file_chooser(QWidget* parent, const QString& start_directory,
                              const QString& filter) {
  return QFileDialog::getOpenFileName(parent, QString(), start_directory, filter);
}

QStringList platform_files_chooser(QWidget* parent, const QString& start_directory,
                                   const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, QString(), start_directory, filter);
}

QString dialog_start_directory(const QString& argument_zero) {
  return QDir(QFileInfo(argument_zero).path()).absolutePath();
}

MainWindow::MainWindow(const QString& argument_zero, event_loop loop, file_chooser choose_file,
                       movie_converter convert)
    : MainWindow(
          argument_zero, loop,
          [choose = std::move(choose_file)](QWidget* parent, const QString& start,
                                            const QString& filter) {
            const QString chosen = choose(parent, start, filter);
            return chosen.isEmpty() ? QStringList() : QStringList{chosen};
          },
          std::move(convert)) {}

MainWindow::MainWindow(const QString& argument_zero, event_loop loop, files_chooser choose_files,
                       movie_converter convert)
    : start_directory_(dialog_start_directory(argument_zero)),
      choose_files_(std::move(choose_files)),
      convert_(std::move(convert)),
      window_(std::make_unique<QWidget>()),
      loop_(loop) {
  window_->resize(window_width, window_height);
  window_->setAcceptDrops(true);
  listing_arrived_ = new QTimer(window_.get());
  listing_arrived_->setSingleShot(true);
  listing_arrived_->setInterval(0);
  QObject::connect(listing_arrived_, &QTimer::timeout, [this] { take_arrived(); });
  file_finished_ = new QTimer(window_.get());
  file_finished_->setSingleShot(true);
  file_finished_->setInterval(0);
  QObject::connect(file_finished_, &QTimer::timeout, [this] { take_finished(); });
  progress_timer_ = new QTimer(window_.get());
  progress_timer_->setInterval(progress_interval);
  QObject::connect(progress_timer_, &QTimer::timeout, [this] { show_progress(); });
#if QT_CONFIG(sessionmanager)
  // A logout or a shutdown: asked first (Windows' WM_QUERYENDSESSION), the
  // run stops as for Escape; told that the session ends (WM_ENDSESSION,
  // after which Windows ends the process), the window waits for the movies.
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, window_.get(),
                   [this](QSessionManager&) { stop_run(); });
#endif
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, window_.get(),
                   [this] { finish_running_now(); });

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
  queue_line_ = make_label(QString(), hint_point_size, progress_);
  queue_line_->setFixedWidth(progress_width);
  queue_line_->hide();
  auto* progress_layout = new QVBoxLayout(progress_);
  progress_layout->setContentsMargins(0, progress_gap, 0, 0);
  progress_layout->setSpacing(progress_gap / 2);
  progress_layout->addWidget(queue_line_, 0, Qt::AlignHCenter);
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

  // The list of files and what became of each, shown for more than one file.
  results_ = new QWidget(window_.get());
  summary_ = make_label(QString(), status_point_size, results_);
  rows_ = new QTreeWidget(results_);
  rows_->setColumnCount(2);
  rows_->setHeaderLabels({QStringLiteral("File"), QStringLiteral("Result")});
  rows_->setRootIsDecorated(false);
  rows_->setUniformRowHeights(true);       // keeps thousands of rows cheap to lay out
  rows_->setTextElideMode(Qt::ElideLeft);  // the end of a long path is its name
  rows_->setSelectionMode(QAbstractItemView::SingleSelection);
  rows_->header()->setStretchLastSection(false);
  rows_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // A column sized to its contents would lay out the text of every row at
  // every change: thousands of rows made a run of files that are no videos
  // take seconds. It is as wide as its longest usual text instead.
  rows_->header()->setSectionResizeMode(1, QHeaderView::Fixed);
  rows_->header()->resizeSection(
      1,
      QFontMetrics(rows_->font()).horizontalAdvance(QStringLiteral("99999 frames kept, stopped")) +
          2 * list_margin);
  QObject::connect(rows_, &QTreeWidget::itemActivated,
                   [this](QTreeWidgetItem* row, int) { open_movie_of(row); });
  auto* results_layout = new QVBoxLayout(results_);
  results_layout->setContentsMargins(list_margin, list_margin, list_margin, list_margin);
  results_layout->addWidget(summary_);
  results_layout->addWidget(rows_, 1);
  results_->hide();
  layout->addWidget(results_, 1);
  // Takes the space left over while the list is hidden, and none beside it.
  layout->addStretch(0);

  window_->show();
  if (loop == event_loop::run) QApplication::exec();
}

MainWindow::~MainWindow() {
  // Each listing and conversion thread is asked to stop and joined before
  // the window, the target of what they post, goes.
  pending_listings_.clear();
  finish_running_now();
}

void MainWindow::file_dialog(QMouseEvent* /*event*/) {
  if (busy() || dialog_asked_) return;  // files join a running queue by a drop only
  dialog_asked_ = true;
  // The dialog's own loop runs from the window's, never inside the mouse
  // handler.
  QTimer::singleShot(0, window_.get(), [this] { choose_files(); });
}

void MainWindow::choose_files() {
  const QStringList chosen =
      choose_files_(window_.get(), start_directory_, QString::fromLatin1(video_file_filter));
  dialog_asked_ = false;
  if (closed_) return;  // the window was closed meanwhile: nothing starts in it
  if (chosen.isEmpty()) {
    set_file_name(QStringLiteral("Canceled"));
    return;
  }
  // UTF-8 end to end: FFmpeg opens UTF-8 paths on every platform, and on
  // Windows the process runs with the UTF-8 code page.
  std::vector<std::string> paths;
  for (const QString& path : chosen) paths.push_back(local_path_of(path));
  add_local_paths(std::move(paths));
}

void MainWindow::add_paths(const QStringList& paths) {
  if (paths.isEmpty()) return;
  std::vector<std::string> utf8;
  for (const QString& path : paths) utf8.push_back(local_path_of(path));
  add_local_paths(std::move(utf8));
}

void MainWindow::add_local_paths(std::vector<std::string> utf8) {
  if (utf8.empty() || closed_) return;
  const std::uint64_t listing = listings_.ask();
  const auto paths = std::make_shared<const std::vector<std::string>>(std::move(utf8));
  const auto list = [this, listing, paths](std::stop_token stop) {
    std::vector<found_input> found = list_inputs(*paths, stop);
    if (stop.stop_requested()) {
      // Given up by a stop: the paths themselves have their rows, not
      // done, in place of however much of them was listed.
      found.clear();
      for (const std::string& path : *paths) found.push_back({path, false, {}, {}});
    }
    {
      const std::lock_guard<std::mutex> lock(arrived_mutex_);
      arrived_.emplace(listing, std::move(found));
    }
    // The list goes through our own lock; Qt only wakes the window's
    // thread, through the timer's own slot, queued.
    QMetaObject::invokeMethod(listing_arrived_, "start", Qt::QueuedConnection);
  };
  try {
    pending_listings_.emplace(listing, std::jthread(list));
  } catch (const std::system_error&) {
    // No thread to be had (a limit on the process's threads): the window's
    // own thread lists the paths, and holds the window while it does.
    list(std::stop_token());
  }
  settle();
}

void MainWindow::take_arrived() {
  std::map<std::uint64_t, std::vector<found_input>> arrived;
  {
    const std::lock_guard<std::mutex> lock(arrived_mutex_);
    arrived.swap(arrived_);
  }
  // Everything that arrived joins before files start: a run started for the
  // first listing would otherwise take CPUs the others' files share.
  for (auto& [listing, found] : arrived) {
    if (const auto pending = pending_listings_.find(listing); pending != pending_listings_.end()) {
      pending->second.join();  // it has posted its last
      pending_listings_.erase(pending);
    }
    for (const auto& [number, batch] : listings_.arrive(listing, std::move(found))) {
      receive(number, batch);
    }
  }
  settle();
}

void MainWindow::receive(std::uint64_t number, const std::vector<found_input>& batch) {
  if (number < first_listing_after_stop_) {
    queue_.add(batch, true);  // asked for before a stop: given up, with a row each
  } else if (stopping_) {
    after_stop_.insert(after_stop_.end(), batch.begin(), batch.end());
  } else {
    if (!list_open_) start_list();
    queue_.add(batch);
  }
}

void MainWindow::start_list() {
  rows_->clear();
  blocks_.clear();
  next_block_ = 0;
  followed_row_ = std::numeric_limits<std::size_t>::max();
  queue_.start_afresh();
  stop_requested_ = false;
  // Before any conversion thread starts: it sets environment variables.
  configure_video_library();
  cpus_ = cpus_override_ > 0 ? cpus_override_ : usable_cpus();
  list_open_ = true;
}

void MainWindow::settle() {
  if (!stopping_) start_files();
  write_blocks();
  if (stopping_ && running_.empty() && listings_.due() >= first_listing_after_stop_) {
    // The stop has wound down: the stopped run is over.
    stopping_ = false;
    list_open_ = false;
    if (closing_) {
      progress_timer_->stop();
      progress_->hide();
      show_queue();
      window_->close();
      return;
    }
    if (!after_stop_.empty()) {
      const std::vector<found_input> batch = std::move(after_stop_);
      after_stop_.clear();
      start_list();
      queue_.add(batch);
      settle();
      return;
    }
  }
  const bool run = busy();
  if (!run) list_open_ = false;
  if (run && progress_->isHidden()) {
    progress_->show();
    progress_timer_->start();
  } else if (!run && !progress_->isHidden()) {
    progress_timer_->stop();
    progress_->hide();
  }
  show_queue();
  if (run) show_progress();
}

void MainWindow::start_files() {
  while (!stop_requested_) {
    const std::optional<started_file> started = queue_.start_next(cpus_);
    write_blocks();  // files the queue passed over may have let blocks out
    if (!started) break;
    auto file = std::make_unique<running_file>();
    running_file* const running = file.get();
    running->path = queue_.files()[started->index].path;
    if (started->index != next_block_) running->block = std::make_unique<std::ostringstream>();
    convert_options options;
    options.cpus = started->cpus;
    options.console = running->block.get();  // none: standard output
    options.wait_key = [this, running](int /*delay_ms*/, const run_progress& progress) {
      running->frames_read.store(progress.frames_read, std::memory_order_relaxed);
      running->frames_total.store(progress.frames_total, std::memory_order_relaxed);
      return stop_requested_ ? stop_key : -1;
    };
    const std::size_t index = started->index;
    const auto convert = [this, index, running, options] {
      queued_file outcome = convert_queued(running->path, convert_, options,
                                           running->block ? &running->failure_line : nullptr);
      {
        const std::lock_guard<std::mutex> lock(finished_mutex_);
        finished_.emplace_back(index, std::move(outcome));
      }
      QMetaObject::invokeMethod(file_finished_, "start", Qt::QueuedConnection);
    };
    try {
      running->thread = std::jthread(convert);
    } catch (const std::system_error&) {
      // No thread to be had (a limit on the process's threads): the file
      // converts on the window's own thread, which holds the window until it
      // is done, rather than never. Its outcome comes in as any other's.
      convert();
    }
    running_.emplace(index, std::move(file));
  }
}

void MainWindow::take_finished() {
  record_finished();
  settle();
}

void MainWindow::record_finished() {
  std::vector<std::pair<std::size_t, queued_file>> finished;
  {
    const std::lock_guard<std::mutex> lock(finished_mutex_);
    finished.swap(finished_);
  }
  for (auto& [index, outcome] : finished) {
    const auto running = running_.find(index);
    if (running == running_.end()) continue;
    // It has left its outcome: it ends now, unless joined already.
    if (running->second->thread.joinable()) running->second->thread.join();
    if (running->second->block) {
      blocks_[index] = {running->second->block->str(), running->second->failure_line};
    }
    running_.erase(running);
    set_file_name(status_after(outcome));
    queue_.finish(index, std::move(outcome));
  }
  write_blocks();
}

void MainWindow::finish_running_now() {
  if (running_.empty()) return;
  stop_requested_ = true;
  queue_.stop();
  // Each running conversion sees the stop at its next frame, finishes its
  // movie and leaves its outcome.
  for (auto& [index, file] : running_) {
    if (file->thread.joinable()) file->thread.join();
  }
  record_finished();
}

void MainWindow::write_blocks() {
  const std::vector<queued_file>& files = queue_.files();
  bool wrote = false;
  while (next_block_ < files.size()) {
    const file_result result = files[next_block_].result;
    if (result == file_result::waiting || result == file_result::running) break;
    if (const auto block = blocks_.find(next_block_); block != blocks_.end()) {
      std::cout << block->second.first;
      if (!block->second.second.empty()) {
        std::cout.flush();
        std::cerr << block->second.second << std::flush;
      }
      blocks_.erase(block);
      wrote = true;
    }
    ++next_block_;
  }
  if (wrote) std::cout.flush();
}

void MainWindow::show_queue() {
  const std::vector<queued_file>& files = queue_.files();
  const bool several = files.size() > 1;
  const int shown = rows_->topLevelItemCount();
  QList<QTreeWidgetItem*> new_rows;
  for (std::size_t i = static_cast<std::size_t>(shown); i < files.size(); ++i) {
    const QString result = QString::fromStdString(result_text(files[i]));
    auto* row = new QTreeWidgetItem({QString::fromStdString(files[i].shown), result});
    row->setToolTip(
        0, QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(files[i].path))));
    row->setToolTip(1, result);
    new_rows.push_back(row);
  }
  rows_->addTopLevelItems(new_rows);  // at once: one update of the view for a whole folder
  // Only the rows whose result changed are touched: a list of thousands
  // stays cheap to refresh after every file.
  for (const std::size_t i : queue_.take_changed()) {
    if (i >= static_cast<std::size_t>(shown)) continue;  // a new row shows it already
    const QString result = QString::fromStdString(result_text(files[i]));
    QTreeWidgetItem* row = rows_->topLevelItem(static_cast<int>(i));
    row->setText(1, result);
    row->setToolTip(1, result);
  }
  const bool line_shown = busy() && several;
  if (line_shown) {
    const std::size_t running = queue_.count(file_result::running);
    const std::size_t done = files.size() - running - queue_.count(file_result::waiting);
    queue_line_->setText(
        QStringLiteral("%1 running, %2 of %3 done").arg(running).arg(done).arg(files.size()));
    // The list follows the first running file, unless the person scrolled
    // away from the row it followed last: then it stays where they put it.
    if (!running_.empty() && running_.begin()->first != followed_row_) {
      QTreeWidgetItem* followed = rows_->topLevelItem(static_cast<int>(followed_row_));
      const bool in_view = followed == nullptr ||
                           rows_->visualItemRect(followed).intersects(rows_->viewport()->rect());
      followed_row_ = running_.begin()->first;
      if (in_view) rows_->scrollToItem(rows_->topLevelItem(static_cast<int>(followed_row_)));
    }
  }
  queue_line_->setVisible(line_shown);
  summary_->setText(QString::fromStdString(queue_.summary()) +
                    (listing() ? QStringLiteral(", more being listed") : QString()));
  if (several && results_->isHidden()) {
    window_->resize(std::max(window_->width(), list_window_width),
                    std::max(window_->height(), list_window_height));
  }
  results_->setVisible(several);
}

void MainWindow::open_movie_of(QTreeWidgetItem* row) {
  const int index = rows_->indexOfTopLevelItem(row);
  if (index < 0 || index >= static_cast<int>(queue_.files().size())) return;
  const std::string& movie = queue_.files()[static_cast<std::size_t>(index)].movie;
  if (!movie.empty()) QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(movie)));
}

bool MainWindow::accepts_drop(QDropEvent* event) const {
  const QMimeData* data = event->mimeData();
  if (data == nullptr || !data->hasUrls()) return false;
  const QList<QUrl> urls = data->urls();
  return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

bool MainWindow::on_window_event(QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (!accepts_drop(drag)) return false;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!accepts_drop(drop)) return false;
      std::vector<std::string> paths;
      for (const QUrl& url : drop->mimeData()->urls()) {
        if (url.isLocalFile()) paths.push_back(local_path_of(url));
      }
      drop->acceptProposedAction();
      add_local_paths(std::move(paths));
      return true;
    }
    default:
      break;
  }
  if (event->type() == QEvent::Close) {
    if (busy()) {
      // The movies are finished first; the window closes when the run is over.
      closing_ = true;
      stop_run();
      event->ignore();
      return true;
    }
    closed_ = true;
    // Whatever loop runs now (a dialog's too), the process ends.
    if (loop_ == event_loop::run) QCoreApplication::quit();
    return false;
  }
  if (event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && busy()) {
    stop_run();
    return true;
  }
  return false;  // outside a run the window behaves as it always does
}

void MainWindow::stop_run() {
  if (!busy()) return;
  if (!list_open_) start_list();  // a stop during the first listing still tells of it
  // Each running conversion sees it at its next frame and finishes its movie.
  stop_requested_ = true;
  stopping_ = true;
  first_listing_after_stop_ = listings_.asked();
  for (auto& [listing, thread] : pending_listings_) thread.request_stop();
  queue_.stop();
  if (!after_stop_.empty()) {
    // Held for the run after an earlier stop, which this one gives up too.
    queue_.add(after_stop_, true);
    after_stop_.clear();
  }
  settle();
}

void MainWindow::show_progress() {
  const std::vector<queued_file>& files = queue_.files();
  if (files.size() <= 1) {
    // One file: its frames, as the window always showed them.
    run_progress progress;
    if (!running_.empty()) {
      const running_file& file = *running_.begin()->second;
      progress.frames_read = file.frames_read.load(std::memory_order_relaxed);
      progress.frames_total = file.frames_total.load(std::memory_order_relaxed);
    }
    if (progress.frames_total > 0) {
      // The total is the container's estimate and can be passed: the bar
      // then stays full while the text counts on.
      const auto total = static_cast<int>(
          std::min<std::int64_t>(progress.frames_total, std::numeric_limits<int>::max()));
      progress_bar_->setRange(0, total);
      progress_bar_->setValue(
          static_cast<int>(std::clamp<std::int64_t>(progress.frames_read, 0, total)));
    } else {
      progress_bar_->setRange(0, 0);  // no total known: the bar shows it is busy
    }
    progress_bar_->setFormat(progress.frames_read > 0 ? progress_text(progress) : QString());
    return;
  }
  // The whole queue: every file done counts whole, a running one by the part
  // of its frames read, where the container tells how many it has.
  const std::size_t done =
      files.size() - queue_.count(file_result::waiting) - queue_.count(file_result::running);
  std::int64_t steps = static_cast<std::int64_t>(done) * steps_per_file;
  for (const auto& [index, file] : running_) {
    const std::int64_t read = file->frames_read.load(std::memory_order_relaxed);
    const std::int64_t total = file->frames_total.load(std::memory_order_relaxed);
    QString state = QStringLiteral("converting");
    if (total > 0) {
      const std::int64_t part =
          std::clamp<std::int64_t>(read * steps_per_file / total, 0, steps_per_file);
      steps += part;
      state += QStringLiteral(", %1%").arg(part * 100 / steps_per_file);
    }
    QTreeWidgetItem* row = rows_->topLevelItem(static_cast<int>(index));
    if (row != nullptr && row->text(1) != state) row->setText(1, state);
  }
  const std::int64_t all_steps = static_cast<std::int64_t>(files.size()) * steps_per_file;
  // A range beyond int's: the bar counts in coarser steps.
  const std::int64_t scale = all_steps / std::numeric_limits<int>::max() + 1;
  progress_bar_->setRange(0, static_cast<int>(all_steps / scale));
  progress_bar_->setValue(static_cast<int>(steps / scale));
  progress_bar_->setFormat(QStringLiteral("%p%"));
}

QString MainWindow::file_name() const { return status_->text(); }

QWidget& MainWindow::window() const { return *window_; }

void MainWindow::set_file_name(const QString& text) { status_->setText(text); }

}  // namespace stirreel
