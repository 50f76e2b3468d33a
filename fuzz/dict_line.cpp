/*
 * Dictionary line parsing of arbitrary bytes. Every line of the input is parsed in turn; the
 * parser must stay inside the buffer, hand back the line as it was, and an assignment it finds
 * must survive formatting and parsing again unchanged.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "dict/dictll.h"
#include "misc/container/dynbuf.h"

namespace {

void
CheckRoundTrip(const char *name, const char *value)
{
   ByteBuffer out;
   ByteBuffer_Init(&out);
   if (!DictLL_FormatLine(&out, name, value)) {
      abort();
   }
   char *line = nullptr;
   char *name2 = nullptr;
   char *value2 = nullptr;
   const char *end = DictLL_ParseLine(out.data, out.size, &line, &name2, &value2);
   if (end != out.data + out.size || name2 == nullptr || value2 == nullptr ||
       strcmp(name, name2) != 0 || strcmp(value, value2) != 0) {
      abort();
   }
   Mem_Free(line);
   Mem_Free(name2);
   Mem_Free(value2);
   ByteBuffer_Destroy(&out);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *p = reinterpret_cast<const char *>(data);
   const char *end = p + size;
   while (p < end) {
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      const char *next = DictLL_ParseLine(p, static_cast<size_t>(end - p), &line, &name, &value);
      if (next == nullptr || next <= p || next > end || line == nullptr) {
         abort();
      }
      size_t lineLength = static_cast<size_t>(next - p) - (next[-1] == '\n' ? 1 : 0);
      if (memcmp(line, p, lineLength) != 0 || line[lineLength] != '\0') {
         abort();
      }
      if ((name == nullptr) != (value == nullptr)) {
         abort();
      }
      if (name != nullptr) {
         if (name[0] == '\0' || strpbrk(name, " \t#=") != nullptr) {
            abort();
         }
         CheckRoundTrip(name, value);
      }
      Mem_Free(line);
      Mem_Free(name);
      Mem_Free(value);
      p = next;
   }
   return 0;
}
