// Encoders that encode a writer's frames side by side (VIDEOWRITER_PROP_FFMPEG_ENCODERS), each a
// run of one group of pictures at a time on a thread of its own, their packets written in frame
// order; and the writer's state of ours (WriterAdditions), which holds them by pointer. Included by
// cap_ffmpeg_impl.hpp before CvVideoWriter_FFMPEG; cap_ffmpeg_writer.hpp opens the encoders and
// hands them the frames.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Encoders that encode a writer's frames side by side (VIDEOWRITER_PROP_FFMPEG_ENCODERS). One
// encoder's slice threads stop gaining at about eight: each frame is cut into as many slices,
// which share the frame's work unevenly and wait for one another at its end. Groups of pictures
// are independent of one another, so encoders that take turns at whole groups gain as many times
// as there are encoders.
//
// Frame i belongs to run i / run_frames, which encoder (i / run_frames) % count encodes, its first
// frame a key frame. A run is one group of pictures, so a key frame stands every gop_size frames,
// as one encoder puts them on footage without scene cuts (one encoder also starts a group at a
// cut and counts the next from there), and the runs cost no key frame more. Each encoder returns
// one packet a frame at once (no frame delay, no B frames); the packets of later frames wait in
// `encoded` until every earlier one is written, so the file takes them in frame order. An encoder
// numbers the frames it is given 0, 1, 2, ... of its own: its rate control aims at the bit rate
// times the time of the frame it encodes, and with the movie's own times each of `count` encoders
// would spend the whole movie's budget on its share of the frames. The packets then take the
// movie's times again (frameOf()). A frame
// waits in its encoder's queue, at most queue_frames() of them: the writer's caller waits while
// its frame's encoder has that many to do, which bounds the memory at count - 1 runs of frames.
// Held by pointer: a writer is made with malloc and init(), so its own members cannot have
// constructors.
struct WriterEncoders {
  struct Encoder {
    AVCodecContext* context = NULL;  // the writer's own for the first
    std::deque<AVFrame*> queue;      // frames to encode, in order
    int64_t frames = 0;              // frames handed to it so far, its own times
    std::thread thread;
  };

  AVFormatContext* oc;
  AVStream* stream;
  int run_frames;
  std::vector<Encoder> encoders;  // never resized once a thread runs

  std::mutex mutex;
  std::condition_variable changed;
  std::map<int64_t, std::vector<AVPacket*> > encoded;  // by frame, waiting for earlier ones
  int64_t next_frame;  // the frame whose packets the file takes next
  bool writing;        // a thread writes packets to the file, outside the mutex
  bool ending;
  bool abandoned;  // ending without a stream's end: the writer's own encoder encodes alone
  int error;       // the first failure to encode or to write; nothing is written after it
  std::vector<AVFrame*> done_frames;  // see reusableFrame()

  WriterEncoders(AVFormatContext* oc_, AVStream* stream_, int run_frames_)
      : oc(oc_),
        stream(stream_),
        run_frames(run_frames_),
        next_frame(0),
        writing(false),
        ending(false),
        abandoned(false),
        error(0) {}
  ~WriterEncoders() {
    finish();
    for (size_t i = 1; i < encoders.size(); i++) avcodec_free_context(&encoders[i].context);
    for (auto& frame_packets : encoded)
      for (AVPacket* packet : frame_packets.second) av_packet_free(&packet);
    for (AVFrame* frame : done_frames) av_frame_free(&frame);
  }

  // Starts a thread for every encoder. Returns false when one cannot start (a limit on the
  // process's threads, or no memory): those that started end before any frame came, and leave
  // every encoder as it was opened, so that the writer's own one can encode alone.
  bool start() {
    try {
      for (size_t i = 0; i < encoders.size(); i++)
        encoders[i].thread = std::thread(&WriterEncoders::encodeQueue, this, i);
    } catch (const std::exception&) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        abandoned = true;
      }
      finish();
      return false;
    }
    return true;
  }

  // Hands `frame` (its pts the frame's number) to its run's encoder, which frees it; waits while
  // that encoder has queue_frames() to encode. Returns false, freeing `frame`, once a frame could
  // not be encoded or written.
  bool encode(AVFrame* frame) {
    const int64_t index = frame->pts;
    Encoder& encoder = encoders[(size_t)((index / run_frames) % (int64_t)encoders.size())];
    frame->pict_type = index % run_frames == 0 ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    bool queued = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return error != 0 || encoder.queue.size() < queue_frames(); });
      if (error == 0) {
        try {
          encoder.queue.push_back(frame);
          frame->pts = encoder.frames++;
          queued = true;
        } catch (const std::bad_alloc&) {
          error = AVERROR(ENOMEM);
        }
      }
    }
    changed.notify_all();
    if (!queued) av_frame_free(&frame);
    return queued;
  }

  // Stops every encoder at `err`, a failure outside them: nothing is written after it, and every
  // later encode() returns false.
  void fail(int err) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (error == 0) error = err;
    }
    changed.notify_all();
  }

  // Encodes every frame handed over, writes the packets and ends the threads. Returns the first
  // failure, or 0.
  int finish() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ending = true;
    }
    changed.notify_all();
    for (Encoder& encoder : encoders)
      if (encoder.thread.joinable()) encoder.thread.join();
    // What is left came after a frame that could not be encoded, or at the end of a stream.
    std::unique_lock<std::mutex> lock(mutex);
    while (!encoded.empty()) writePackets(encoded.begin(), lock);
    return error;
  }

  // How many frames may wait for one encoder. While the writer's caller waits for room in one
  // encoder's queue, the others encode what waits in theirs; with this many there, each of them
  // has at least as much to do as the one waited for, and none runs dry as long as the caller
  // keeps up with them: (count - 1) runs of frames wait in all, not count.
  size_t queue_frames() const {
    const size_t count = encoders.size();
    return std::max<size_t>(1, ((size_t)run_frames * (count - 1) + count - 1) / count);
  }

  // A frame an encoder is done with whose buffer nobody else holds, for the next frame, or NULL.
  AVFrame* reusableFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    if (done_frames.empty()) return NULL;
    AVFrame* frame = done_frames.back();
    done_frames.pop_back();
    return frame;
  }

 private:
  void encodeQueue(size_t which) {
    Encoder& encoder = encoders[which];
    for (;;) {
      AVFrame* frame = NULL;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return !encoder.queue.empty() || ending; });
        if (encoder.queue.empty()) break;
        frame = encoder.queue.front();
        encoder.queue.pop_front();
      }
      changed.notify_all();
      const int64_t index = frameOf(which, frame->pts);
      std::vector<AVPacket*> packets;
      int ret = 0;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ret = error;
      }
      if (ret == 0) ret = encodeFrame(encoder.context, frame, packets);
      for (AVPacket* packet : packets) packet->pts = packet->dts = index;
      std::unique_lock<std::mutex> lock(mutex);
      if (ret < 0 && error == 0) error = ret;
      keepForReuse(frame);
      keepPackets(index, packets);
      writeInOrder(lock);
    }
    // Abandoned before any frame came: the writer's own encoder goes on alone, so its stream
    // must not end here.
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (abandoned) return;
    }
    // No frame delay: the end of the stream brings no packet. Were there one, finish()
    // would write it after every frame's own.
    std::vector<AVPacket*> packets;
    const int ret = encodeFrame(encoder.context, NULL, packets);
    std::lock_guard<std::mutex> lock(mutex);
    if (ret < 0 && error == 0) error = ret;
    keepPackets(after_every_frame + (int64_t)which, packets);
  }

  static const int64_t after_every_frame = (int64_t)1 << 62;

  // The movie's number of the frame that encoder `which` numbered `own`: its runs are every
  // count-th run of the movie, starting at run `which`.
  int64_t frameOf(size_t which, int64_t own) const {
    const int64_t count = (int64_t)encoders.size();
    return ((own / run_frames) * count + (int64_t)which) * run_frames + own % run_frames;
  }

  // Files `packets` in `encoded` under `key` (a frame's number), leaving `packets` empty; with
  // the mutex held.
  void keepPackets(int64_t key, std::vector<AVPacket*>& packets) {
    try {
      encoded[key].swap(packets);
    } catch (const std::bad_alloc&) {
      if (error == 0) error = AVERROR(ENOMEM);
    }
    for (AVPacket*& packet : packets) av_packet_free(&packet);
    packets.clear();
  }

  // Keeps `frame` for reusableFrame() when its buffer is no one else's, else frees it; with the
  // mutex held.
  void keepForReuse(AVFrame*& frame) {
    if (frame && av_frame_is_writable(frame) && done_frames.size() < encoders.size()) {
      try {
        done_frames.push_back(frame);
        frame = NULL;
      } catch (const std::bad_alloc&) {
      }
    }
    av_frame_free(&frame);
  }

  // Sends `frame` (NULL: the end) to `context` and adds the packets it returns to `packets`.
  static int encodeFrame(AVCodecContext* context, const AVFrame* frame,
                         std::vector<AVPacket*>& packets) {
    int ret = avcodec_send_frame(context, frame);
    while (ret >= 0) {
      AVPacket* packet = av_packet_alloc();
      if (!packet) return AVERROR(ENOMEM);
      ret = avcodec_receive_packet(context, packet);
      if (ret < 0) {
        av_packet_free(&packet);
        break;
      }
      try {
        packets.push_back(packet);
      } catch (const std::bad_alloc&) {
        av_packet_free(&packet);
        return AVERROR(ENOMEM);
      }
    }
    return ret == AVERROR(EAGAIN) || ret == AVERROR_EOF ? 0 : ret;
  }

  // Writes the packets of next_frame and of the frames after it that are encoded, unless
  // another thread is at it already; called and returning with the mutex held.
  void writeInOrder(std::unique_lock<std::mutex>& lock) {
    if (writing) return;
    writing = true;
    while (!encoded.empty() && encoded.begin()->first == next_frame) {
      next_frame++;
      writePackets(encoded.begin(), lock);
    }
    writing = false;
    lock.unlock();
    changed.notify_all();
    lock.lock();
  }

  // Takes the packets of `frame_packets` out of `encoded` and writes them, unless a write
  // failed before, with the mutex released meanwhile; then frees them.
  void writePackets(std::map<int64_t, std::vector<AVPacket*> >::iterator frame_packets,
                    std::unique_lock<std::mutex>& lock) {
    std::vector<AVPacket*> packets;
    packets.swap(frame_packets->second);
    encoded.erase(frame_packets);
    for (AVPacket*& packet : packets) {
      if (error == 0) {
        packet->stream_index = stream->index;
        av_packet_rescale_ts(packet, encoders[0].context->time_base, stream->time_base);
        lock.unlock();
        const int ret = av_write_frame(oc, packet);
        lock.lock();
        if (ret < 0 && error == 0) error = AVERROR(EIO);
      }
      av_packet_free(&packet);
    }
  }
};

// What a writer holds beyond OpenCV's own members; CvVideoWriter_FFMPEG derives from it. Plain
// data, set by initAdditions(): a writer is made with malloc and init(), constructing none.
struct WriterAdditions {
  bool i420_frames;          // write() takes I420 frames too (VIDEOWRITER_PROP_I420_FRAMES)
  int encoder_threads;       // VIDEOWRITER_PROP_FFMPEG_THREADS; 0: the variable's
  int encoder_count;         // VIDEOWRITER_PROP_FFMPEG_ENCODERS
  WriterEncoders* encoders;  // NULL: the writer's encoder alone encodes

  void initAdditions() {
    i420_frames = false;
    encoder_threads = 0;
    encoder_count = 1;
    encoders = 0;
  }
};
