/*
 * The version a changed descriptor is written with: the lowest that the features it uses
 * need, so that older readers keep opening what they can. A record holding a key that the
 * reader refuses ("iofilters", "iofilters.copy", "sidecars") is never written, whatever
 * version its other keys would give it.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptor.h"

namespace {

bool DDBHas(const DDB *ddb, const char *key)
{
   char *value = DDB_Get(ddb, key);
   const bool has = value != nullptr;
   Mem_Free(value);
   return has;
}

} // namespace

extern "C" {

char *
DescriptorExtentName(const char *text)
{
   const char *first = text != nullptr ? strchr(text, '"') : nullptr;
   const char *last = first != nullptr ? strrchr(text, '"') : nullptr;
   if (first == nullptr || last == first) {
      return nullptr;
   }
   return Mem_StrndupOrPanic(first + 1, static_cast<size_t>(last - first - 1));
}

RuveDodError
DescriptorUpdateVersion(Descriptor *desc)
{
   static const char fn[] = "DescriptorUpdateVersion";
   /*
    * The reader refuses these keys in a descriptor of any version, so they are refused before
    * the sector-size keys choose version 6: written, such a descriptor would no longer open.
    */
   if (DDBHas(desc->ddb, "iofilters") || DDBHas(desc->ddb, "iofilters.copy") ||
       DDBHas(desc->ddb, "sidecars")) {
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   if (DDBHas(desc->ddb, "logicalSectorSize") || DDBHas(desc->ddb, "physicalSectorSize")) {
      desc->version = 6;
      return RUVEDOD_SUCCESS;
   }
   if (desc->version == 4) {
      return RUVEDOD_SUCCESS;
   }
   if (desc->version >= 5) {
      for (int32_t i = 0; i < desc->numExtents; i++) {
         const char *text = desc->extents[i].text;
         if (text == nullptr) {
            continue;
         }
         const char *first = strchr(text, '"');
         const char *last = first != nullptr ? strrchr(text, '"') : nullptr;
         if (first == nullptr || last == first) {
            Log(first == nullptr ? "RUVEDOD-DSCPTR: %s: Failed to parse first quote in extent line."
                                 : "RUVEDOD-DSCPTR: %s: Failed to parse last quote in extent line.",
                fn);
            const RuveDodError error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
            Log("RUVEDOD-DSCPTR: %s: Failed to extract extent name from extent line%s, %s\n", fn,
                text, RuveDod_Err2String(error));
            Log("RUVEDOD-DSCPTR: %s: Failed to update the descriptor version of %s, %s.\n", fn,
                desc->displayName, RuveDod_Err2String(error));
            return error;
         }
         char *name = Mem_StrndupOrPanic(first + 1, static_cast<size_t>(last - first - 1));
         const bool fileBackend = ObjLib_IsFileBackend(name);
         Mem_Free(name);
         if (!fileBackend) {
            desc->version = 4;
            return RUVEDOD_SUCCESS;
         }
      }
   }
   if (desc->changeTrackPath != nullptr) {
      desc->version = 3;
   } else if (desc->kind == DESCRIPTOR_KIND_ENCRYPTED) {
      desc->version = 2;
   } else {
      desc->version = 1;
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
