/*
 * Collects the codecs' log lines, formatted and without their newline, while in scope: the
 * error lines, and the verbose lines when asked.
 */
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

#include "misc/codec/compress.h"
#include "string/str.h"

namespace CodecTest {

class ScopedCodecLog {
public:
   explicit ScopedCodecLog(bool verbose = false)
   {
      Lines().clear();
      const CodecLogHooks hooks = {Error, verbose ? Verbose : nullptr};
      Codec_SetLogHooks(&hooks);
   }
   ~ScopedCodecLog() { Codec_SetLogHooks(nullptr); }
   ScopedCodecLog(const ScopedCodecLog &) = delete;
   ScopedCodecLog &operator=(const ScopedCodecLog &) = delete;

   /* Each line starts with "error: " or "verbose: ". */
   const std::vector<std::string> &GetLines() const { return Lines(); }

private:
   static std::vector<std::string> &Lines()
   {
      static std::vector<std::string> lines;
      return lines;
   }
   static void Add(const char *kind, const char *fmt, va_list args)
   {
      char text[1024];
      (void)Str_FormatBounded(text, sizeof text, fmt, args);
      std::string line = std::string(kind) + text;
      if (!line.empty() && line.back() == '\n') {
         line.pop_back();
      }
      Lines().push_back(line);
   }
   static void Error(const char *fmt, va_list args) { Add("error: ", fmt, args); }
   static void Verbose(const char *fmt, va_list args) { Add("verbose: ", fmt, args); }
};

} // namespace CodecTest
