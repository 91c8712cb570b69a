// Damaged input decoded alike on every run. A frame-threaded decoder conceals a damaged slice only
// once its frame is done, over rows it already told later frames' threads were ready, so what a
// later frame copies from them depends on the threads' timing; on one thread it conceals before
// anything reads the frame. The capture numbers each packet it reads (numberPacket) and keeps
// the packets from the last key packet whose frames have all left the decoder (keepForReplay):
// their place in the file where the file can be opened again, else copies. At the first sign of
// damage (receiveFrame: a frame flagged damaged, concealment noted, or a refused packet once a
// frame was returned) a decoder on one thread takes over (restartSingleThreaded), is sent the
// kept packets again (read again from the file: openFileAgain, readAgain), and the frames it
// returned already are skipped when they come round again. Sound input keeps its threads.
// Included by cap_ffmpeg_impl.hpp after its own helpers.
#pragma once

#include <deque>
#include <new>

void CvCapture_FFMPEG::dropReplay() {
  delete replay;
  replay = 0;
}

// Keeps what opening the file `url` again for a replay takes (openFileAgain): the demuxer's
// `format`, with its options as they were at open, which open() copied to replay_options. Only a
// file that can be read again from anywhere gives the same packets when opened again with the
// same options; a stream or a pipe does not, and its replay keeps copies of the packets.
void CvCapture_FFMPEG::keepForReopening(const char* url,
                                        CV_FFMPEG_FMT_CONST AVInputFormat* format) {
  if (!rawMode && url && ic->pb && (ic->pb->seekable & AVIO_SEEKABLE_NORMAL) &&
      !(ic->iformat->flags & AVFMT_NOFILE)) {
    replay_url = av_strdup(url);
    replay_format = format;
  } else
    av_dict_free(&replay_options);
}

// Numbers the packet read for the decoder (one the stretches read ahead has its number) and keeps
// it for a replay; none of a replay's own (`replayed`). True where decoding started over on one
// thread instead: the packet is then among those to send again, and must not be sent now.
bool CvCapture_FFMPEG::numberAndKeep(bool replayed, bool handed) {
  if (!packet.data || replayed) return false;
  if (!handed) numberPacket(&packet, next_serial++);
  return keepForReplay(packet);
}

// Whether decoding started over on one thread as the decoder refused a packet with `err`: neither
// the end (after the decoder was flushed) nor a decoder asking for its frames first is damage.
bool CvCapture_FFMPEG::restartAtRefusal(int err) {
  const bool refused = err != AVERROR_EOF && err != AVERROR(EAGAIN);
  return refused && refusalIsDamage() && restartSingleThreaded();
}

// Whether a packet or frame the decoder refuses now is damage: once a frame was returned, or a
// key packet sent. Before both, a recording that begins inside a group (a transport stream cut
// out of a broadcast) gives packets that a decoder refuses for want of their parameter sets or
// references, alike on any count of threads; after a key packet a frame-threaded decoder goes on
// from a refused packet otherwise than one thread does.
bool CvCapture_FFMPEG::refusalIsDamage() const {
  return frame_returned || (replay && replay->key_kept);
}

// Keeps the video packet `pkt` (its serial in pos) for a replay, and lets go
// of the packets before the newest key packet whose frames have all left the
// decoder: a frame leaves a frame-threaded decoder at most one packet per
// thread and 16 reordered frames (H.264's and HEVC's most) after its own.
// From a file that can be opened again only the packet's time, size and
// position are kept, to tell it when it is read again; from anything else a
// copy. Returns
// true when decoding started over on one thread instead, as the copies grew
// too large (a stream whose key packets are too far apart): `pkt` is then
// among the packets to send again, and must not be sent now.
bool CvCapture_FFMPEG::keepForReplay(const AVPacket& pkt) {
  if (single_threaded || replay_lost || !(context->active_thread_type & FF_THREAD_FRAME))
    return false;
  if (!replay) replay = new (std::nothrow) CaptureReplay;
  AVPacket* copy = replay && !replay_url ? av_packet_clone(&pkt) : NULL;
  bool kept_it = replay && (replay_url || copy);
  if (kept_it) {
    try {
      CaptureReplay::Packet kept = {copy, 0, 0, pkt.dts, pkt.size, packetFilePosition(pkt)};
      replay->packets.push_back(kept);
      if (replay->packets.size() > 1 && (pkt.flags & AV_PKT_FLAG_KEY))
        replay->keys.push_back(pkt.pos);
      if (pkt.flags & AV_PKT_FLAG_KEY) replay->key_kept = true;
    } catch (const std::bad_alloc&) {
      av_packet_free(&copy);
      kept_it = false;
    }
  }
  if (!kept_it) {
    // Out of memory: with this packet missing, a replay would decode wrongly.
    dropReplay();
    replay_lost = true;
    return false;
  }
  if (replay->packets.size() == 1) replay->first_serial = pkt.pos;
  if (copy) replay->bytes += (size_t)pkt.size;

  // Packets before a key packet are let go once the decoder's threads are well past it and a
  // frame from it or after it was returned: the frames shown before the key packet's are all
  // out then. The threads alone do not tell: a decoder may hold a frame for many packets
  // that give none (damaged, or parts of one access unit).
  replay->dropBeforeKeyAtOrBefore(
      std::min<int64_t>(pkt.pos - (context->thread_count + 16), replay->shown));
  const size_t most_bytes = 64 << 20;
  return replay->bytes > most_bytes && restartSingleThreaded();
}

// Replaces the frame-threaded decoder with a single-threaded one, which is to
// be sent the kept packets again before any other. Returns false, changing
// nothing, when decoding is not frame-threaded, has started over already, or
// the new decoder cannot be opened.
bool CvCapture_FFMPEG::restartSingleThreaded() {
  if (single_threaded || !(context->active_thread_type & FF_THREAD_FRAME) || !replay ||
      replay->packets.empty())
    return false;
  // The replay starts at the last key packet before the first packet no frame of which was
  // returned: by where the damage is, not by where the threads had got to when it was seen. A
  // decoder's concealment of a damaged frame depends on the pictures it decoded before, also
  // across key frames, so that a start that moved with the threads' pace would give other
  // pictures from run to run; and a damaged key frame is concealed from the pictures before
  // it, so that the replay starts before it. The packets before the start are let go.
  size_t unreturned = 0;
  while (unreturned < replay->packets.size() && replay->packets[unreturned].returned > 0)
    unreturned++;
  replay->dropBeforeKeyAtOrBefore(replay->first_serial + (int64_t)unreturned - 1);
  if (replay_url && !openFileAgain()) {
    // The file no longer gives the packets it gave (replaced, or changed since): it is not
    // opened again at every frame after. The capture reads on as it is, on its threads.
    dropReplay();
    replay_lost = true;
    return false;
  }
  if (!freshDecoder(1)) {
    replay->closeAgain();
    return false;
  }
  single_threaded = true;
  replay->next = 0;
  return true;
}

// Opens the file again for a replay (replay_url, with the demuxer's options
// of the first open), so that readAgain() gives the replay's packets from its
// first on. A seek to the first packet's time, which a container's index
// makes exact, goes there at once; else the file is read from its start,
// video packets counted up to the first one's serial, as the capture's own
// demuxer gave them. Returns false, leaving nothing open, when neither finds
// the packet the replay starts with.
bool CvCapture_FFMPEG::openFileAgain() {
  const CaptureReplay::Packet first = replay->packets.front();
  for (int attempt = 0; attempt < 2; attempt++) {
    const bool seek = attempt == 0;
    // After a seek only the packet's position proves it is the one: a file whose times
    // repeat (joined recordings) has other packets of the same time and size.
    if (seek ? first.dts == AV_NOPTS_VALUE_ || first.file_pos < 0 : !serials_from_start) continue;
    AVDictionary* options = NULL;
    av_dict_copy(&options, replay_options, 0);
    int err = avformat_open_input(&replay->again, replay_url, replay_format, &options);
    av_dict_free(&options);
    if (err >= 0) err = avformat_find_stream_info(replay->again, NULL);
    if (err >= 0 && replay->again->nb_streams <= (unsigned)video_stream) err = AVERROR_INVALIDDATA;
    if (err >= 0 && seek)
      err = av_seek_frame(replay->again, video_stream, first.dts, AVSEEK_FLAG_BACKWARD);
    if (err >= 0 && readAgainUpTo(first, seek ? -1 : replay->first_serial)) return true;
    replay->closeAgain();
  }
  return false;
}

// Reads into `pkt` the next video packet from replay->again, as the capture's
// own demuxer counts them (one with data). Returns 0, or av_read_frame's error.
int CvCapture_FFMPEG::readVideoPacketAgain(AVPacket* pkt) {
  for (;;) {
    av_packet_unref(pkt);
    const int err = av_read_frame(replay->again, pkt);
    if (err == AVERROR(EAGAIN)) continue;
    if (err < 0 || (pkt->stream_index == video_stream && pkt->data)) return err;
  }
}

// Reads video packets from replay->again up to the replay's `first` packet,
// which it leaves in replay->pending: the packet of serial `serial`, which
// must have its time, size and position; or, with `serial` -1, after a seek,
// the packet of its time, size and position, given up once the times pass it.
bool CvCapture_FFMPEG::readAgainUpTo(const CaptureReplay::Packet& first, int64_t serial) {
  if (!replay->pending && !(replay->pending = av_packet_alloc())) return false;
  for (int64_t count = 0; readVideoPacketAgain(replay->pending) >= 0; count++) {
    const AVPacket& read = *replay->pending;
    const bool alike =
        read.dts == first.dts && read.size == first.size && read.pos == first.file_pos;
    if (serial >= 0 ? count == serial : alike) return alike;
    if (serial < 0 && read.dts != AV_NOPTS_VALUE_ && read.dts > first.dts) return false;
  }
  return false;
}

// The next packet to send again, from the file opened again (openFileAgain),
// into `pkt`, its serial in pos. Returns 0, or a negative error when the file
// no longer gives the packets the capture's demuxer gave.
int CvCapture_FFMPEG::readAgain(AVPacket* pkt) {
  const CaptureReplay::Packet& kept = replay->packets[replay->next];
  if (!replay->pending && !(replay->pending = av_packet_alloc())) return AVERROR(ENOMEM);
  if (!replay->pending->data) {
    const int err = readVideoPacketAgain(replay->pending);
    if (err < 0) return err;
  }
  av_packet_move_ref(pkt, replay->pending);
  if (pkt->dts != kept.dts || pkt->size != kept.size || pkt->pos != kept.file_pos)
    return AVERROR_INVALIDDATA;
  numberPacket(pkt, replay->first_serial + (int64_t)replay->next);
  return 0;
}

// avcodec_receive_frame into picture, skipping frames returned before a
// restart. Returns 0 for a frame to return; AVERROR(EAGAIN) when the decoder
// wants more packets, also after starting over on one thread; or its error.
int CvCapture_FFMPEG::receiveFrame() {
  for (;;) {
    int ret = avcodec_receive_frame(context, picture);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return ret;
    // (Once started over on one thread, the capture reads on alone after the replay, and
    // every frame is its own.)
    if (ret >= 0 && first_boundary >= 0 && !single_threaded && picture->pkt_pos >= first_boundary) {
      // a frame of the stretch after the first: the first stretch's frames are all out
      av_frame_unref(picture);
      first_drained = true;
      return AVERROR_EOF;
    }
    const bool damaged =
        ret < 0
            ? refusalIsDamage()
            : picture->decode_error_flags != 0 || (picture->flags & AV_FRAME_FLAG_CORRUPT) != 0 ||
                  (concealment && concealment->seen.load(std::memory_order_acquire));
    if (damaged && restartSingleThreaded()) return AVERROR(EAGAIN);
    if (ret < 0) return ret;
    const int64_t serial = picture->pkt_pos;
    if (replay && serial >= replay->first_serial &&
        serial - replay->first_serial < (int64_t)replay->packets.size()) {
      CaptureReplay::Packet& origin = replay->packets[(size_t)(serial - replay->first_serial)];
      if (!single_threaded)
        origin.returned++;
      else if (origin.again++ < origin.returned) {
        av_frame_unref(picture);
        continue;
      }
    }
    if (replay && !single_threaded) replay->shown = std::max(replay->shown, serial);
    frame_returned = true;
    if (handover_skip > 0) {
      // handed out by the stretches already; the last of them is the one the next
      // frame is scored against
      if (--handover_skip == 0 && scoring) {
        av_frame_free(&scored_previous);
        if (!toBgr(picture, scored_previous)) av_frame_free(&scored_previous);
      }
      av_frame_unref(picture);
      continue;
    }
    return 0;
  }
}
