// The writer's additions: an I420 frame into the encoder's picture as it is
// (VIDEOWRITER_PROP_I420_FRAMES), the counted picture reused while no encoder holds it, the
// encoder's own options and threads, and the encoders side by side of
// cap_ffmpeg_writer_encoders.hpp: opened alike, each frame handed to its run's encoder.
// Included by cap_ffmpeg_impl.hpp after CvVideoWriter_FFMPEG::writeFrame().
#pragma once

#include <algorithm>

// Takes the writer's parameters of ours from `params`, as open() reads them.
void CvVideoWriter_FFMPEG::takeParameters(const VideoWriterParameters& params) {
  i420_frames = params.get(VIDEOWRITER_PROP_I420_FRAMES, false);
  encoder_threads = std::max(0, params.get(VIDEOWRITER_PROP_FFMPEG_THREADS, 0));
  encoder_count = std::max(1, params.get(VIDEOWRITER_PROP_FFMPEG_ENCODERS, 1));
}

// An I420 frame (see VIDEOWRITER_PROP_I420_FRAMES) copied into the encoder's picture as it is.
// The copy keeps the caller's buffer out of the encoder, which may read past a plane's end.
bool CvVideoWriter_FFMPEG::writeI420Frame(const unsigned char* data, int step, int width,
                                          int height) {
  if (!data || width != frame_width || height != frame_height * 3 / 2 || step != width)
    return false;
  if (!picture || context->pix_fmt != AV_PIX_FMT_YUV420P) return false;
#if USE_AV_HW_CODECS
  if (context->hw_device_ctx) return false;
#endif
  const int chroma_width = frame_width / 2, chroma_height = frame_height / 2;
  const uint8_t* source[4] = {
      data, data + (size_t)frame_width * frame_height,
      data + (size_t)frame_width * frame_height + (size_t)chroma_width * chroma_height, NULL};
  const int source_steps[4] = {frame_width, chroma_width, chroma_width, 0};
  if (!writablePicture()) return false;
  av_image_copy(picture->data, picture->linesize, source, source_steps, AV_PIX_FMT_YUV420P,
                frame_width, frame_height);
  const bool written = encodePicture();
  frame_idx++;
  return written;
}

// The encoder keeps a reference to the picture it was given for as long as it needs it (the
// MPEG-4 Part 2 encoder copies the picture into its own and lets go of it before
// avcodec_send_frame() returns), so the next frame is written into the same buffer: a copy is
// made only where the encoder still holds the picture.
//
// With encoders side by side, one of them holds the last frame written until it has encoded it:
// the next frame goes into a buffer an encoder is done with, or a new one, and the last one is
// not copied, as av_frame_make_writable() would, only to be overwritten.
bool CvVideoWriter_FFMPEG::writablePicture() {
  if (!picture) return false;
  if (encoders && !av_frame_is_writable(picture)) {
    const int format = picture->format, width = picture->width, height = picture->height;
    av_frame_unref(picture);
    AVFrame* reusable = encoders->reusableFrame();
    if (reusable) {
      av_frame_move_ref(picture, reusable);
      av_frame_free(&reusable);
    } else {
      picture->format = format;
      picture->width = width;
      picture->height = height;
      if (av_frame_get_buffer(picture, 0) < 0) return false;
    }
  }
  return av_frame_make_writable(picture) >= 0;
}

// Encodes `picture` as frame frame_idx: handed to the encoders side by side as a reference of its
// own (see writablePicture()), or encoded and written at once by the writer's encoder.
bool CvVideoWriter_FFMPEG::encodePicture() {
  picture->pts = frame_idx;
  if (!encoders)
    return icv_av_write_frame_FFMPEG(oc, video_st, context, outbuf, outbuf_size, picture,
                                     frame_idx) >= 0;
  AVFrame* frame = av_frame_clone(picture);
  if (!frame) {
    // A frame missing from its run would shift the movie's number of every later one.
    encoders->fail(AVERROR(ENOMEM));
    return false;
  }
  return encoders->encode(frame);
}

// The options an encoder opens with: those of OPENCV_FFMPEG_WRITER_OPTIONS (such as threads and
// thread_type), as the capture hands OPENCV_FFMPEG_CAPTURE_OPTIONS to the demuxer, and the
// writer's own thread count. Several writers of one process can each have a thread count of their
// own; the variable is one for them all. Options the encoder does not know stay unused.
AVDictionary* CvVideoWriter_FFMPEG::encoderOptions(const AVDictionary* dict) const {
  AVDictionary* options = NULL;
  if (dict) av_dict_copy(&options, dict, 0);
  if (encoder_threads > 0) av_dict_set_int(&options, "threads", encoder_threads, 0);
  return options;
}

// Opens encoder_count - 1 encoders beside the writer's own, configured and opened as it was, to
// encode side by side (WriterEncoders). Leaves `encoders` NULL, and the writer's encoder to encode
// every frame, when one encoder is asked for, the encoder has a frame delay or B frames (whose
// packets would not come one a frame), an encoder cannot be opened or a thread cannot start, or
// the encoders' stream headers differ: the file has one.
void CvVideoWriter_FFMPEG::openEncoders(const AVCodec* codec, int width, int height, int bitrate,
                                        double fps, AVPixelFormat format, int fourcc,
                                        CV_CODEC_ID codec_id, const AVDictionary* dict) {
  if (encoder_count < 2 || context->codec_id != AV_CODEC_ID_MPEG4 || context->max_b_frames != 0 ||
      context->delay != 0 || context->gop_size < 1 || context->hw_device_ctx)
    return;
  WriterEncoders* side_by_side = new (std::nothrow) WriterEncoders(oc, video_st, context->gop_size);
  if (!side_by_side) return;
  try {
    side_by_side->encoders.resize((size_t)encoder_count);
  } catch (const std::bad_alloc&) {
    delete side_by_side;
    return;
  }
  side_by_side->encoders[0].context = context;
  for (int i = 1; i < encoder_count; i++) {
    // Configuring sets the stream's time base and rate too, to the same values; the muxer
    // has not seen them yet, but they are kept as they are all the same.
    const AVRational time_base = video_st->time_base, frame_rate = video_st->avg_frame_rate;
    AVCodecContext* encoder = icv_configure_video_stream_FFMPEG(
        oc, video_st, codec, width, height, bitrate, fps, format, fourcc, codec_id);
    video_st->time_base = time_base;
    video_st->avg_frame_rate = frame_rate;
    side_by_side->encoders[(size_t)i].context = encoder;
    if (!encoder) break;
    encoder->bit_rate = context->bit_rate;
    encoder->bit_rate_tolerance = context->bit_rate_tolerance;
    AVDictionary* options = encoderOptions(dict);
    const int err = avcodec_open2(encoder, codec, &options);
    av_dict_free(&options);
    if (err < 0 || encoder->delay != 0 || encoder->extradata_size != context->extradata_size ||
        (context->extradata_size > 0 &&
         memcmp(encoder->extradata, context->extradata, (size_t)context->extradata_size) != 0)) {
      // not opened alike: the destructor frees it
      break;
    }
    if (i + 1 == encoder_count && side_by_side->start()) {
      encoders = side_by_side;
      return;
    }
  }
  delete side_by_side;
}

// Opens the writer's encoder of `codec` with the options of OPENCV_FFMPEG_WRITER_OPTIONS in
// `dict` (such as threads and thread_type), as the capture hands OPENCV_FFMPEG_CAPTURE_OPTIONS to
// the demuxer; options the encoder does not know stay unused. Returns what avcodec_open2() did.
int CvVideoWriter_FFMPEG::openWithOptions(const AVCodec* codec, const AVDictionary* dict) {
  AVDictionary* codec_options = encoderOptions(dict);
  const int err = avcodec_open2(context, codec, &codec_options);
  av_dict_free(&codec_options);
  return err;
}

// At close: the encoders side by side encode and write what they were handed first, and are
// let go of. True where there were any: the writer's own encoder, among them, has then ended its
// stream, and is not to be flushed again.
bool CvVideoWriter_FFMPEG::finishEncoders() {
  if (!encoders) return false;
  encoders->finish();
  delete encoders;
  encoders = 0;
  return true;
}
