// one_thread_decode VIDEO RAW_FILE [--as-decoded]
//
// Not a test: the reference the damaged-footage tests, the cross checks and
// tools/check-damaged-codecs hold the program's decode to. Decodes the first
// video stream of VIDEO with FFmpeg's own API on one thread, and writes every
// frame the decoder gives, in order, to RAW_FILE, one after the other: as
// 8-bit BGR, converted as OpenCV converts (bicubic, BT.601, whatever matrix
// the stream names); or, with --as-decoded, in the first picture's own pixel
// format, as the decoder gave it. A picture of another size or format than
// the first is scaled to the first's. Prints the frame size, the pixel format
// written and the first picture's colour range, as "WIDTHxHEIGHT FORMAT
// RANGE" (FFmpeg's names: tv, pc, unknown). Exit status 0, 1
// when VIDEO cannot be opened or RAW_FILE written, 2 for a wrong call.
//
// Why not the ffmpeg program: where a damaged frame cannot be decoded, the
// decoder leaves that part as the buffer it was handed held it, so what it
// shows depends on which pictures the decoder's pool held, and on the heap
// for a buffer just allocated. The ffmpeg program hands out such buffers as
// they come. Here, as in the capture, every buffer the decoder is handed is
// black first, and each picture is let go before the next decodes.
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

struct input_closer {
  void operator()(AVFormatContext* input) const { avformat_close_input(&input); }
};
struct decoder_freer {
  void operator()(AVCodecContext* decoder) const { avcodec_free_context(&decoder); }
};
struct frame_freer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct packet_freer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

// The decoder's frame buffers, black before it decodes into them, as the
// capture has them: the part of a damaged frame that the decoder cannot
// decode is then the same whatever the buffer held before.
int cleared_frame_buffer(AVCodecContext* decoder, AVFrame* frame, int flags) {
  const int err = avcodec_default_get_buffer2(decoder, frame, flags);
  if (err < 0) return err;
  ptrdiff_t linesize[4];
  for (int i = 0; i < 4; ++i) linesize[i] = frame->linesize[i];
  av_image_fill_black(frame->data, linesize, static_cast<AVPixelFormat>(frame->format),
                      decoder->color_range, frame->width, frame->height);
  return 0;
}

class raw_writer {
 public:
  // `as_decoded`: in the first picture's own format, else in BGR.
  raw_writer(std::FILE* out, bool as_decoded) : out_(out), as_decoded_(as_decoded) {}
  raw_writer(const raw_writer&) = delete;
  raw_writer& operator=(const raw_writer&) = delete;
  ~raw_writer() {
    sws_freeContext(scaler_);
    av_freep(&picture_[0]);
  }

  // Converts `frame` as needed and appends it; false when it cannot be
  // converted or written.
  bool write(const AVFrame& frame) {
    if (width_ == 0) {
      width_ = frame.width;
      height_ = frame.height;
      format_ = as_decoded_ ? static_cast<AVPixelFormat>(frame.format) : AV_PIX_FMT_BGR24;
      // Packed (alignment 1), so the planes lie one after the other as the
      // raw file holds them.
      size_ = av_image_alloc(picture_, stride_, width_, height_, format_, 1);
      if (size_ < 0) return false;
      std::printf("%dx%d %s %s\n", width_, height_, av_get_pix_fmt_name(format_),
                  av_color_range_name(frame.color_range));
    }
    if (frame.width == width_ && frame.height == height_ && frame.format == format_) {
      if (av_image_copy_to_buffer(picture_[0], size_, frame.data, frame.linesize, format_, width_,
                                  height_, 1) < 0) {
        return false;
      }
    } else {
      scaler_ = sws_getCachedContext(scaler_, frame.width, frame.height,
                                     static_cast<AVPixelFormat>(frame.format), width_, height_,
                                     format_, SWS_BICUBIC, nullptr, nullptr, nullptr);
      if (scaler_ == nullptr) return false;
      // Into rows padded as the ffmpeg program's frames are (and OpenCV's
      // buffer): swscale's vector code writes whole blocks past a row's last
      // pixel, and into rows without room for them it gives other bytes.
      if (!converted_) {
        converted_.reset(av_frame_alloc());
        if (!converted_) return false;
        converted_->format = format_;
        converted_->width = width_;
        converted_->height = height_;
        if (av_frame_get_buffer(converted_.get(), 32) < 0) return false;
      }
      sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, converted_->data,
                converted_->linesize);
      if (av_image_copy_to_buffer(picture_[0], size_, converted_->data, converted_->linesize,
                                  format_, width_, height_, 1) < 0) {
        return false;
      }
    }
    const auto bytes = static_cast<std::size_t>(size_);
    return std::fwrite(picture_[0], 1, bytes, out_) == bytes;
  }

 private:
  std::FILE* out_;
  bool as_decoded_;
  SwsContext* scaler_ = nullptr;
  std::unique_ptr<AVFrame, frame_freer> converted_;  // what scaler_ wrote
  uint8_t* picture_[4] = {};
  int stride_[4] = {};
  int size_ = 0;
  int width_ = 0;
  int height_ = 0;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
};

// Takes every frame the decoder has ready; false when one cannot be written.
bool drain(AVCodecContext& decoder, AVFrame& frame, raw_writer& out) {
  while (avcodec_receive_frame(&decoder, &frame) == 0) {
    const bool written = out.write(frame);
    av_frame_unref(&frame);
    if (!written) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool as_decoded = argc == 4 && std::strcmp(argv[3], "--as-decoded") == 0;
  if (argc != 3 && !as_decoded) {
    std::fprintf(stderr, "usage: one_thread_decode VIDEO RAW_FILE [--as-decoded]\n");
    return 2;
  }
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, argv[1], nullptr, nullptr) < 0) return 1;
  const std::unique_ptr<AVFormatContext, input_closer> input(opened);
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return 1;
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (stream < 0) return 1;

  const std::unique_ptr<AVCodecContext, decoder_freer> decoder(avcodec_alloc_context3(codec));
  if (!decoder ||
      avcodec_parameters_to_context(decoder.get(), input->streams[stream]->codecpar) < 0) {
    return 1;
  }
  decoder->thread_count = 1;
  decoder->get_buffer2 = cleared_frame_buffer;
  if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return 1;

  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(argv[2], "wb"), std::fclose);
  if (!file) return 1;
  raw_writer out(file.get(), as_decoded);
  const std::unique_ptr<AVFrame, frame_freer> frame(av_frame_alloc());
  const std::unique_ptr<AVPacket, packet_freer> packet(av_packet_alloc());
  // A packet the decoder refuses is skipped, as the ffmpeg program skips it.
  while (av_read_frame(input.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      while (avcodec_send_packet(decoder.get(), packet.get()) == AVERROR(EAGAIN)) {
        if (!drain(*decoder, *frame, out)) return 1;
      }
    }
    av_packet_unref(packet.get());
    if (!drain(*decoder, *frame, out)) return 1;
  }
  avcodec_send_packet(decoder.get(), nullptr);
  if (!drain(*decoder, *frame, out)) return 1;
  return std::fclose(file.release()) == 0 ? 0 : 1;
}
