/*
 * NFC logging: one process-wide level and five entry points that drop what the level does not
 * let through.
 *
 * A line is the level's prefix ("[NFC ERROR]" ... "[NFC TRIVIA]") immediately followed by the
 * formatted message, cut to 1024 bytes. Errors and warnings go to the core runtime's Warning,
 * the other levels to its Log. Formats go through the project's printf engine, so "%I64u"
 * works. The level is a plain integer read without a lock: set it before sessions start.
 */
#pragma once

#include <cstdint>

enum NfcLogLevel : int32_t {
   NFC_LOG_NONE = 0,
   NFC_LOG_ERROR = 1,
   NFC_LOG_WARNING = 2,
   NFC_LOG_INFO = 3,
   NFC_LOG_VERBOSE = 4,
   NFC_LOG_TRIVIA = 5,
};

extern "C" {
/*
 * Stores the level, logs "Setting NFC log level to %d\n" and returns the previous level. It also
 * routes the lines of the compression codecs (misc/codec/compress.h) through the error and
 * verbose channels below.
 */
int32_t Nfc_SetLogLevel(int32_t level);

void NfcLogError(const char *fmt, ...);
void NfcLogWarning(const char *fmt, ...);
void NfcLogInfo(const char *fmt, ...);
void NfcLogVerbose(const char *fmt, ...);
void NfcLogTrivia(const char *fmt, ...);
}
