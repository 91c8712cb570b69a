// The conversion of a decoded picture on slice threads: SwsConversion keeps one swscale context
// and what it was made for, converts a whole picture into a caller's buffer on the threads asked
// for (the calling thread among them), and gives the bytes of a conversion on one thread at any
// count of them. Used by the capture for its BGR frames, by each stretch's decoder for its own.
#pragma once

// A swscale context and what it was made for: made afresh only when that changes. Plain data,
// as the capture that holds it is allocated without a constructor.
struct SwsConversion {
  struct SwsContext* context;
  int from_width, from_height, from_format, to_width, to_height, to_format, threads;

  // Converts the whole of `src` into `dst`, a buffer of `height` rows of `step` bytes, of
  // `width` pixels of `format`, on `count` slice threads of swscale's own, the calling thread
  // among them (0: as many as FFmpeg counts CPUs). The slices split the rows of `dst`, and each
  // reads the whole picture, so the pixels are those of a conversion on one thread, byte for
  // byte. False where swscale cannot convert; `dst` may then hold part of the picture.
  bool convert(const AVFrame* src, uint8_t* dst, int step, int width, int height,
               AVPixelFormat format, int count) {
    if (!context || from_width != src->width || from_height != src->height ||
        from_format != src->format || to_width != width || to_height != height ||
        to_format != format || threads != count) {
      release();
      struct SwsContext* made = makeContext(src, width, height, format, count);
      // Where its threads cannot start (a limit on the process's threads), one thread
      // converts alike, byte for byte.
      if (!made && count != 1) made = makeContext(src, width, height, format, 1);
      if (!made) return false;
      context = made;
      from_width = src->width;
      from_height = src->height;
      from_format = src->format;
      to_width = width;
      to_height = height;
      to_format = format;
      threads = count;
    }
#if LIBSWSCALE_VERSION_INT >= AV_VERSION_INT(6, 1, 100)
    // sws_scale() converts on the calling thread alone, sws_scale_frame() on the slice
    // threads. It wants the target as a frame with a buffer: here one it never frees.
    AVFrame* target = av_frame_alloc();
    if (!target) return false;
    target->format = format;
    target->width = width;
    target->height = height;
    target->data[0] = dst;
    target->linesize[0] = step;
    target->buf[0] = av_buffer_create(dst, step * height, keepBuffer, NULL, 0);
    const bool converted = target->buf[0] && sws_scale_frame(context, target, src) >= 0;
    av_frame_free(&target);
    return converted;
#else
    uint8_t* planes[4] = {dst, NULL, NULL, NULL};
    int steps[4] = {step, 0, 0, 0};
    return sws_scale(context, src->data, src->linesize, 0, src->height, planes, steps) == height;
#endif
  }

  void release() {
    sws_freeContext(context);
    context = NULL;
  }

  // A context that converts `src` to `width` x `height` of `format` on `count` threads, or NULL.
  static struct SwsContext* makeContext(const AVFrame* src, int width, int height,
                                        AVPixelFormat format, int count) {
    struct SwsContext* made = sws_alloc_context();
    if (!made) return NULL;
    av_opt_set_int(made, "srcw", src->width, 0);
    av_opt_set_int(made, "srch", src->height, 0);
    av_opt_set_int(made, "src_format", src->format, 0);
    av_opt_set_int(made, "dstw", width, 0);
    av_opt_set_int(made, "dsth", height, 0);
    av_opt_set_int(made, "dst_format", format, 0);
    av_opt_set_int(made, "sws_flags", SWS_BICUBIC, 0);
#if LIBSWSCALE_VERSION_INT >= AV_VERSION_INT(6, 1, 100)
    av_opt_set_int(made, "threads", count, 0);
#else
    (void)count;
#endif
    if (sws_init_context(made, NULL, NULL) < 0) {
      sws_freeContext(made);
      return NULL;
    }
    return made;
  }

  static void keepBuffer(void*, uint8_t*) {}
};
