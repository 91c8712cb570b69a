// How the capture reads: where each packet comes from (nextPacket), reading the file on a read
// timer of its own with failures told from the end (readPacket, readFailure), and the stretches
// read side by side (cap_ffmpeg_stretches.hpp): starting them, reading packets for them, their
// frames and scores, the capture's own decoder on the first stretch, and the hand-over to that
// decoder from which the capture reads on as without stretches, scoring each frame itself.
// Included by cap_ffmpeg_impl.hpp after its own helpers; grabFrame() calls in here.
#pragma once

#include <algorithm>
#include <deque>

// Where grabFrame() takes its next packet from, in this order: a replay's packets to send again
// (`replayed`), the packets the stretches read ahead (`*handed` then set) and what reading gave
// after them, the first stretch's end (its decoder decoding on into copies of the next stretch's
// first packets, `*handed` then set) and drain, and else the file (readPacket).
// Returns NEXT_PACKET with the packet in `packet` and *ret what reading returned (0, or an error,
// the end among them); NEXT_AGAIN where grabFrame() is to ask again; NEXT_FRAME where the drained
// decoder gave a frame in `picture`; NEXT_GRABBED or NEXT_ENDED where the stretches took over
// and gave the grab's frame, or the end, the read timer then stopped.
int CvCapture_FFMPEG::nextPacket(bool replayed, bool* handed, int* ret, size_t* decode_attempts,
                                 size_t max_decode_attempts) {
  if (!replayed && handed_packets && !handed_packets->empty()) {
    // read by the stretches before, with its serial
    AVPacket* read = handed_packets->front();
    handed_packets->pop_front();
    av_packet_move_ref(&packet, read);
    av_packet_free(&read);
    *handed = true;
  } else if (!replayed && handed_error) {
    *ret = handed_error;
    handed_error = 0;
  } else if (!replayed && first_on_capture && draining_first && single_threaded) {
    // Damage first seen while the first stretch drained: decoding started over on one
    // thread from a key packet, on a decoder that was never drained, and it reads on
    // alone, as from damage seen before the drain.
    draining_first = false;
    handOverStretches();
    return NEXT_AGAIN;
  } else if (!replayed && first_on_capture && draining_first && !first_drained && !first_flushed) {
    // decoding on past the cut, into the next stretch's first packets (flushed where
    // no stretch follows)
    if (first_probes && !first_probes->empty()) {
      AVPacket* next = first_probes->front();
      first_probes->pop_front();
      av_packet_move_ref(&packet, next);
      av_packet_free(&next);
      *handed = true;
      first_probes_sent++;
    } else if (first_boundary >= 0) {
      // No frame of the next stretch came: the first stretch's end is not shown to be
      // one decoder's, and its decoder reads on alone, past the probes it decoded.
      draining_first = false;
      handOverStretches();
      return NEXT_AGAIN;
    } else {
      first_flushed = true;
      *ret = AVERROR_EOF;
    }
  } else if (!replayed && first_on_capture && draining_first && !first_drained) {
    // The drained decoder gives up the frames it holds until it says it has none; an
    // error on one frame is not its last.
    const int got = receiveFrame();
    if (got >= 0) return NEXT_FRAME;
    if (got == AVERROR_EOF || (!single_threaded && ++*decode_attempts > max_decode_attempts))
      first_drained = true;
    return NEXT_AGAIN;
  } else if (!replayed && first_on_capture && draining_first) {
    // the first stretch's last frame is out: the stretches read on
    const int grabbed = switchToStretches();
    if (grabbed >= 0) {
      endReadTimer();
      return grabbed > 0 ? NEXT_GRABBED : NEXT_ENDED;
    }
    return NEXT_AGAIN;
  } else if (!replayed && first_on_capture) {
    // Every packet of the first stretch is sent. Where it showed damage (decoding
    // started over on one thread), the capture reads on alone, as it does from the
    // first damage on; else its decoder gives up the frames it holds.
    if (single_threaded) {
      handOverStretches();
      return NEXT_AGAIN;
    }
    draining_first = true;
    first_flushed = false;
    dropFirstProbes();
    if (!first_probes) first_probes = new (std::nothrow) std::deque<AVPacket*>();
    if (first_probes) {
      while (stretches->wantsPackets(true)) readPacketForStretches();
      stretches->probesAfterFirst(StretchReader::probePackets(), *first_probes, &first_boundary);
    }
    return NEXT_AGAIN;
  } else if (replayed && replay->packets[replay->next].packet) {
    AVPacket*& kept = replay->packets[replay->next++].packet;
    av_packet_move_ref(&packet, kept);
    av_packet_free(&kept);
  } else if (replayed) {
    const bool read_again = readAgain(&packet) >= 0;
    replay->next = read_again ? replay->next + 1 : replay->packets.size();
    if (replay->next == replay->packets.size()) replay->closeAgain();
    // A file that no longer gives the same packets (changed since) is
    // read on from where the capture's own demuxer is.
    if (!read_again) return NEXT_AGAIN;
  } else
    *ret = readPacket(&packet);
  return NEXT_PACKET;
}

// Reads the video in stretches side by side where it was opened for them and its codec can be
// cut. Without a score function, or for a source the capture cannot cut, it reads as without.
void CvCapture_FFMPEG::startStretches() {
  if (stretch_decoders < 2 || !cv::capture_score_function.load() || rawMode || !convertRGB ||
      !context || va_type != cv::VIDEO_ACCELERATION_NONE || !video_st || !opened_par)
    return;
  StretchDecoding decoding;
  decoding.codec = context->codec;
  decoding.par = opened_par;
  decoding.dict = dict;
  decoding.width = video_st->codecpar->width;
  decoding.height = video_st->codecpar->height;
  decoding.decoders = stretch_decoders;
  decoding.threads = stretch_threads;
  decoding.cpus = std::max(stretch_decoders * stretch_threads, context->thread_count);
  // A codec the capture decodes on one thread, as damage shows no sign that a start over on
  // one thread could wait for, decodes on one thread in every stretch too.
  decoding.busy_on_capture = context->thread_count != 1;
  if (!decoding.busy_on_capture) {
    decoding.threads = 1;
    decoding.cpus = 1;
  }
  if (decoding.width <= 0 || decoding.height <= 0) return;
  // Each decoder of 1080p H.264 on one thread, its frames and its conversion held about 60 MB
  // (30 bytes a pixel): the decoders of large pictures together are held to about 600 MiB.
  const size_t per_decoder = (size_t)decoding.width * decoding.height * 30;
  decoding.decoders = (int)std::min<size_t>((size_t)decoding.decoders,
                                            std::max<size_t>((600u << 20) / per_decoder, 2));
  StretchReader* reader = new (std::nothrow) StretchReader(decoding);
  if (!reader || !reader->init()) {
    delete reader;
    return;
  }
  stretches = reader;
  scoring = true;
  score_function = reader->scoreFunction();
  keep_above = reader->keepAbove();
}

// Takes the capture's parameters of ours from `params`, as open() reads them.
void CvCapture_FFMPEG::takeParameters(const VideoCaptureParameters& params) {
  if (params.has(CAP_PROP_FFMPEG_STRETCH_DECODERS))
    stretch_decoders = std::max(params.get<int>(CAP_PROP_FFMPEG_STRETCH_DECODERS), 0);
  if (params.has(CAP_PROP_FFMPEG_STRETCH_THREADS))
    stretch_threads = std::max(params.get<int>(CAP_PROP_FFMPEG_STRETCH_THREADS), 1);
  if (params.has(CAP_PROP_FFMPEG_CONVERT_THREADS))
    convert_threads_asked = std::max(params.get<int>(CAP_PROP_FFMPEG_CONVERT_THREADS), 0);
}

// Once open() found the video stream of `filename` (opened with `format`) and opened its decoder:
// what a replay takes to open the file again, the file's size to tell a file that shrank from its
// end, and the stretches, where the capture reads them.
void CvCapture_FFMPEG::startAdditions(const char* filename,
                                      CV_FFMPEG_FMT_CONST AVInputFormat* format) {
  keepForReopening(filename, format);
  opened_size = ic->pb ? avio_size(ic->pb) : -1;
  startStretches();
}

// The start of a grab: the score of the frame before forgotten, and where the stretches give the
// frames (the first stretch is done), the next frame taken from them. Returns 1 with a frame, 0
// at the end, the read timer then stopped; -1 where grabFrame() reads on itself.
int CvCapture_FFMPEG::grabStart() {
  grabbed_score = -1;
  av_frame_free(&scored_bgr);
  av_frame_free(&scored_picture);
  if (!stretches || first_on_capture) return -1;
  const int grabbed = grabFromStretches();
  if (grabbed >= 0) endReadTimer();
  return grabbed;
}

// Stops the timer that bounds a read (the interrupt callback's), as a grab does at its end.
void CvCapture_FFMPEG::endReadTimer() {
#if USE_AV_INTERRUPT_CALLBACK
  interrupt_metadata.timeout_after_ms = 0;
#endif
}

// Whether reading failed with `err` here (readFailure): not the end, and no flush of the decoder,
// whose frames are those of a video cut short. grabFrame() gives no more frames from here on.
bool CvCapture_FFMPEG::stopsAtReadFailure(int err) {
  if (err >= 0 || err == AVERROR_EOF || !read_error || err != read_error) return false;
  read_stopped = true;
  return true;
}

// What close() lets go of first, before OpenCV's own members: the stretches, the replay, the
// conversions and the pictures kept for a retrieve.
void CvCapture_FFMPEG::closeAdditions() {
  decoder_drained = false;  // no decoder is needed any more
  endStretches();
  scoring = false;
  dropReplay();
  av_freep(&replay_url);
  av_dict_free(&replay_options);
  avcodec_parameters_free(&opened_par);
  replay_format = 0;
  bgr_conversion.release();
  resized_conversion.release();
  av_frame_free(&retrieved_picture);
  sws_freeContext(i420_convert_ctx);
  i420_convert_ctx = 0;
  av_frame_free(&i420_picture);
}

// The next frame from the stretches: 1 with it, 0 at the end, -1 once they handed over.
int CvCapture_FFMPEG::grabFromStretches() {
  for (;;) {
    while (stretches->wantsPackets(first_taken)) readPacketForStretches();
    if (!first_taken) {
      first_taken = true;
      if (!takeFirstStretch()) handOverStretches();
      return -1;
    }
    StretchFrame frame;
    double score = -1;
    switch (stretches->next(frame, score)) {
      case StretchReader::FRAME:
        if (frame.join && frame.picture) {
          // a stretch's first frame, against the last of the stretch before
          if (toBgr(frame.picture, frame.bgr))
            score = score_function(bgrMat(frame.join), bgrMat(frame.bgr));
          if (!(score > keep_above)) frame.release();
        }
        av_frame_free(&frame.join);
        scored_bgr = frame.bgr;
        scored_picture = frame.picture;
        grabbed_score = score;
        picture_pts = frame.pts;
        frame_number++;
        if (first_frame_number < 0) first_frame_number = dts_to_frame_number(picture_pts);
        frame_returned = true;
        return 1;
      case StretchReader::END:
        return 0;
      case StretchReader::NEED_PACKETS:
        continue;
      case StretchReader::HANDOVER:
        handOverStretches();
        return -1;
    }
  }
}

// av_read_frame from the source, on a read timer of its own: a stall of one read is bounded by
// the read timeout, never the time a grab spends reading ahead, which on slow storage (a network
// share, a USB 2 drive) can be much longer. A read that failed (readFailure) comes back as
// AVERROR_EOF where the demuxer took it for the end, and is noted in read_error.
int CvCapture_FFMPEG::readPacket(AVPacket* pkt) {
#if USE_AV_INTERRUPT_CALLBACK
  interrupt_metadata.timeout = 0;
  get_monotonic_time(&interrupt_metadata.value);
  interrupt_metadata.timeout_after_ms = read_timeout;
#endif
  int err = av_read_frame(ic, pkt);
  const int failure = err < 0 && err != AVERROR(EAGAIN) ? readFailure(err) : 0;
  if (failure) {
    if (!read_error) read_error = failure;
    err = read_error;
  }
  return err;
}

// Whether reading the source failed, `err` being what av_read_frame returned: the error where it
// failed (an I/O error, which the demuxer may report as the end; a timeout; an interrupt; the end
// of a file that shrank while it was read, as one truncated in place), else 0 (the end, or
// damaged data that reading goes on past).
int CvCapture_FFMPEG::readFailure(int err) const {
  if (err == AVERROR_EXIT || err == AVERROR(ETIMEDOUT)) return err;
  if (ic && ic->pb && ic->pb->error < 0 && ic->pb->error != AVERROR_EOF) return ic->pb->error;
  if (err == AVERROR_EOF && ic && ic->pb && opened_size > 0) {
    const int64_t size = avio_size(ic->pb);
    if (size >= 0 && size < opened_size) return AVERROR(EIO);
  }
  return 0;
}

// Reads one packet for the stretches: a video packet with data gets its serial, as grabFrame()
// gives it; others are dropped, as grabFrame() drops them.
void CvCapture_FFMPEG::readPacketForStretches() {
  AVPacket* read = av_packet_alloc();
  if (!read) {
    stretches->endOfPackets(AVERROR(ENOMEM));
    return;
  }
  const int err = readPacket(read);
  if (err < 0 && err != AVERROR(EAGAIN))
    stretches->endOfPackets(err);
  else if (err >= 0 && read->stream_index == video_stream && read->data) {
    numberPacket(read, next_serial++);
    stretches->addPacket(read);
    return;
  }
  av_packet_free(&read);
}

// From here on the capture reads as without stretches, on its own decoder (untouched so far),
// from the packets of the stretch that was not shown to decode as from the start.
void CvCapture_FFMPEG::handOverStretches() {
  std::deque<AVPacket*> packets;
  int error = 0;
  size_t returned = 0;
  AVFrame* previous = NULL;
  stretches->handOver(packets, &error, &returned, &previous);
  delete stretches;
  stretches = NULL;
  if (first_on_capture) {
    // The next stretch's first packets that the capture's decoder decoded already as
    // probes come first among the packets handed over.
    for (size_t i = 0; i < first_probes_sent && !packets.empty(); i++) {
      av_packet_free(&packets.front());
      packets.pop_front();
    }
  }
  dropFirstProbes();
  if (!handed_packets) handed_packets = new (std::nothrow) std::deque<AVPacket*>();
  if (handed_packets)
    handed_packets->insert(handed_packets->end(), packets.begin(), packets.end());
  else
    for (size_t i = 0; i < packets.size(); i++) av_packet_free(&packets[i]);
  handed_error = error;
  if (first_on_capture) {
    // The capture's decoder reads on from the first stretch, which it is in the middle of.
    first_on_capture = false;
    av_frame_free(&previous);
    return;
  }
  // A decoder drained at the end of the first stretch would not decode on as one from the
  // start: a new one takes over.
  if (decoder_drained && !freshDecoder()) {
    for (size_t i = 0; i < handed_packets->size(); i++) av_packet_free(&(*handed_packets)[i]);
    handed_packets->clear();
    handed_error = AVERROR(ENOMEM);
  }
  handover_skip = returned;
  frame_returned = frame_number > (int64_t)returned;
  av_frame_free(&scored_previous);
  if (returned == 0)
    scored_previous = previous;
  else
    av_frame_free(&previous);
}

// Hands the first stretch to the capture's own decoder: false where the stretches cannot
// take it (a video of one stretch).
bool CvCapture_FFMPEG::takeFirstStretch() {
  if (!handed_packets) handed_packets = new (std::nothrow) std::deque<AVPacket*>();
  if (!handed_packets || !stretches->takeFirst(*handed_packets)) return false;
  first_on_capture = true;
  return true;
}

// The capture's decoder gave the first stretch's last frame: from here the stretches give the
// frames. As grabFromStretches().
int CvCapture_FFMPEG::switchToStretches() {
  first_on_capture = false;
  draining_first = false;
  first_drained = false;
  dropFirstProbes();
  // A new decoder for a handover later; the drained one lets go of its pictures now.
  decoder_drained = true;
  freshDecoder();
  dropReplay();
  stretches->firstDone(scored_previous, (size_t)frame_number);
  av_frame_free(&scored_previous);
  return grabFromStretches();
}

// Lets go of the probes of the first stretch's end that were not sent; frames are no longer
// held to the next stretch's first serial.
void CvCapture_FFMPEG::dropFirstProbes() {
  if (first_probes) {
    for (size_t i = 0; i < first_probes->size(); i++) av_packet_free(&(*first_probes)[i]);
    first_probes->clear();
  }
  first_probes_sent = 0;
  first_boundary = -1;
}

void CvCapture_FFMPEG::endStretches() {
  delete stretches;
  stretches = NULL;
  if (handed_packets) {
    for (size_t i = 0; i < handed_packets->size(); i++) av_packet_free(&(*handed_packets)[i]);
    delete handed_packets;
    handed_packets = NULL;
  }
  handed_error = 0;
  handover_skip = 0;
  first_on_capture = false;
  draining_first = false;
  first_drained = false;
  dropFirstProbes();
  delete first_probes;
  first_probes = NULL;
  if (decoder_drained) freshDecoder();
  av_frame_free(&scored_bgr);
  av_frame_free(&scored_picture);
  av_frame_free(&scored_previous);
  av_frame_free(&scored_spare);
}

// `decoded` to BGR at the frames' size, into a frame of its own in *bgr, made here where NULL.
bool CvCapture_FFMPEG::toBgr(const AVFrame* decoded, AVFrame*& bgr) {
  return convertToBgr(decoded, video_st->CV_FFMPEG_CODEC_FIELD->width,
                      video_st->CV_FFMPEG_CODEC_FIELD->height, bgr_conversion, resized_conversion,
                      convert_threads, bgr);
}

// Without stretches, once handed over: converts the frame grabbed last and scores it against
// the one before; a frame that cannot be converted gets no score and no pixels.
void CvCapture_FFMPEG::scoreGrabbed() {
  // The frame before the one before, unless its caller still holds its pixels.
  AVFrame* bgr = scored_spare;
  scored_spare = NULL;
  if (bgr && !av_frame_is_writable(bgr)) av_frame_free(&bgr);
  if (!toBgr(picture, bgr)) {
    av_frame_free(&bgr);
    av_frame_free(&scored_previous);
    return;
  }
  if (scored_previous) grabbed_score = score_function(bgrMat(scored_previous), bgrMat(bgr));
  av_frame_free(&scored_spare);
  scored_spare = scored_previous;
  scored_previous = bgr;
  scored_bgr = av_frame_clone(bgr);
  if (first_on_capture && !draining_first) {
    // Where most frames of the first stretch are kept, the capture's decoder reads on alone,
    // at once, unless it decodes on one thread (StretchDecoding::busy_on_capture).
    const bool kept = grabbed_score > keep_above;
    const bool mostly_kept = first_kept.note(kept) && kept;
    if (mostly_kept && stretches->busyOnCapture()) {
      // The caller keeps this frame, and scores the next ones itself, against it: the
      // capture converts them into the caller's frames, as without stretches.
      handOverStretches();
      scoring = false;
      av_frame_free(&scored_bgr);
      av_frame_free(&scored_previous);
      av_frame_free(&scored_spare);
    } else if (first_kept.seen == 24) {
      // the stretches after the first, read ahead for the decoders
      while (stretches->wantsPackets(true)) readPacketForStretches();
      stretches->startDecoders();
    }
  }
}
