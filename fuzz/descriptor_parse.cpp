/*
 * Descriptor parsing of arbitrary bytes. The parser must end with a code, never a crash; a
 * text it accepts must compose (or be refused with a code), and a composed text must read
 * back to a record that composes to the very same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "misc/container/dynbuf.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruveDod.h"

namespace {

Descriptor *
Parse(const char *text, size_t size)
{
   Descriptor *desc = DescriptorAlloc("/fuzz/disk.tvdk");
   DescriptorBufferSource source = {text, size, 0};
   if (DescriptorOpenGetLine(DescriptorBufferGetLine, &source, desc, RUVEDOD_OPEN_NOIO, nullptr,
                             nullptr, nullptr) != RUVEDOD_SUCCESS) {
      DescriptorFree(desc);
      return nullptr;
   }
   return desc;
}

bool
Compose(Descriptor *desc, std::string *text)
{
   if (DescriptorUpdateVersion(desc) != RUVEDOD_SUCCESS) {
      return false;
   }
   ByteBuffer out;
   ByteBuffer_Init(&out);
   const bool ok = DescriptorComposeNormal(desc, &out) == RUVEDOD_SUCCESS;
   if (ok) {
      text->assign(out.data, out.size);
   }
   ByteBuffer_Destroy(&out);
   return ok;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const std::string input(reinterpret_cast<const char *>(data), size);
   /* Key safes name locators that an unlock would follow; they are another reader's input. */
   if (strcasestr(input.c_str(), "encryptionKeys") != nullptr) {
      return 0;
   }
   Descriptor *desc = Parse(input.data(), input.size());
   if (desc == nullptr) {
      return 0;
   }
   std::string first;
   /* A record without a create type has no name to write; it is not round-tripped. */
   if (desc->createType == 0 || !Compose(desc, &first)) {
      DescriptorFree(desc);
      return 0;
   }
   DescriptorFree(desc);
   Descriptor *again = Parse(first.data(), first.size());
   if (again == nullptr) {
      abort();
   }
   std::string second;
   if (!Compose(again, &second) || second != first) {
      abort();
   }
   DescriptorFree(again);
   return 0;
}
