// A grabbed frame out of the capture: to BGR on the conversion's slice threads, into the caller's
// buffer where its rows match the capture's own; the BGR frame the capture kept as it scored the
// frame; and the decoded picture as planar YUV 4:2:0 (CAP_FFMPEG_RETRIEVE_I420), turned and
// mirrored as the BGR frame, from a reference held from the BGR retrieve until the next grab.
// Included by cap_ffmpeg_impl.hpp after its own helpers; retrieveBgr() and retrieveTurnedI420()
// are what the capture's proxy in cap_ffmpeg.cpp calls.
#pragma once

#include <mutex>

// Held while any capture's retrieved picture or its size is written or read.
// Not a member: a capture is allocated with malloc, constructing none.
static std::mutex& retrieved_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Lets go of the picture held for CAP_FFMPEG_RETRIEVE_I420 before the decoder
// is asked for another frame. Held, it would make the decoder's buffer pool
// hand out another buffer for the next frame than it does for a program that
// holds none, such as the ffmpeg program; and the part of a damaged frame that
// a decoder cannot decode (Motion JPEG's) shows what that buffer held before:
// other pictures, other scores. Not copied: a program that wants the picture
// asks for it before it grabs the next frame, and most frames are never asked
// for (a copy of every decoded picture cost a tenth of a quiet 1080p run).
void CvCapture_FFMPEG::releaseRetrievedPicture() {
  std::lock_guard<std::mutex> lock(retrieved_mutex());
  if (retrieved_picture) av_frame_unref(retrieved_picture);
}

// The size of the BGR frames retrieveFrame(0, ...) gives; false where it gives no BGR frames.
bool CvCapture_FFMPEG::bgrFrameSize(int* width, int* height) const {
  if (!video_st || rawMode || !context || !convertRGB) return false;
  *width = video_st->CV_FFMPEG_CODEC_FIELD->width;
  *height = video_st->CV_FFMPEG_CODEC_FIELD->height;
  return *width > 0 && *height > 0;
}

// The picture of the frame last retrieved as BGR, as planar YUV 4:2:0 at the
// size of that frame, unturned: the decoder's own planes when it decodes to
// that format, else converted from its format once. To be called with
// retrieved_mutex() held, which keeps the planes valid while they are copied.
// False for a hardware frame, before any retrieve, and once the next grab has
// begun.
bool CvCapture_FFMPEG::retrieveI420(unsigned char* planes[3], int steps[3], int* width,
                                    int* height) {
  const AVFrame* sw_picture = retrieved_picture;
  if (!sw_picture || !sw_picture->data[0]) return false;
  const int w = retrieved_width;
  const int h = retrieved_height;
  // A picture of another size than the frame's was scaled for the frame:
  // there is none of the frame's size to give.
  if (w <= 0 || h <= 0 || sw_picture->width != w || sw_picture->height != h) return false;
  if (sw_picture->format != AV_PIX_FMT_YUV420P) {
    // Full-range (JPEG) YUV, 10-bit, 4:2:2, 4:4:4 and grey: sws_scale takes the range and
    // the sampling of the decoded format into account, as for the BGR frame.
    i420_convert_ctx =
        sws_getCachedContext(i420_convert_ctx, w, h, (AVPixelFormat)sw_picture->format, w, h,
                             AV_PIX_FMT_YUV420P, SWS_BICUBIC, NULL, NULL, NULL);
    if (!i420_convert_ctx) return false;
    if (!i420_picture || i420_picture->width != w || i420_picture->height != h) {
      av_frame_free(&i420_picture);
      i420_picture = av_frame_alloc();
      if (!i420_picture) return false;
      i420_picture->format = AV_PIX_FMT_YUV420P;
      i420_picture->width = w;
      i420_picture->height = h;
      if (av_frame_get_buffer(i420_picture, 32) < 0) {
        av_frame_free(&i420_picture);
        return false;
      }
    }
    if (sws_scale(i420_convert_ctx, sw_picture->data, sw_picture->linesize, 0, h,
                  i420_picture->data, i420_picture->linesize) < 0)
      return false;
    sw_picture = i420_picture;
  }
  for (int i = 0; i < 3; i++) {
    planes[i] = sw_picture->data[i];
    steps[i] = sw_picture->linesize[i];
  }
  *width = w;
  *height = h;
  return true;
}

// Holds a reference to `decoded`, whose BGR frame of `width` x `height` was just retrieved, for
// CAP_FFMPEG_RETRIEVE_I420 until the next grab lets go of it (releaseRetrievedPicture). None for
// a hardware frame.
void CvCapture_FFMPEG::holdRetrieved(const AVFrame* decoded, int width, int height) {
  std::lock_guard<std::mutex> lock(retrieved_mutex());
  if (!retrieved_picture) retrieved_picture = av_frame_alloc();
  if (retrieved_picture) {
    av_frame_unref(retrieved_picture);
    if (decoded->hw_frames_ctx || av_frame_ref(retrieved_picture, decoded) < 0)
      av_frame_unref(retrieved_picture);
    retrieved_width = width;
    retrieved_height = height;
  }
}

// retrieveFrame(0, ...) of a capture that scores its frames: the BGR frame it converted as it
// scored the frame, or for a frame a stretch kept the decoded picture of, converted here. False
// for a frame whose pixels were not kept.
bool CvCapture_FFMPEG::retrieveScored(unsigned char** data, int* step, int* width, int* height,
                                      int* cn, int* depth) {
  // The capture converted the frame as it scored it, and keeps the pixels of the frames
  // its caller keeps only.
  // A stretch keeps the decoded picture of a kept frame, converted again here.
  if (!scored_bgr && scored_picture && !toBgr(scored_picture, scored_bgr))
    av_frame_free(&scored_bgr);
  if (!scored_bgr) return false;
  *data = scored_bgr->data[0];
  *step = scored_bgr->linesize[0];
  *width = scored_bgr->width;
  *height = scored_bgr->height;
  *cn = 3;
  *depth = CV_8U;
  holdRetrieved(scored_picture ? scored_picture : picture, *width, *height);
  return true;
}

// Converts `sw_picture` to `format` at the frames' size, into `target` where its rows of
// `target_step` bytes are as long as those of the capture's own buffer (frame, made here where
// it has not that size and format), else into that buffer. Returns where it converted to, or NULL
// where it cannot make the buffer or swscale cannot convert.
unsigned char* CvCapture_FFMPEG::convertInto(const AVFrame* sw_picture, AVPixelFormat format,
                                             unsigned char* target, size_t target_step) {
  // The frames keep the stream's size, and are converted at that size: the decoder's coded
  // size (H.264's 1088 rows for 1080) made swscale stop short of the last rows of some
  // formats, which then kept what the buffer held before.
  if (frame.data == NULL || frame.width != video_st->CV_FFMPEG_CODEC_FIELD->width ||
      frame.height != video_st->CV_FFMPEG_CODEC_FIELD->height || rgb_picture.format != format) {
    av_frame_unref(&rgb_picture);
    rgb_picture.format = format;
    rgb_picture.width = video_st->CV_FFMPEG_CODEC_FIELD->width;
    rgb_picture.height = video_st->CV_FFMPEG_CODEC_FIELD->height;
    frame.data = NULL;
    if (rgb_picture.width <= 0 || rgb_picture.height <= 0 ||
        0 != av_frame_get_buffer(&rgb_picture, 32)) {
      CV_WARN("OutOfMemory");
      return NULL;
    }
    frame.width = rgb_picture.width;
    frame.height = rgb_picture.height;
    frame.data = rgb_picture.data[0];
    frame.step = rgb_picture.linesize[0];
  }
  // swscale's vector code may write whole blocks past a row's last pixel, into the row's
  // padding: a caller's buffer with rows of another length could be given other bytes than
  // the capture's own, or overrun.
  unsigned char* converted = frame.data;
  if (target && target_step == (size_t)frame.step) converted = target;
  // A stream may change its picture size midway (a camera that switched resolution, or
  // damage that reads as a new size): such a picture is scaled to the frames' size, with a
  // context of its own, so that pictures of the stream's own size keep theirs.
  SwsConversion& conversion = sw_picture->width == frame.width && sw_picture->height == frame.height
                                  ? bgr_conversion
                                  : resized_conversion;
  if (!conversion.convert(sw_picture, converted, frame.step, frame.width, frame.height, format,
                          convert_threads))
    return NULL;
  return converted;
}

// The BGR frame the capture's proxy retrieves (flag 0). A frame that is not turned or mirrored
// afterwards is converted straight into the caller's Mat `frame`, where the capture can
// (retrieveFrame's target), and not copied there after: a copy of every frame on the thread that
// reads them. Returns 1 with the frame in `frame`; 0 with it in the capture's buffer, at *data,
// for the proxy to turn and copy; -1 where there is none.
static int retrieveBgr(CvCapture_FFMPEG* capture, cv::OutputArray frame, unsigned char** data,
                       int* step, int* width, int* height, int* cn, int* depth) {
  cv::Mat target;
  int target_width = 0, target_height = 0;
  const bool turned =
      capture->rotation_auto && (capture->rotation_angle % 360 != 0 || capture->rotation_flip >= 0);
  if (frame.kind() == cv::_InputArray::MAT && !frame.fixedType() && !turned &&
      capture->bgrFrameSize(&target_width, &target_height)) {
    frame.create(target_height, target_width, CV_8UC3);
    target = frame.getMat();
  }
  if (!capture->retrieveFrame(0, data, step, width, height, cn, depth, target.data, target.step))
    return -1;
  return target.data && *data == target.data ? 1 : 0;
}

// CAP_FFMPEG_RETRIEVE_I420: each plane turned and mirrored as the BGR frame is, then its
// top left kept at the even size the writer keeps of the BGR frame (its last row and
// column dropped). Where a turn or a mirror moves an odd size's last row or column to the
// start, cutting would pair other rows or columns under one chroma sample than the BGR
// frame does: false there, and the caller writes the BGR frame.
static bool retrieveTurnedI420(CvCapture_FFMPEG* capture, cv::OutputArray frame) {
  // Until the planes are copied: a grab on another thread lets go of them.
  std::lock_guard<std::mutex> lock(retrieved_mutex());
  unsigned char* planes[3] = {0, 0, 0};
  int steps[3] = {0, 0, 0};
  int width = 0, height = 0;
  if (!capture->retrieveI420(planes, steps, &width, &height)) return false;
  int angle = 0, flip = -1;
  if (capture->rotation_auto) {
    angle = ((capture->rotation_angle % 360) + 360) % 360;
    if (angle != 90 && angle != 180 && angle != 270)
      angle = 0;  // as the BGR frame: other angles are not turned
    flip = capture->rotation_flip;
  }
  if (((width | height) & 1) && (angle != 0 || flip >= 0)) return false;
  const bool sideways = angle == 90 || angle == 270;
  const int out_width = (sideways ? height : width) & -2;
  const int out_height = (sideways ? width : height) & -2;
  if (out_width <= 0 || out_height <= 0) return false;

  frame.create(out_height * 3 / 2, out_width, CV_8UC1);
  cv::Mat out = frame.getMat();
  CV_Assert(out.isContinuous());
  const size_t luma_size = (size_t)out_width * out_height;
  const size_t chroma_size = luma_size / 4;
  const cv::Mat source[3] = {
      cv::Mat(height, width, CV_8UC1, planes[0], steps[0]),
      cv::Mat((height + 1) / 2, (width + 1) / 2, CV_8UC1, planes[1], steps[1]),
      cv::Mat((height + 1) / 2, (width + 1) / 2, CV_8UC1, planes[2], steps[2])};
  cv::Mat target[3] = {
      cv::Mat(out_height, out_width, CV_8UC1, out.data),
      cv::Mat(out_height / 2, out_width / 2, CV_8UC1, out.data + luma_size),
      cv::Mat(out_height / 2, out_width / 2, CV_8UC1, out.data + luma_size + chroma_size)};
  for (int i = 0; i < 3; i++) {
    // never in place: the source planes are the decoder's, which later frames refer to
    cv::Mat plane = source[i];
    cv::Mat turned, mirrored;
    if (angle == 90)
      cv::rotate(plane, turned, cv::ROTATE_90_CLOCKWISE);
    else if (angle == 270)
      cv::rotate(plane, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    else if (angle == 180)
      cv::rotate(plane, turned, cv::ROTATE_180);
    if (!turned.empty()) plane = turned;
    if (flip >= 0) {
      cv::flip(plane, mirrored, flip);
      plane = mirrored;
    }
    plane(cv::Rect(0, 0, target[i].cols, target[i].rows)).copyTo(target[i]);
  }
  return true;
}
