/*
 * NFC log sink.
 */
#include "nfclib/nfcLog.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "base/log.h"
#include "misc/codec/compress.h"
#include "string/str.h"

namespace {

/* Relaxed atomic: the threads of asynchronous sessions read it while a caller may set it. */
std::atomic<int32_t> gNfcLogLevel{NFC_LOG_NONE};

constexpr size_t kLineSize = 1024;

constexpr const char *kPrefixes[] = {
   "[NFC NONE]", "[NFC ERROR]", "[NFC WARNING]", "[NFC INFO]", "[NFC VERBOSE]", "[NFC TRIVIA]",
};

void
NfcLogV(int32_t level, const char *fmt, va_list args)
{
   if (gNfcLogLevel.load(std::memory_order_relaxed) < level) {
      return;
   }
   char line[kLineSize];
   size_t prefixLen = strlen(kPrefixes[level]);
   memcpy(line, kPrefixes[level], prefixLen + 1);
   /* A cut message is still logged: Str_FormatBounded leaves the cut text terminated. */
   (void)Str_FormatBounded(line + prefixLen, sizeof line - prefixLen, fmt, args);
   if (level >= NFC_LOG_INFO) {
      Log("%s", line);
   } else {
      Warning("%s", line);
   }
}

void
CodecError(const char *fmt, va_list args)
{
   NfcLogV(NFC_LOG_ERROR, fmt, args);
}

void
CodecVerbose(const char *fmt, va_list args)
{
   NfcLogV(NFC_LOG_VERBOSE, fmt, args);
}

} // namespace

/*
 * Until a level is set every NFC line is dropped, so the codecs' lines join the NFC channels
 * here, the first moment one of them could pass.
 */
extern "C" int32_t
Nfc_SetLogLevel(int32_t level)
{
   static const CodecLogHooks codecHooks = {CodecError, CodecVerbose};
   Codec_SetLogHooks(&codecHooks);
   int32_t previous = gNfcLogLevel.exchange(level, std::memory_order_relaxed);
   Log("Setting NFC log level to %d\n", level);
   return previous;
}

#define NFC_LOG_ENTRY(function, level)   \
   extern "C" void                        \
   function(const char *fmt, ...)         \
   {                                      \
      va_list args;                       \
      va_start(args, fmt);                \
      NfcLogV(level, fmt, args);          \
      va_end(args);                       \
   }

NFC_LOG_ENTRY(NfcLogError, NFC_LOG_ERROR)
NFC_LOG_ENTRY(NfcLogWarning, NFC_LOG_WARNING)
NFC_LOG_ENTRY(NfcLogInfo, NFC_LOG_INFO)
NFC_LOG_ENTRY(NfcLogVerbose, NFC_LOG_VERBOSE)
NFC_LOG_ENTRY(NfcLogTrivia, NFC_LOG_TRIVIA)
