// Damage that a frame-threaded decoder conceals, noted as soon as it conceals it. A capture
// registers a ConcealmentSignal, points its decoder's opaque at it, and reads seen; FFmpeg's log
// callback sets seen. Registered signals only: a decoder context opened by anyone else, whatever
// its opaque, is left alone. Included by cap_ffmpeg_impl.hpp before its log callback.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

// Damage a frame-threaded decoder conceals, as soon as it conceals it. Error
// concealment logs "concealing N DC, N AC, N MV errors" on the decoder
// context of the thread that decoded the damaged frame (a copy that shares
// opaque with the capture's context), before that thread hands anything back.
// Frames flag damage too, but later: a B frame predicted from a damaged frame
// leaves the decoder before that frame, and a frame thread can hand out a
// damaged frame before its flags are set. The log comes first in both cases.
// A capture points its decoder's opaque at a ConcealmentSignal registered
// here; the log callback sets it only while it is registered, so that a
// context opened by anyone else, whatever its opaque, is left alone.
struct ConcealmentSignal {
  std::atomic<bool> seen;
};

static ImplMutex concealment_mutex;
static std::vector<ConcealmentSignal*> concealment_signals;

static ConcealmentSignal* registerConcealmentSignal() {
  ConcealmentSignal* signal = new (std::nothrow) ConcealmentSignal;
  if (!signal) return NULL;
  signal->seen = false;
  std::lock_guard<ImplMutex> lock(concealment_mutex);
  try {
    concealment_signals.push_back(signal);
  } catch (const std::bad_alloc&) {
    delete signal;
    return NULL;
  }
  return signal;
}

// Call only once no decoder context that points at `signal` runs any more.
static void unregisterConcealmentSignal(ConcealmentSignal* signal) {
  if (!signal) return;
  {
    std::lock_guard<ImplMutex> lock(concealment_mutex);
    concealment_signals.erase(
        std::remove(concealment_signals.begin(), concealment_signals.end(), signal),
        concealment_signals.end());
  }
  delete signal;
}

static void noteConcealment(void* ptr, const char* fmt) {
  static const char concealing[] = "concealing ";
  if (!ptr || !fmt || strncmp(fmt, concealing, sizeof(concealing) - 1) != 0 ||
      *(const AVClass**)ptr != avcodec_get_class())
    return;
  void* opaque = ((AVCodecContext*)ptr)->opaque;
  if (!opaque) return;
  std::lock_guard<ImplMutex> lock(concealment_mutex);
  if (std::find(concealment_signals.begin(), concealment_signals.end(), opaque) !=
      concealment_signals.end())
    ((ConcealmentSignal*)opaque)->seen.store(true, std::memory_order_release);
}

static void concealment_noting_log_callback(void* ptr, int level, const char* fmt, va_list vargs) {
  noteConcealment(ptr, fmt);
  av_log_default_callback(ptr, level, fmt, vargs);
}
