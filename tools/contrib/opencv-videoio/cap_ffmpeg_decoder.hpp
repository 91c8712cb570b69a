// How the capture sets up and opens its video decoder, and opens one afresh: the thread counts
// that decode damaged input alike on every run, the concealment signal the decoder reports
// damage through (cap_ffmpeg_concealment.hpp), and a decoder on one thread where its threads
// cannot start. Included by cap_ffmpeg_impl.hpp after its own helpers, before
// CvCapture_FFMPEG::open().
#pragma once

#include <algorithm>

// Frame buffers handed to a decoder black. Where a damaged frame cannot be decoded whole, the
// part left shows what its buffer held before: from the decoder's pool, another picture, which
// one depending on all the decoder decoded before (a decoder that started over after damage,
// or at a stretch, has another past than one from the start); freshly allocated, whatever the
// heap held. Black, that part is the same on every run and at every count of threads. It costs
// a fill of each frame's planes, a few percent of decoding a sound frame. FFmpeg fills them
// (av_image_fill_black), on the decoder's own threads, which hand the frame on as they hand on
// what they decode.
static int clearedFrameBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
  const int err = avcodec_default_get_buffer2(context, frame, flags);
  if (err < 0) return err;
  ptrdiff_t linesize[4];
  for (int i = 0; i < 4; i++) linesize[i] = frame->linesize[i];
  // A format it cannot fill (none the decoders here give) is left as it comes.
  av_image_fill_black(frame->data, linesize, (AVPixelFormat)frame->format, context->color_range,
                      frame->width, frame->height);
  return 0;
}

// Has `context` (a decoder not yet opened) decode into buffers filled black, unless it
// decodes on a device, whose frames live there.
static void clearFrameBuffers(AVCodecContext* context) {
  if (context->hw_device_ctx || context->hw_frames_ctx) return;
  context->get_buffer2 = clearedFrameBuffer;
#if defined(FF_API_THREAD_SAFE_CALLBACKS) && FF_API_THREAD_SAFE_CALLBACKS
  // FFmpeg before 6 calls a callback not marked so on the caller's thread only, which
  // would make every frame thread wait for it. This one touches only the frame it is given.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  context->thread_safe_callbacks = 1;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif
}

// Opens `*context`, set up by the caller, as a decoder of `codec` for a stream of `par`. Where it
// cannot open on its threads (a thread that cannot start, as under a limit on the process's
// threads, fails the open), a decoder set up alike opens on one thread in its place, which decodes
// the same pictures, and the first is freed: a context is never opened twice. Returns what
// avcodec_open2() returned for the decoder left in *context.
static int openDecoder(AVCodecContext** context, const AVCodec* codec,
                       const AVCodecParameters* par) {
  int err = avcodec_open2(*context, codec, NULL);
  if (err >= 0 || (*context)->thread_count == 1 || (*context)->hw_device_ctx) return err;
  AVCodecContext* one = avcodec_alloc_context3(codec);
  if (!one || avcodec_parameters_to_context(one, par) < 0) {
    avcodec_free_context(&one);
    return err;
  }
  one->thread_count = 1;
  if ((*context)->get_buffer2 == clearedFrameBuffer) clearFrameBuffers(one);
  one->skip_frame = (*context)->skip_frame;
  one->opaque = (*context)->opaque;
  one->flags = (*context)->flags;
  one->flags2 = (*context)->flags2;
  const int err_one = avcodec_open2(one, codec, NULL);
  if (err_one < 0) {
    avcodec_free_context(&one);
    return err;
  }
  avcodec_free_context(context);
  *context = one;
  return err_one;
}

// Sets the threads of the decoder that open() set up for `codec_id`: `threads`
// (CAP_PROP_N_THREADS), and those of the conversion, convert_threads_asked or as many as the
// decoder's: the thread that retrieves frames would otherwise convert each on its own.
void CvCapture_FFMPEG::setDecoderThreads(AVCodecID codec_id, int threads) {
  context->thread_count = threads;
  convert_threads = convert_threads_asked >= 0 ? convert_threads_asked : std::max(threads, 0);
  // VP8, FFV1 and MPEG-1 and -2 video decode a damaged frame
  // differently at every count of threads, frame or slice, and
  // from run to run, with no sign of the damage that a start
  // over on one thread could wait for: they decode on one thread
  // from the start, as `ffmpeg -threads 1` decodes them.
  if (codec_id == AV_CODEC_ID_VP8 || codec_id == AV_CODEC_ID_FFV1 ||
      codec_id == AV_CODEC_ID_MPEG1VIDEO || codec_id == AV_CODEC_ID_MPEG2VIDEO)
    context->thread_count = 1;
}

// Sets up `decoder`, not yet open, for `codec` to decode as on one thread. dav1d, FFmpeg's AV1
// decoder, decodes several frames at once on its own threads and then shows a damaged frame
// otherwise than on one thread, with no sign of the damage either. One frame at a time (its
// max_frame_delay of 1, which FFmpeg sets from the low-delay flag) keeps its threads within the
// frame and gives the one-thread pictures at any count of them.
static void decodeAsOnOneThread(AVCodecContext* decoder, const AVCodec* codec) {
  if (codec->id == AV_CODEC_ID_AV1) decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
}

// Opens the decoder that open() set up for a stream of `par`, reporting concealed damage to the
// capture, and keeps `par` as it opened with it (opened_par). Returns what avcodec_open2()
// returned (openDecoder), or the failure to keep `par`.
int CvCapture_FFMPEG::openVideoDecoder(const AVCodec* codec, const AVCodecParameters* par) {
  if (!concealment) concealment = registerConcealmentSignal();
  context->opaque = concealment;
  decodeAsOnOneThread(context, codec);
  clearFrameBuffers(context);
  int err = openDecoder(&context, codec, par);
  if (err >= 0 && !opened_par && !(opened_par = avcodec_parameters_alloc())) err = AVERROR(ENOMEM);
  if (err >= 0) err = avcodec_parameters_copy(opened_par, par);
  return err;
}

// Replaces the capture's decoder with a new one, opened as the first, on `threads` threads (0:
// as many as it has). False, changing nothing, where the new one cannot be opened.
bool CvCapture_FFMPEG::freshDecoder(int threads) {
  AVCodecContext* fresh = avcodec_alloc_context3(context->codec);
  if (fresh) {
    fresh->thread_count = threads > 0 ? threads : context->thread_count;
    fill_codec_context(fresh, dict);
    if (context->get_buffer2 == clearedFrameBuffer) clearFrameBuffers(fresh);
    fresh->opaque = concealment;
    decodeAsOnOneThread(fresh, context->codec);
  }
  if (!fresh || !opened_par || avcodec_parameters_to_context(fresh, opened_par) < 0 ||
      openDecoder(&fresh, context->codec, opened_par) < 0) {
    avcodec_free_context(&fresh);
    return false;
  }
  avcodec_free_context(&context);
  context = fresh;
  av_frame_unref(picture);
  decoder_drained = false;
  return true;
}
