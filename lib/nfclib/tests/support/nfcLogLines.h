/*
 * NFC log lines in tests: a level set for one scope, and a search of the captured lines.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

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

/*
 * True once a captured line holds text, waiting up to ten seconds: for lines that a worker
 * thread logs after the event the test waited for.
 */
inline bool
LoggedSoon(const Pendrix::Service::ScopedLogCapture &capture, const std::string &text)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!Logged(capture, text)) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

} // namespace NfcTest
