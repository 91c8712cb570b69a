// Where a video stream can be cut into stretches that decode alike (StretchCuts): for each codec,
// the packets from which decoding gives the frames of decoding the stream from its start, as far
// as the packet shows; the stretch reader (cap_ffmpeg_stretches.hpp) checks the rest as each
// stretch decodes. A codec not known here is not cut: its video is read on one decoder.
#pragma once

#include <string.h>

#include <utility>
#include <vector>

// Whether decoding from `pkt` on gives the frames of decoding the stream from its start, as far
// as the packet shows: the codec's part of the proof. The rest (the decoder's own behaviour)
// each stretch's decoder checks as it decodes.
class StretchCuts {
 public:
  StretchCuts()
      : codec_(AV_CODEC_ID_NONE),
        nal_length_(0),
        ruled_out_(false),
        jpeg_tables_(0),
        jpeg_avi1_(false) {}

  // False for a codec whose cuts are not known here.
  bool init(const AVCodecParameters* par) {
    codec_ = par->codec_id;
    nal_length_ = 0;
    if (par->codec_id == AV_CODEC_ID_H264) {
      // avcC extradata: NAL units with a length before each; else Annex B start codes.
      if (par->extradata_size >= 7 && par->extradata[0] == 1)
        nal_length_ = (par->extradata[4] & 3) + 1;
      return true;
    }
    // MPEG-2 from DVRs and broadcast has open groups, whose leading B pictures refer to the
    // group before: a stretch decodes from the cut before its own (preroll).
    if (par->codec_id == AV_CODEC_ID_MPEG2VIDEO) return true;
    // Motion JPEG: every frame a picture of its own, but for the tables it may leave out.
    if (par->codec_id == AV_CODEC_ID_MJPEG) return true;
    // AV1: a shown key frame sets every reference afresh.
    if (par->codec_id == AV_CODEC_ID_AV1) return true;
    // Not VP8, although its key frames set everything afresh: a damaged VP8 frame leaves
    // the rows it cannot decode as its buffer held them, with no sign of the damage, and a
    // decoder of its own holds other pictures in its buffers than one decoder from the start.
    return false;
  }

  // To be called for every video packet in decode order. Returns true where the stream can be
  // cut before `pkt`.
  bool isCut(const AVPacket& pkt) {
    if (ruled_out_ || !pkt.data || pkt.size <= 0) return false;
    if (codec_ == AV_CODEC_ID_MPEG2VIDEO) return mpeg2IsCut(pkt);
    if (codec_ == AV_CODEC_ID_MJPEG) return jpegIsCut(pkt);
    if (codec_ == AV_CODEC_ID_AV1) return av1IsCut(pkt);
    return h264IsCut(pkt);
  }

  // Whether each stretch decodes the packets from the cut before its own first, dropping their
  // frames: the leading pictures of an open group refer to the pictures of the group before.
  bool preroll() const { return codec_ == AV_CODEC_ID_MPEG2VIDEO; }

  // Stretches shorter than this are joined to the next: a decoder's start and drain cost
  // about a group of frames, and a preroll a group of MPEG-2's short ones more.
  size_t leastPackets() const { return preroll() ? 120 : 48; }

 private:
  // A JPEG picture (or two, a field each) that carries every table the pictures before it
  // defined. FFmpeg's decoder keeps the quantisation and Huffman tables of a picture for the
  // pictures after it that leave them out, as cameras' Motion JPEG in AVI leaves out the
  // Huffman tables, and a fresh decoder has the standard Huffman tables instead; it keeps
  // the field order of an AVI1 marker likewise. A packet whose segments do not fit it is read
  // as defining every table: what a decoder made of it is not known, and no packet after it
  // is a cut unless it defines them all again.
  bool jpegIsCut(const AVPacket& pkt) {
    uint32_t tables = 0;  // bits 0-3: quantisation tables; 8-15: Huffman tables, by class and id
    bool avi1 = false;
    const bool whole = jpegTables(pkt.data, pkt.data + pkt.size, tables, avi1);
    if (!whole) tables = ~(uint32_t)0;
    const bool cut = whole && (pkt.flags & AV_PKT_FLAG_KEY) && pkt.size >= 2 &&
                     pkt.data[0] == 0xff && pkt.data[1] == 0xd8 && (jpeg_tables_ & ~tables) == 0 &&
                     (!jpeg_avi1_ || avi1);
    jpeg_tables_ |= tables;
    jpeg_avi1_ = jpeg_avi1_ || avi1;
    return cut;
  }

  // A temporal unit that carries the stream's sequence header, the same as the first, and whose
  // first frame is a shown key frame, which refreshes every reference frame: decoding from it
  // gives the frames of decoding from the start, whatever came before it (damage included: AV1
  // decoders conceal nothing). A stream whose sequence header changes, or with more than one
  // layer (OBUs with an extension: which frames a decoder shows then depends on its operating
  // point), is not cut; nor a unit whose OBUs do not fit it.
  bool av1IsCut(const AVPacket& pkt) {
    const uint8_t* p = pkt.data;
    const uint8_t* end = pkt.data + pkt.size;
    bool sequence = false;
    while (p < end) {
      const uint8_t header = *p++;
      const int type = (header >> 3) & 15;
      if (header & 0x80) return false;  // the forbidden bit: damage
      if (header & 4) return ruleOut();
      uint64_t size = (uint64_t)(end - p);
      if (header & 2) {
        size = 0;
        for (int i = 0;; i++) {
          if (p >= end || i == 8) return false;
          size |= (uint64_t)(*p & 0x7f) << (7 * i);
          if (!(*p++ & 0x80)) break;
        }
        if (size > (uint64_t)(end - p)) return false;
      }
      const uint8_t* payload = p;
      p += size;
      if (type == 1) {  // a sequence header
        if (size < 1) return false;
        if (first_sequence_.empty())
          first_sequence_.assign(payload, p);
        else if (first_sequence_.size() != size ||
                 memcmp(first_sequence_.data(), payload, (size_t)size) != 0)
          return ruleOut();
        sequence = true;
      } else if (type == 3 || type == 6) {  // the first frame header, alone or in a frame
        if (!sequence || size < 1) return false;
        // seq_profile (3 bits), still_picture (1), reduced_still_picture_header (1): every
        // frame of such a stream is a shown key frame.
        if ((first_sequence_[0] >> 3) & 1) return true;
        // show_existing_frame (1 bit), frame_type (2; 0 for a key frame), show_frame (1)
        return (payload[0] & 0xf0) == 0x10;
      }
    }
    return false;
  }

  // The tables the JPEG segments in [p, end) define (bits as jpegIsCut's), and whether one is
  // an AVI1 marker. False where a segment runs past `end` or holds less than it says.
  static bool jpegTables(const uint8_t* p, const uint8_t* end, uint32_t& tables, bool& avi1) {
    while (p < end) {
      // the next marker: 0xff, any fill bytes of 0xff, and a code other than 0 (a stuffed
      // 0xff in entropy-coded data) and other than a restart marker's
      while (p < end && *p != 0xff) p++;
      while (p < end && *p == 0xff) p++;
      if (p >= end) break;
      const uint8_t code = *p++;
      if (code == 0x00 || code == 0x01 || (code >= 0xd0 && code <= 0xd9)) continue;
      if (end - p < 2) return false;
      const int length = (p[0] << 8) | p[1];
      if (length < 2 || length > end - p) return false;
      const uint8_t* segment = p + 2;
      const uint8_t* segment_end = p + length;
      p = segment_end;
      if (code == 0xdb) {
        while (segment < segment_end) {
          const int id = segment[0] & 15;
          const long size = 1 + ((segment[0] >> 4) ? 128 : 64);
          if (id > 3 || size > segment_end - segment) return false;
          tables |= 1u << id;
          segment += size;
        }
      } else if (code == 0xc4) {
        while (segment < segment_end) {
          const int table_class = segment[0] >> 4, id = segment[0] & 15;
          if (table_class > 1 || id > 3 || segment_end - segment < 17) return false;
          long size = 17;
          for (int i = 1; i <= 16; i++) size += segment[i];
          if (size > segment_end - segment) return false;
          tables |= 1u << (8 + table_class * 4 + id);
          segment += size;
        }
      } else if (code == 0xe0 && segment_end - segment >= 4 && memcmp(segment, "AVI1", 4) == 0) {
        avi1 = true;
      }
    }
    return true;
  }

  // A picture that opens a group: an I picture after a sequence header. A stream whose
  // sequence header or extension changes (size, matrices, rates) is not cut. Every packet must
  // carry its time: a preroll's frames are matched by it.
  bool mpeg2IsCut(const AVPacket& pkt) {
    if (pkt.pts == AV_NOPTS_VALUE_) return ruleOut();
    bool sequence = false;
    const uint8_t* end = pkt.data + pkt.size;
    for (const uint8_t* p = findStartCode(pkt.data, end); p < end; p = findStartCode(p, end)) {
      const uint8_t code = *p++;
      const uint8_t* next = findStartCode(p, end);
      const uint8_t* stop = next == end ? end : next - 3;
      if (code == 0xb3 || (code == 0xb5 && p < stop && (p[0] >> 4) == 1)) {
        // a sequence header, or its extension
        std::vector<uint8_t>& first = code == 0xb3 ? first_sequence_ : first_extension_;
        while (stop > p && stop[-1] == 0) stop--;  // zeros that stuff before the next start code
        if (first.empty())
          first.assign(p, stop);
        else if (first.size() != (size_t)(stop - p) || memcmp(first.data(), p, first.size()) != 0)
          return ruleOut();
        sequence = sequence || code == 0xb3;
      } else if (code == 0x00) {
        // temporal_reference (10 bits), picture_coding_type (3): 1 is I
        return sequence && end - p >= 2 && ((p[1] >> 3) & 7) == 1;
      } else if (code >= 0x01 && code <= 0xaf)
        return false;  // a slice before any picture header
    }
    return false;
  }

  // An access unit of IDR slices only, carrying again every parameter set the stream carried
  // in its packets before (a fresh decoder has the extradata's only), from an encoder whose
  // bugs FFmpeg does not work around by its version, which it reads once at the stream's start.
  bool h264IsCut(const AVPacket& pkt) {
    bool idr = false, other_slice = false;
    std::vector<std::pair<const uint8_t*, int> > sets;
    const uint8_t* p = pkt.data;
    const uint8_t* end = pkt.data + pkt.size;
    while (p < end) {
      const uint8_t* nal = NULL;
      int size = 0;
      if (nal_length_ > 0) {
        if (end - p < nal_length_) return ruleOut();
        uint32_t length = 0;
        for (int i = 0; i < nal_length_; i++) length = (length << 8) | p[i];
        p += nal_length_;
        if (length == 0 || length > (uint32_t)(end - p)) return ruleOut();
        nal = p;
        size = (int)length;
        p += length;
      } else {
        const uint8_t* start = findStartCode(p, end);
        if (start == end) break;
        nal = start;
        const uint8_t* next = findStartCode(nal, end);
        const uint8_t* stop = next == end ? end : next - 3;
        while (stop > nal && stop[-1] == 0)
          stop--;  // trailing zeros and a four-byte start code's first byte
        size = (int)(stop - nal);
        p = next == end ? end : next - 3;
        if (size <= 0) continue;
      }
      const int type = nal[0] & 0x1f;
      if (type == 5)
        idr = true;
      else if (type >= 1 && type <= 4)
        other_slice = true;
      else if (type == 7 || type == 8 || type == 13 || type == 15)
        sets.push_back(std::make_pair(nal, size));
      else if (type == 6 && !x264Fixed(nal, size))
        return ruleOut();
    }
    bool carries_all = true;
    for (size_t i = 0; i < seen_sets_.size() && carries_all; i++) {
      bool found = false;
      for (size_t j = 0; j < sets.size() && !found; j++) found = sameNal(sets[j], seen_sets_[i]);
      carries_all = found;
    }
    for (size_t j = 0; j < sets.size(); j++) {
      bool known = false;
      for (size_t i = 0; i < seen_sets_.size() && !known; i++)
        known = sameNal(sets[j], seen_sets_[i]);
      if (!known) {
        // A stream that keeps changing its parameter sets is not cut.
        if (seen_sets_.size() >= 32) return ruleOut();
        seen_sets_.push_back(std::vector<uint8_t>(sets[j].first, sets[j].first + sets[j].second));
      }
    }
    return idr && !other_slice && carries_all;
  }

  // x264 writes its version in a SEI message of the first key frame, and FFmpeg works around
  // the bugs of builds before 151 by it; a decoder started later would not know the version.
  static bool x264Fixed(const uint8_t* nal, int size) {
    static const char tag[] = "x264 - core ";
    const int tag_size = (int)sizeof(tag) - 1;
    for (int i = 1; i + tag_size < size; i++) {
      if (memcmp(nal + i, tag, tag_size) != 0) continue;
      int build = 0, digits = 0;
      for (int k = i + tag_size; k < size && nal[k] >= '0' && nal[k] <= '9' && digits < 6;
           k++, digits++)
        build = build * 10 + (nal[k] - '0');
      return digits > 0 && build >= 151;
    }
    return true;
  }

  static bool sameNal(const std::pair<const uint8_t*, int>& nal, const std::vector<uint8_t>& kept) {
    return nal.second == (int)kept.size() && memcmp(nal.first, kept.data(), kept.size()) == 0;
  }

  // The first byte after the next 00 00 01 at or after `p`, or `end`.
  static const uint8_t* findStartCode(const uint8_t* p, const uint8_t* end) {
    for (; end - p >= 3; p++)
      if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p + 3;
    return end;
  }

  bool ruleOut() {
    ruled_out_ = true;
    return false;
  }

  AVCodecID codec_;
  int nal_length_;
  bool ruled_out_;  // no cut is trusted in this stream any more
  std::vector<std::vector<uint8_t> > seen_sets_;
  // MPEG-2's first sequence header and extension, after their start codes; AV1's first sequence
  // header OBU's payload
  std::vector<uint8_t> first_sequence_, first_extension_;
  uint32_t jpeg_tables_;  // every table a JPEG picture defined so far (jpegIsCut's bits)
  bool jpeg_avi1_;        // a picture so far carried an AVI1 marker
};
