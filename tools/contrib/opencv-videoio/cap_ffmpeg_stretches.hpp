// Stretches of a video read side by side (a change of this build, not of upstream OpenCV).
//
// One decoder's threads stop gaining long before a machine's cores run out: frame threads wait
// for each other's rows, and some codecs decode on one thread alone. A video whose stream can be
// cut at points from which decoding gives the same pictures as decoding from the start (an H.264
// IDR access unit; for MPEG-2, whose open groups refer back across the cut, the cut before, whose
// frames are then dropped) is cut there into stretches, and each stretch is decoded on a
// decoder of its own, several at once. Each decoder converts its frames to BGR and scores each
// against the one before it with the caller's score function (setFFmpegCaptureScore), and keeps
// the pixels of the frames the caller will keep only, so that the stretches waiting for their
// turn hold little. The capture hands the frames out in frame order, as one decoder would.
//
// Where a stretch is not shown to decode as from the start (a damaged packet, a decoder that
// changed its reorder delay, a stretch that grew too long without a cut) the capture reads on
// from the first packet of the stretch before it as it reads a video without stretches, on its
// own decoder, skipping the frames handed out already; it never goes back to stretches. The
// decoder state at the start of a stretch that decoded whole and sound equals a fresh decoder's,
// so that reading gives the frames of reading from the start.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cap_ffmpeg_cuts.hpp"

namespace cv {

// The caller's score and what it keeps (setFFmpegCaptureScore). Plain globals: a capture is
// allocated with malloc, constructing none of its members.
static std::atomic<FrameScoreFunction> capture_score_function(NULL);
static std::atomic<double> capture_keep_above(0.0);

void setFFmpegCaptureScore(FrameScoreFunction score, double keep_above) {
  capture_keep_above.store(keep_above);
  capture_score_function.store(score);
}

}  // namespace cv

// A BGR frame of ours as a Mat, without a copy; empty for NULL.
static cv::Mat bgrMat(const AVFrame* f) {
  return f ? cv::Mat(f->height, f->width, CV_8UC3, f->data[0], f->linesize[0]) : cv::Mat();
}

// Converts `decoded` to BGR at `width` x `height` into *bgr, made here where NULL (in a buffer
// of the rows the capture's own BGR frames have, which swscale may write whole blocks into), on
// `threads` slice threads: `same` converts pictures of that size, `resized` scales others. False
// where it cannot; *bgr, where made, is then the caller's to free.
static bool convertToBgr(const AVFrame* decoded, int width, int height, SwsConversion& same,
                         SwsConversion& resized, int threads, AVFrame*& bgr) {
  if (!bgr) {
    bgr = av_frame_alloc();
    if (!bgr) return false;
    bgr->format = AV_PIX_FMT_BGR24;
    bgr->width = width;
    bgr->height = height;
    if (width <= 0 || height <= 0 || av_frame_get_buffer(bgr, 32) < 0) return false;
  }
  SwsConversion& conversion = decoded->width == width && decoded->height == height ? same : resized;
  return conversion.convert(decoded, bgr->data[0], bgr->linesize[0], width, height,
                            AV_PIX_FMT_BGR24, threads);
}

// The time grabFrame() gives a decoded picture.
static int64_t picturePts(const AVFrame* decoded) {
  return decoded->CV_FFMPEG_PTS_FIELD != AV_NOPTS_VALUE_ && decoded->CV_FFMPEG_PTS_FIELD != 0
             ? decoded->CV_FFMPEG_PTS_FIELD
             : decoded->pkt_dts;
}

// A frame a stretch's decoder handed over, in frame order.
struct StretchFrame {
  AVFrame* picture;  // the decoded picture, where its pixels are kept
  AVFrame* bgr;      // its BGR frame, where its pixels are kept
  AVFrame* join;     // for a stretch's first frame: the BGR frame of the frame before it
  double score;      // against the frame before it in the stretch; -1 for the stretch's first
  int64_t pts;       // as grabFrame() takes it
  size_t bytes;      // of the pixels kept

  StretchFrame()
      : picture(NULL), bgr(NULL), join(NULL), score(-1), pts(AV_NOPTS_VALUE_), bytes(0) {}
  void release() {
    av_frame_free(&picture);
    av_frame_free(&bgr);
    av_frame_free(&join);
    bytes = 0;
  }
};

// A run of packets from a cut up to the next, and what its decoder made of them.
struct Stretch {
  std::vector<AVPacket*> packets;  // in decode order, each with its serial in pos
  // Of a codec whose groups may refer back across a cut (StretchCuts::preroll): the packets
  // at the front from the last cut of the stretch before, decoded for the pictures the
  // leading frames refer to, their frames dropped.
  size_t preroll;
  std::vector<int64_t> dropped;    // the times of those frames, in order
  bool preroll_checked;            // they were found to be the stretch before's last frames
  size_t last_cut;                 // the last packet it can be cut before; npos: none
  size_t tail;                     // the next stretch's preroll: how many last frame times to note
  std::deque<int64_t> last_times;  // of its last frames, at most `tail`, once done
  int read_error;                  // what reading returned after the last packet (0: nothing)
  size_t packet_bytes;             // of its own packets
  bool closed;                     // every packet is in: a decoder may take it
  bool sequential;                 // no cut came in time: read from here on without stretches
  bool taken;                      // a decoder decodes it
  bool on_capture;                 // the capture's own decoder has its packets (the first stretch)
  bool done;                       // its decoder decoded every packet and was drained
  bool unproven;  // its decoder stopped at a sign that it does not decode as from the start
  std::deque<StretchFrame> frames;  // handed over, not yet taken
  AVFrame* last_bgr;                // the BGR frame of its last frame, once done
  size_t returned;                  // frames the capture handed out

  static const size_t npos = (size_t)-1;

  Stretch()
      : preroll(0),
        preroll_checked(false),
        last_cut(npos),
        tail(0),
        read_error(0),
        packet_bytes(0),
        closed(false),
        sequential(false),
        taken(false),
        on_capture(false),
        done(false),
        unproven(false),
        last_bgr(NULL),
        returned(0) {}
  ~Stretch() {
    for (size_t i = 0; i < packets.size(); i++) av_packet_free(&packets[i]);
    for (size_t i = 0; i < frames.size(); i++) frames[i].release();
    av_frame_free(&last_bgr);
  }
};

// What a capture needs to make decoders of its own for stretches.
struct StretchDecoding {
  const AVCodec* codec;
  const AVCodecParameters* par;
  AVDictionary* dict;  // the capture's options, for fill_codec_context
  int width, height;   // of the BGR frames
  int decoders;        // side by side
  int threads;         // of each decoder, at the least
  int cpus;            // to share among the decoders of a video with few stretches
  // The capture's own decoder has threads: busy footage, most of whose frames are kept, reads
  // faster on it than on stretches, where the head's decoder sets the pace. Without (a codec
  // decoded on one thread), stretches are the faster either way.
  bool busy_on_capture;
};

// The decoders and the stretches between the capture's reading and its frames. The capture's
// thread cuts the packets it reads into stretches (addPacket) and takes the frames in order
// (next); decoders of their own, on threads of their own, decode the stretches in between.
class StretchReader {
 public:
  enum Next { FRAME, END, NEED_PACKETS, HANDOVER };

  // Most stretches read ahead, and most bytes of their packets. Each waiting stretch holds
  // only its kept frames, so that more of them cost little.
  static const size_t most_packet_bytes = 256u << 20;
  // A stretch this long with no cut is read without stretches from its start. The first
  // stretch is read whole before its first frame is decoded: less of it.
  static const size_t most_stretch_bytes = 96u << 20;
  static const size_t most_stretch_packets = 3600;
  static const size_t most_first_stretch_bytes = 24u << 20;
  static const size_t most_first_stretch_packets = 1200;

  explicit StretchReader(const StretchDecoding& decoding)
      : decoding_(decoding),
        window_((size_t)decoding.decoders + 2),
        packet_bytes_(0),
        frame_bytes_(0),
        budget_bytes_(0),
        eof_(false),
        stopping_(false),
        cutting_(true),
        started_(false),
        head_serial_(0),
        behind_(NULL),
        busy_(0),
        join_(NULL),
        mostly_kept_(false),
        score_(cv::capture_score_function.load()),
        keep_above_(cv::capture_keep_above.load()) {
    recent_.bits = 0;
    recent_.seen = 0;
    // Kept frames of the stretches waiting for their turn: 224 MB at 1080p, about 70 of its
    // decoded pictures.
    budget_bytes_ = std::max<size_t>((size_t)decoding.width * decoding.height * 9 * 12, 64u << 20);
  }

  ~StretchReader() {
    stop();
    av_frame_free(&join_);
    delete behind_;
    for (size_t i = 0; i < stretches_.size(); i++) delete stretches_[i];
  }

  bool init() { return score_ != NULL && cuts_.init(decoding_.par); }
  // The score function and the threshold, as set when this was made.
  FrameScoreFunction scoreFunction() const { return score_; }
  double keepAbove() const { return keep_above_; }
  // Whether busy footage reads on on the capture's own decoder (StretchDecoding).
  bool busyOnCapture() const { return decoding_.busy_on_capture; }

  // Whether the capture's thread should read packets now: the head stretch is not closed,
  // or, with `ahead`, the stretches read ahead are fewer than the window.
  bool wantsPackets(bool ahead) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (eof_ || !cutting_) return false;
    if (stretches_.empty() || !stretches_.front()->closed) return true;
    if (ahead && !successorRead(lastClosed()))
      return true;  // a few packets past the window, for the probes (probesAfter)
    return ahead && closedCount() < window_ && packet_bytes_ < most_packet_bytes;
  }

  // Takes `pkt` (a video packet with data, its serial in pos), cutting before it where the
  // stream can be cut.
  void addPacket(AVPacket* pkt) {
    const bool cut = cuts_.isCut(*pkt);
    std::unique_lock<std::mutex> lock(mutex_);
    Stretch* filling = stretches_.empty() || stretches_.back()->closed ? NULL : stretches_.back();
    std::vector<AVPacket*> preroll;
    if (filling && cut && filling->packets.size() - filling->preroll >= cuts_.leastPackets() &&
        (!cuts_.preroll() || clonePreroll(*filling, preroll))) {
      filling->tail = preroll.size();
      close(filling);
      filling = NULL;
    }
    if (!filling) {
      stretches_.push_back(new Stretch);
      filling = stretches_.back();
      filling->packets.swap(preroll);
      filling->preroll = filling->packets.size();
    }
    if (cut) filling->last_cut = filling->packets.size();
    filling->packets.push_back(pkt);
    filling->packet_bytes += (size_t)pkt->size;
    packet_bytes_ += (size_t)pkt->size;
    const bool first = stretches_.size() == 1 && head_serial_ == 0;
    const size_t own = filling->packets.size() - filling->preroll;
    if (filling->packet_bytes > (first ? most_first_stretch_bytes : most_stretch_bytes) ||
        own > (first ? most_first_stretch_packets : most_stretch_packets)) {
      filling->sequential = true;
      cutting_ = false;
      close(filling);
    }
  }

  // Reading stopped: at the end (AVERROR_EOF) or at another error, which the reading on
  // without stretches meets again at the same place.
  void endOfPackets(int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    eof_ = true;
    Stretch* last = stretches_.empty() ? NULL : stretches_.back();
    if (error != AVERROR_EOF) {
      if (!last || last->closed) {
        // an empty stretch after the closed ones carries the error
        stretches_.push_back(new Stretch);
        last = stretches_.back();
      }
      last->read_error = error;
      last->sequential = true;
      cutting_ = false;
    }
    if (last && !last->closed) close(last);
  }

  // Gives the next frame in frame order into `frame` (its decoded picture kept where its
  // score exceeds the caller's keep_above, and for a stretch's first frame), with its score
  // against the frame before it; -1 for a stretch's first frame, whose `join` then holds the
  // BGR frame to score it against (none for the video's first). Waits while a decoder works on
  // it. NEED_PACKETS: the capture's thread must read packets first; HANDOVER: read on without
  // stretches (handOver).
  Next next(StretchFrame& frame, double& score) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (stretches_.empty()) return eof_ ? END : NEED_PACKETS;
      Stretch* head = stretches_.front();
      if (!head->closed) return NEED_PACKETS;
      if (head->sequential) return HANDOVER;
      if (mostly_kept_) return HANDOVER;
      if (head->preroll && !head->preroll_checked && (!head->frames.empty() || head->done)) {
        // Its decoder dropped the frames of the packets before its own: they must be the
        // last frames of the stretch before, or its own frames are not the ones after.
        if (!prerollMatches(*head)) {
          head->unproven = true;
          return HANDOVER;
        }
        head->preroll_checked = true;
      }
      if (!head->frames.empty()) {
        frame = head->frames.front();
        head->frames.pop_front();
        frame_bytes_ -= frame.bytes;
        score = frame.score;
        head->returned++;
        if (score < 0) {
          // A stretch's first frame, kept whole: the capture scores it against the
          // last frame of the stretch before (`join`), outside this lock. The video's
          // first frame has no score.
          if (join_ && !(frame.join = av_frame_clone(join_))) frame.release();
          return FRAME;
        }
        const bool kept = score > keep_above_;
        if (!kept) frame.release();
        if (recent_.note(kept) && decoding_.busy_on_capture) mostly_kept_ = true;
        changed_.notify_all();
        return FRAME;
      }
      if (head->unproven) return HANDOVER;
      if (!head->taken && !successorRead(0))
        return NEED_PACKETS;  // no decoder takes it before its probes are read
      if (head->done) {
        av_frame_free(&join_);
        join_ = head->last_bgr;
        head->last_bgr = NULL;
        stretches_.pop_front();
        keepBehind(head);
        head_serial_++;
        changed_.notify_all();
        continue;
      }
      arrived_.wait(lock);
    }
  }

  // The capture's own decoder, with every thread, reads the first stretch, so that a video of
  // one stretch, and the start of any other, is read as fast as without stretches: gives
  // references to its packets into `packets` (it keeps them, for a handover in the stretch
  // after it). False, changing nothing, where the first stretch is the only one, or is to be
  // read without stretches. Call once, when wantsPackets(false) is false; startDecoders() or
  // firstDone() then starts the decoders on the stretches after it.
  bool takeFirst(std::deque<AVPacket*>& packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stretches_.empty() || stretches_.front()->sequential || (eof_ && stretches_.size() == 1))
      return false;
    Stretch* first = stretches_.front();
    for (size_t i = 0; i < first->packets.size(); i++) {
      AVPacket* copy = av_packet_clone(first->packets[i]);
      if (!copy) {
        while (!packets.empty()) {
          av_packet_free(&packets.back());
          packets.pop_back();
        }
        return false;
      }
      packets.push_back(copy);
    }
    first->taken = true;
    first->on_capture = true;
    return true;
  }

  // How many of the next stretch's first packets a decoder decodes on into at a stretch's end
  // (probesAfter): enough for the frames of the stretch that a decoder of 16 threads and a
  // reorder delay of 16 holds.
  static size_t probePackets() { return 32; }

  // Copies of up to `most` of the next stretch's own first packets after the first stretch (see
  // probesAfter), for the capture's decoder, which reads the first. Call once wantsPackets(true)
  // is false: the probes are then all read.
  bool probesAfterFirst(size_t most, std::deque<AVPacket*>& probes, int64_t* boundary) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AVPacket*> copies;
    if (stretches_.empty() || !probesAfter(stretches_.front(), most, copies, boundary))
      return false;
    probes.insert(probes.end(), copies.begin(), copies.end());
    return true;
  }

  // Starts the decoders on the stretches after the first (once; see takeFirst). The capture
  // starts them once the first stretch's frames show that the stretches will pay.
  void startDecoders() {
    std::lock_guard<std::mutex> lock(mutex_);
    startDecodersLocked();
  }

  // The capture's decoder gave every frame of the first stretch, `last` (its BGR frame, of
  // which a reference is taken; NULL where it has none) the last: the next stretch's frames
  // go out from here.
  void firstDone(const AVFrame* last, size_t returned) {
    std::lock_guard<std::mutex> lock(mutex_);
    Stretch* first = stretches_.front();
    first->returned = returned;
    first->last_times.swap(first_times_);
    stretches_.pop_front();
    keepBehind(first);
    head_serial_++;
    av_frame_free(&join_);
    join_ = last ? av_frame_clone(last) : NULL;
    startDecodersLocked();
    changed_.notify_all();
  }

  // The capture's decoder gave a frame of the first stretch, at `pts` (as grabFrame() takes it):
  // noted for the preroll of the stretch after it.
  void noteFirstFrame(int64_t pts) {
    if (!cuts_.preroll()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    first_times_.push_back(pts);
    if (!stretches_.empty() && first_times_.size() > stretches_.front()->tail)
      first_times_.pop_front();
  }

  // Ends the stretches: stops the decoders and gives the packets from the start of the stretch
  // before the head on (from the head's, where none was handed out before) into `packets` in
  // order (the stretches' read error, if any, after them into *read_error), how many of their
  // frames were handed out, and the BGR frame of the last frame handed out before them (NULL
  // where none, or where frames of theirs were handed out). From the stretch before: a damaged
  // first picture of the head is concealed from the pictures before it, which a decoder started
  // at the head would not have.
  void handOver(std::deque<AVPacket*>& packets, int* read_error, size_t* returned,
                AVFrame** previous_bgr) {
    stop();
    *read_error = 0;
    *returned = stretches_.empty() ? 0 : stretches_.front()->returned;
    *previous_bgr = join_;
    join_ = NULL;
    if (behind_ && behind_->returned > 0) {
      // with its preroll, whose frames a fresh decoder gives as its decoder did, dropped
      packets.insert(packets.end(), behind_->packets.begin(), behind_->packets.end());
      behind_->packets.clear();
      *returned += behind_->returned + behind_->dropped.size();
      av_frame_free(previous_bgr);
    }
    delete behind_;
    behind_ = NULL;
    for (size_t i = 0; i < stretches_.size(); i++) {
      // Their own packets: the preroll of each is the end of the one before. (A stretch
      // before that gave no frame was damaged: the handover came at it.)
      Stretch* s = stretches_[i];
      if (!s->on_capture) {
        packets.insert(packets.end(), s->packets.begin() + s->preroll, s->packets.end());
        s->packets.erase(s->packets.begin() + s->preroll, s->packets.end());
      }
      if (s->read_error) *read_error = s->read_error;
      delete s;
    }
    stretches_.clear();
  }

 private:
  // References to the packets of `filling` from its last cut on, the preroll of the stretch
  // after it, into `preroll`: false, with none, where it has no cut or they cannot be made.
  static bool clonePreroll(const Stretch& filling, std::vector<AVPacket*>& preroll) {
    if (filling.last_cut == Stretch::npos) return false;
    for (size_t i = filling.last_cut; i < filling.packets.size(); i++) {
      AVPacket* copy = av_packet_clone(filling.packets[i]);
      if (!copy) {
        for (size_t k = 0; k < preroll.size(); k++) av_packet_free(&preroll[k]);
        preroll.clear();
        return false;
      }
      preroll.push_back(copy);
    }
    return true;
  }

  // Copies of up to `most` of the own first packets of the stretch after `s` (those after its
  // preroll), into `probes`, and the serial of the first into *boundary. A decoder at the end
  // of `s` decodes on into them, as one decoder goes on past the cut, until it gives a frame
  // of theirs: the frames before are those of `s` as one decoder gives them. A flush would give
  // up every picture the decoder holds, also one that one decoder never shows (MPEG-2's last
  // reference picture, where the next sequence header starts the decoder over). False, with
  // none, where no stretch follows `s` yet or a copy cannot be made. With mutex_ held.
  // A decoder takes a stretch only once its probes are all read (successorRead), so that they
  // are the same whatever the pace of the threads.
  bool probesAfter(const Stretch* s, size_t most, std::vector<AVPacket*>& probes,
                   int64_t* boundary) const {
    *boundary = -1;
    std::deque<Stretch*>::const_iterator it = std::find(stretches_.begin(), stretches_.end(), s);
    if (it == stretches_.end() || ++it == stretches_.end()) return false;
    const Stretch& after = **it;
    for (size_t i = after.preroll; i < after.packets.size() && probes.size() < most; i++) {
      AVPacket* copy = av_packet_clone(after.packets[i]);
      if (!copy) break;
      probes.push_back(copy);
    }
    if (probes.empty() || probes.size() < std::min(most, after.packets.size() - after.preroll)) {
      for (size_t k = 0; k < probes.size(); k++) av_packet_free(&probes[k]);
      probes.clear();
      return false;
    }
    *boundary = probes.front()->pos;
    return true;
  }

  // Whether the frames `s` dropped are the last frames of the stretch before it, by their
  // times: then its decoder holds the pictures one decoder held there.
  bool prerollMatches(const Stretch& s) const {
    if (!behind_ || s.dropped.empty() || s.dropped.size() > behind_->last_times.size())
      return false;
    return std::equal(s.dropped.begin(), s.dropped.end(),
                      behind_->last_times.end() - (std::ptrdiff_t)s.dropped.size());
  }

  // Keeps `done`, taken whole, as the stretch before the head, in place of the one before.
  void keepBehind(Stretch* done) {
    if (behind_) packet_bytes_ -= behind_->packet_bytes;
    delete behind_;
    behind_ = done;
  }

  // Whether the stretch after stretches_[i] has all the packets that a decoder ending
  // stretches_[i] takes as probes, whatever the pace of the threads: it is closed, or has
  // probe_packets of its own, or none comes after the end. With mutex_ held.
  bool successorRead(size_t i) const {
    if (i + 1 >= stretches_.size()) return eof_;
    const Stretch& after = *stretches_[i + 1];
    return after.closed || after.packets.size() - after.preroll >= probePackets();
  }

  // The index of the last closed stretch (stretches close in order); 0 where none is.
  size_t lastClosed() const {
    size_t last = 0;
    for (size_t i = 0; i < stretches_.size() && stretches_[i]->closed; i++) last = i;
    return last;
  }

  size_t closedCount() const {
    size_t n = 0;
    for (size_t i = 0; i < stretches_.size(); i++) n += stretches_[i]->closed;
    return n;
  }

  void close(Stretch* s) {
    s->closed = true;
    work_.notify_all();
    arrived_.notify_all();
  }

  void startDecodersLocked() {
    if (started_) return;
    started_ = true;
    for (int i = 0; i < decoding_.decoders; i++) {
      try {
        threads_.push_back(std::thread(&StretchReader::decodeStretches, this));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads_.empty()) {
      // No thread to decode on: the capture reads everything itself.
      for (size_t i = 0; i < stretches_.size(); i++) stretches_[i]->unproven = true;
      cutting_ = false;
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      work_.notify_all();
      changed_.notify_all();
    }
    for (size_t i = 0; i < threads_.size(); i++) threads_[i].join();
    threads_.clear();
  }

  // A decoder thread: takes the first closed stretch nobody decodes, in order, and decodes it.
  void decodeStretches() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      Stretch* stretch = NULL;
      size_t serial = 0;
      size_t waiting = 0;
      while (!stopping_) {
        stretch = NULL;
        waiting = 0;
        for (size_t i = 0; i < stretches_.size(); i++) {
          Stretch* s = stretches_[i];
          if (!s->closed || s->sequential || !successorRead(i)) break;
          if (!s->taken) {
            if (!stretch) {
              stretch = s;
              serial = head_serial_ + i;
            }
            waiting++;
          }
        }
        if (stretch) break;
        work_.wait(lock);
      }
      if (stopping_) return;
      stretch->taken = true;
      // Few stretches in all: each decoder gets a share of the CPUs.
      const size_t sharing =
          std::min<size_t>(std::max<size_t>(busy_ + waiting, 1), (size_t)decoding_.decoders);
      const int threads = std::max(decoding_.threads, decoding_.cpus / (int)sharing);
      busy_++;
      lock.unlock();
      decodeStretch(stretch, serial, std::min(threads, 16));
      lock.lock();
      busy_--;
      stretch->done = true;
      arrived_.notify_all();
    }
  }

  // Decodes the packets of `stretch` (the serial-th since the reader began) on a decoder of
  // its own, handing over its frames as they come.
  void decodeStretch(Stretch* stretch, size_t serial, int threads) {
    ConcealmentSignal* concealment = registerConcealmentSignal();
    AVCodecContext* c = avcodec_alloc_context3(decoding_.codec);
    AVFrame* decoded = av_frame_alloc();
    AVFrame* previous = NULL;  // BGR of the frame before
    AVFrame* spare = NULL;     // a BGR frame to convert the next into
    SwsConversion same, resized;
    memset(&same, 0, sizeof(same));
    memset(&resized, 0, sizeof(resized));
    bool proven = c && decoded && concealment;
    if (proven) {
      c->thread_count = threads;
      fill_codec_context(c, decoding_.dict);
      decodeAsOnOneThread(c, decoding_.codec);
      clearFrameBuffers(c);
      proven = avcodec_parameters_to_context(c, decoding_.par) >= 0;
      c->opaque = concealment;
      proven = proven && openDecoder(&c, decoding_.codec, decoding_.par) >= 0;
    }
    const int delay = proven ? c->has_b_frames : 0;
    // The frames of the preroll: those the decoder gave before the stretch's own first
    // packet, and the picture it holds back for its reorder delay, which it gives next.
    size_t given = 0, drop = 0;
    std::vector<int64_t> dropped;
    std::deque<int64_t> last_times;  // of its own last frames, for the stretch after's preroll
    // After its own packets the decoder decodes on into the next stretch's first ones
    // (probesAfter) until it gives a frame of theirs: the frames before are this stretch's,
    // as one decoder gives them. Where none comes, the stretch is not shown to decode as one
    // decoder does. The last stretch has none; its decoder gives up the frames it holds
    // in a last round without a packet, as at the end of the video.
    const size_t own = stretch->packets.size();
    std::vector<AVPacket*> probes;
    int64_t boundary = -1;
    bool passed = false;
    // What the caller's score function or an allocation throws on this thread makes the
    // stretch unproven, never std::terminate: the capture reads it again itself, on the
    // caller's thread, where the same failure reaches the caller.
    try {
      for (size_t i = 0; proven && !passed && i <= own + probes.size(); i++) {
        if (stretch->preroll && i == stretch->preroll) drop = given + (size_t)delay;
        if (i == own) {
          std::lock_guard<std::mutex> lock(mutex_);
          probesAfter(stretch, probePackets(), probes, &boundary);
        }
        if (i == own + probes.size() && boundary >= 0) {
          proven = false;  // no frame of the next stretch came
          break;
        }
        AVPacket* pkt = i < own                   ? stretch->packets[i]
                        : i - own < probes.size() ? probes[i - own]
                                                  : NULL;
        int sent = avcodec_send_packet(c, pkt);
        for (;;) {
          int got = avcodec_receive_frame(c, decoded);
          if (got >= 0 && boundary >= 0 && decoded->pkt_pos >= boundary) {
            // the next stretch's: this one's frames are all out
            av_frame_unref(decoded);
            passed = true;
            break;
          }
          if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) {
            // A decoder that wanted its frames taken first takes the packet now.
            if (sent == AVERROR(EAGAIN) && got == AVERROR(EAGAIN)) {
              sent = avcodec_send_packet(c, pkt);
              if (sent != AVERROR(EAGAIN)) continue;
            }
            break;
          }
          proven = got >= 0 && decoded->decode_error_flags == 0 &&
                   !(decoded->flags & AV_FRAME_FLAG_CORRUPT) &&
                   !concealment->seen.load(std::memory_order_acquire) && c->has_b_frames == delay;
          if (proven && (stretch->preroll && (i < stretch->preroll || given < drop)))
            dropped.push_back(picturePts(decoded));
          else if (proven) {
            if (stretch->preroll && given == drop) {
              std::lock_guard<std::mutex> lock(mutex_);
              stretch->dropped = dropped;
            }
            last_times.push_back(picturePts(decoded));
            if (last_times.size() > stretch->tail) last_times.pop_front();
            proven = handOverFrame(stretch, serial, decoded, previous, spare, same, resized);
          }
          given++;
          av_frame_unref(decoded);
          if (!proven) break;
          if (sent == AVERROR(EAGAIN)) sent = avcodec_send_packet(c, pkt);
        }
        if (passed) break;  // each frame of its own was checked as it came
        // A packet the decoder refuses is damage, as are frames it conceals.
        if (sent < 0 && sent != AVERROR_EOF) proven = false;
        if (concealment->seen.load(std::memory_order_acquire) || c->has_b_frames != delay)
          proven = false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) proven = false;
      }
    } catch (...) {
      av_frame_unref(decoded);
      proven = false;
    }
    for (size_t k = 0; k < probes.size(); k++) av_packet_free(&probes[k]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!proven)
        stretch->unproven = true;
      else if (stretch->preroll && given <= drop)
        stretch->dropped.swap(dropped);  // no frame of its own
      stretch->last_bgr = previous;
      stretch->last_times.swap(last_times);
    }
    same.release();
    resized.release();
    av_frame_free(&spare);
    av_frame_free(&decoded);
    avcodec_free_context(&c);
    unregisterConcealmentSignal(concealment);
  }

  // Converts `decoded` to BGR, scores it against `previous` and hands it over to its stretch,
  // with its pixels where it is kept. False where it cannot be converted, or the reader stops.
  bool handOverFrame(Stretch* stretch, size_t serial, AVFrame* decoded, AVFrame*& previous,
                     AVFrame*& spare, SwsConversion& same, SwsConversion& resized) {
    AVFrame* bgr = spare;
    spare = NULL;
    if (!convertToBgr(decoded, decoding_.width, decoding_.height, same, resized, 1, bgr)) {
      av_frame_free(&bgr);
      return false;
    }
    StretchFrame frame;
    frame.pts = picturePts(decoded);
    bool keep = previous == NULL;  // the stretch's first frame, scored when its turn comes
    if (previous) {
      try {
        frame.score = score_(bgrMat(previous), bgrMat(bgr));
      } catch (...) {
        av_frame_free(&bgr);
        throw;
      }
      keep = frame.score > keep_above_;
    }
    if (keep) {
      // A copy: a picture held in the decoder's own buffer would make it hand out other
      // buffers for the frames after, and the part of a damaged frame a decoder does not
      // decode shows what its buffer held before. The picture, not its BGR frame, which is
      // converted again if taken: half the memory while it waits.
      frame.picture = copyPicture(decoded);
      if (!frame.picture) {
        frame.release();
        av_frame_free(&bgr);
        return false;
      }
      for (int i = 0; i < AV_NUM_DATA_POINTERS; i++) {
        if (frame.picture->buf[i]) frame.bytes += frame.picture->buf[i]->size;
      }
    }
    spare = previous;
    previous = bgr;

    std::unique_lock<std::mutex> lock(mutex_);
    // A stretch that waits for its turn keeps at most the budget's frames; the head's
    // frames go out as they come.
    while (!stopping_ && frame.bytes > 0 && serial != head_serial_ &&
           frame_bytes_ + frame.bytes > budget_bytes_)
      changed_.wait(lock);
    if (stopping_) {
      frame.release();
      return false;
    }
    try {
      stretch->frames.push_back(frame);
    } catch (...) {
      frame.release();
      throw;
    }
    frame_bytes_ += frame.bytes;
    arrived_.notify_all();
    return true;
  }

  static AVFrame* copyPicture(const AVFrame* decoded) {
    AVFrame* copy = av_frame_alloc();
    if (!copy) return NULL;
    copy->format = decoded->format;
    copy->width = decoded->width;
    copy->height = decoded->height;
    if (av_frame_get_buffer(copy, 32) < 0 || av_frame_copy(copy, decoded) < 0 ||
        av_frame_copy_props(copy, decoded) < 0)
      av_frame_free(&copy);
    return copy;
  }

  StretchDecoding decoding_;
  StretchCuts cuts_;
  const size_t window_;
  std::mutex mutex_;
  std::condition_variable work_;     // a stretch to decode, or stop
  std::condition_variable arrived_;  // a frame for the capture, or a stretch done
  std::condition_variable changed_;  // frames taken, or the head moved on
  std::deque<Stretch*> stretches_;   // from the head, whose frames go out now
  Stretch* behind_;                  // the stretch before the head, for a handover
  std::vector<std::thread> threads_;
  size_t packet_bytes_;  // of the stretches' packets
  size_t frame_bytes_;   // of the frames kept in stretches
  size_t budget_bytes_;
  bool eof_;
  bool stopping_;
  bool cutting_;  // false once a stretch is to be read without stretches
  bool started_;
  size_t head_serial_;               // which stretch since the start the head is
  size_t busy_;                      // decoders at work
  AVFrame* join_;                    // the BGR frame of the last stretch's last frame
  std::deque<int64_t> first_times_;  // of the first stretch's last frames, on the capture
  KeptRecently recent_;              // of the frames taken
  bool mostly_kept_;                 // most frames are kept: hand over
  FrameScoreFunction score_;
  double keep_above_;
};
