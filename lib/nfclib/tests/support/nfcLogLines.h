/*
 * NFC log lines in tests: a level set for one scope, and a search of the captured lines.
 */
#pragma once

#include <cstdint>
#include <string>

#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"

namespace NfcTest {

/* Lets the NFC lines of level and above through while it lives. */
class NfcLines {
public:
   explicit NfcLines(int32_t level = NFC_LOG_VERBOSE) : mPrevious(Nfc_SetLogLevel(level)) {}
   ~NfcLines() { Nfc_SetLogLevel(mPrevious); }
   NfcLines(const NfcLines &) = delete;
   NfcLines &operator=(const NfcLines &) = delete;

private:
   int32_t mPrevious;
};

/* True when a captured line holds text. */
inline bool
Logged(const Pendrix::Service::ScopedLogCapture &capture, const std::string &text)
{
   for (const std::string &line : capture->GetLines()) {
      if (line.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

} // namespace NfcTest
