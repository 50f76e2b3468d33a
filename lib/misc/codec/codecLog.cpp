/*
 * The codecs' log hook.
 */
#include <atomic>

#include "misc/codec/compress.h"

namespace {

/* Relaxed atomics: codecs run on session threads while the hook may be installed. */
std::atomic<CodecLogFn> gError{nullptr};
std::atomic<CodecLogFn> gVerbose{nullptr};

} // namespace

// The two hooks are replaced by separate stores, so a thread logging meanwhile may find the new
// error hook beside the old verbose one.
extern "C" void
Codec_SetLogHooks(const CodecLogHooks *hooks)
{
   // Relaxed order publishes the pointer alone; data that a hook reads needs its own
   // synchronization.
   gError.store(hooks != nullptr ? hooks->error : nullptr, std::memory_order_relaxed);
   gVerbose.store(hooks != nullptr ? hooks->verbose : nullptr, std::memory_order_relaxed);
}

// The hook is loaded once into fn, so the pointer tested is the pointer called even if
// Codec_SetLogHooks stores NULL in between. A dropped line returns before va_start, leaving no
// va_list to end.
#define CODEC_LOG_ENTRY(function, hook)                             \
   extern "C" void                                                  \
   function(const char *fmt, ...)                                   \
   {                                                                \
      CodecLogFn fn = hook.load(std::memory_order_relaxed);         \
      if (fn == nullptr) {                                          \
         return;                                                    \
      }                                                             \
      va_list args;                                                 \
      va_start(args, fmt);                                          \
      fn(fmt, args);                                                \
      va_end(args);                                                 \
   }

CODEC_LOG_ENTRY(CodecLogError, gError)
CODEC_LOG_ENTRY(CodecLogVerbose, gVerbose)
