// What a capture holds beyond OpenCV's own members: the state of the damaged-input replay, of
// the stretches read side by side and their scores, of the conversion on slice threads and of
// the picture kept for an I420 retrieve. Included by cap_ffmpeg_impl.hpp before CvCapture_FFMPEG,
// which derives from CaptureAdditions. How a packet becomes a frame, in the files the capture
// includes after its own definitions, in the order grabFrame() and retrieveFrame() go:
//
//   cap_ffmpeg_capture_reading.hpp  where each packet comes from: the file, the stretches'
//                                   read-ahead, a replay; the stretches' frames and scores
//   cap_ffmpeg_stretches.hpp        the stretches decoded side by side, and their frames in order,
//                                   cut where cap_ffmpeg_cuts.hpp allows
//   cap_ffmpeg_replay.hpp           the packets kept, the hand-over to one thread at damage
//                                   (noted by cap_ffmpeg_concealment.hpp), the frames out
//   cap_ffmpeg_decoder.hpp          how the capture opens a decoder, and opens one afresh
//   cap_ffmpeg_retrieve.hpp         a grabbed frame to BGR (cap_ffmpeg_convert.hpp) or I420
//
// A capture is made with malloc and init(), constructing none of its members: everything here is
// plain data, set by initAdditions(), and what needs a constructor is held by pointer.
#pragma once

#include <deque>

#include "cap_ffmpeg_convert.hpp"

// The packets a capture keeps for decoding again on one thread (see
// CvCapture_FFMPEG::keepForReplay). Held by pointer: a capture is made with
// malloc and init(), so its own members cannot have constructors.
struct CaptureReplay {
  struct Packet {
    AVPacket* packet;  // a copy, NULL where the file is read again or once sent again
    // Frames decoded from this packet: returned before the start over on one thread, and
    // given again since by the decoder that replays it. A packet may hold more than one
    // frame (MPEG-TS without times splits and joins access units as it reads).
    unsigned returned, again;
    int64_t dts;  // to tell it again when read again
    int size;
    int64_t file_pos;  // where the demuxer read it (packetFilePosition), -1 where unknown
  };
  std::deque<Packet> packets;     // video packets from a key packet on
  std::deque<int64_t> keys;       // serials of the key packets in packets after its first
  int64_t first_serial = 0;       // serial of packets.front()
  size_t bytes = 0;               // of the copies
  size_t next = 0;                // next packet to send again, on one thread
  int64_t shown = -1;             // the highest serial a returned frame was decoded from
  bool key_kept = false;          // a key packet was kept (and sent)
  AVFormatContext* again = NULL;  // the file opened again, while packets are read again from it
  AVPacket* pending = NULL;       // read from `again` ahead of its turn

  ~CaptureReplay() {
    for (size_t i = 0; i < packets.size(); i++) av_packet_free(&packets[i].packet);
    closeAgain();
  }

  void closeAgain() {
    av_packet_free(&pending);
    avformat_close_input(&again);
  }

  // Lets go of the packets before the last key packet at or before serial `bound` (of the
  // first packet where none is).
  void dropBeforeKeyAtOrBefore(int64_t bound) {
    int64_t first = first_serial;
    while (!keys.empty() && keys.front() <= bound) {
      first = keys.front();
      keys.pop_front();
    }
    dropBefore(first);
  }

  // Lets go of the packets before the one of serial `first`.
  void dropBefore(int64_t first) {
    for (; first_serial < first && !packets.empty(); first_serial++) {
      if (packets.front().packet) bytes -= (size_t)packets.front().packet->size;
      av_packet_free(&packets.front().packet);
      packets.pop_front();
    }
  }
};

// A packet the capture read gets its serial in pos (the decoder hands pos on to the frame, as
// pkt_pos), and keeps where the demuxer read it in the file in opaque, which a decoder never
// reads (FFmpeg copies it to the frame only when told): a replay tells the packet by it.
static void numberPacket(AVPacket* pkt, int64_t serial) {
  pkt->opaque = (void*)(intptr_t)pkt->pos;
  pkt->pos = serial;
}

static int64_t packetFilePosition(const AVPacket& pkt) { return (int64_t)(intptr_t)pkt.opaque; }

struct ConcealmentSignal;
static void unregisterConcealmentSignal(ConcealmentSignal* signal);
class StretchReader;

// Whether most frames are kept: 16 of the last 24 seen. Where they are, the stretches waiting for
// their turn soon hold the most kept frames they may, and the decoder of the stretch whose turn
// it is sets the pace alone: one decoder with every thread reads faster. Plain data, as the
// capture that holds one is allocated without a constructor.
struct KeptRecently {
  uint32_t bits;  // whether each frame seen was kept, the last lowest
  int seen;

  // Notes the next frame; true once most of the last 24 were kept.
  bool note(bool kept) {
    bits = (bits << 1) | (kept ? 1u : 0u);
    int count = 0;
    for (uint32_t b = bits & 0xffffff; b; b &= b - 1) count++;
    return ++seen >= 24 && count >= 16;
  }
};

struct CaptureAdditions {
  // Where grabFrame() goes on from, once it asked for the next packet (nextPacket).
  enum NextPacket {
    NEXT_PACKET,   // a packet to decode, or what reading returned instead
    NEXT_AGAIN,    // nothing yet: ask again
    NEXT_FRAME,    // a frame, given by a decoder drained at the first stretch's end
    NEXT_GRABBED,  // the stretches took over, and gave the grab's frame
    NEXT_ENDED     // the stretches took over, and the video ended
  };

  int rotation_flip;  // the display matrix's mirror after its turn: cv::flip's code (0 upside
                      // down, 1 left to right), or -1

  SwsConversion bgr_conversion;      // pictures of the frames' size to BGR
  SwsConversion resized_conversion;  // pictures of another size to the frames' size
  int convert_threads;               // their slice threads (0: as many as CPUs)
  int convert_threads_asked;   // CAP_PROP_FFMPEG_CONVERT_THREADS; -1: as many as the decoder's
  AVFrame* retrieved_picture;  // a reference to the picture retrieved last, until
  int retrieved_width, retrieved_height;  // the next grab; its BGR frame's size
  struct SwsContext* i420_convert_ctx;    // the decoded format to YUV 4:2:0, where they differ
  AVFrame* i420_picture;                  // what i420_convert_ctx wrote

  // Frame-threaded decoding of a damaged stream does not give the same
  // pictures on every run. FFmpeg tells the threads decoding later frames
  // that a row of a frame is ready as soon as it is decoded, but conceals a
  // damaged slice only once the frame is done, over rows it already called
  // ready; what a later frame copies from them depends on thread timing.
  // Decoding on one thread conceals before anything reads the frame. So at
  // the first sign of damage (a frame FFmpeg flags as damaged, or a refused
  // packet once a frame was returned) decoding starts over on one thread
  // from a key packet kept from before, and frames returned already are
  // skipped when they come round again. Sound input keeps its threads.
  CaptureReplay* replay;  // NULL until a packet is kept
  int64_t next_serial;    // decode-order number given to the next packet (in pos)
  bool single_threaded;   // decoding started over on one thread
  bool replay_lost;       // a packet could not be kept: no replay
  // Where the replay's packets come from: the file opened again, read from
  // a key packet up to the packet the capture's own demuxer read last, so
  // that no copies are held and a stream whose key packets lie far apart
  // keeps its threads. A file that cannot be opened again, or another
  // source, keeps copies instead (keepForReplay).
  char* replay_url;              // NULL: copies
  AVDictionary* replay_options;  // the demuxer's options, as at open
  CV_FFMPEG_FMT_CONST AVInputFormat* replay_format;
  bool serials_from_start;  // no seek yet: a serial counts the video packets from the start
  bool frame_returned;
  ConcealmentSignal* concealment;  // the decoder's opaque: it concealed damage

  // Stretches read side by side (cap_ffmpeg_stretches.hpp), and the score of every frame
  // that goes with them. Once handed over, the capture reads on as without them, from the
  // packets the stretches read ahead and then from the file, and scores each frame itself.
  StretchReader* stretches;  // NULL: none, or handed over
  int stretch_decoders, stretch_threads;
  bool scoring;  // the capture scores every frame (CAP_PROP_FFMPEG_FRAME_SCORE)
  cv::FrameScoreFunction score_function;  // how, as set at open
  double keep_above;                      // a frame's pixels are kept above this score
  double grabbed_score;                   // of the frame grabbed last; -1: none
  AVFrame* scored_bgr;                    // its BGR frame, where the capture keeps its pixels
  AVFrame* scored_picture;                // its decoded picture, from a stretch
  AVFrame* scored_previous;               // without stretches: the BGR frame of the frame before
  AVFrame* scored_spare;                  // a BGR frame to convert the next frame into
  std::deque<AVPacket*>* handed_packets;  // read ahead by the stretches, to decode first
  int handed_error;                       // what reading returned after them
  size_t handover_skip;                   // frames the stretches handed out already, to skip
  // The capture's own decoder reads the first stretch (StretchReader::takeFirst), then is
  // drained, and the stretches read on; a new decoder takes over at a handover after that.
  bool first_taken, first_on_capture, draining_first, first_drained, decoder_drained;
  // At the first stretch's end its decoder decodes on into copies of the next stretch's first
  // packets, as one decoder goes on past the cut, and the first frame of theirs ends the first
  // stretch (StretchReader::probesAfter). A flush would instead give up every picture the
  // decoder holds, also those one decoder never shows (MPEG-2's last reference picture, where
  // the next sequence header starts the decoder over).
  std::deque<AVPacket*>* first_probes;  // not yet sent
  size_t first_probes_sent;             // to the capture's decoder (and kept for a replay)
  // The stream's parameters as the decoder was opened with them: the demuxer may change the
  // stream's own as it reads (MPEG-TS, for a stream it took for MPEG-1 that says it is
  // MPEG-2), and a new decoder from those would not open with the codec, or not decode as the
  // first. Read by the stretches' decoders on their threads too.
  AVCodecParameters* opened_par;
  int64_t first_boundary;   // the serial of the next stretch's first packet; -1
  bool first_flushed;       // no stretch follows: the decoder was flushed
  KeptRecently first_kept;  // of its frames
  // Reading the source failed (readFailure): grabbing stops there, and never takes it for the
  // end. The stretches read ahead, so the error may be read well before the capture gets there.
  int read_error;       // 0, or what reading failed with
  bool read_stopped;    // the capture got there: grabFrame() gives no more frames
  int64_t opened_size;  // of the file when opened; -1: unknown

  // As a capture is before it opens anything.
  void initAdditions() {
    *this = CaptureAdditions();  // zero, false and NULL, but for:
    rotation_flip = -1;
    convert_threads = 1;
    convert_threads_asked = -1;
    serials_from_start = true;
    stretch_threads = 1;
    grabbed_score = -1;
    first_boundary = -1;
    opened_size = -1;
  }
};
