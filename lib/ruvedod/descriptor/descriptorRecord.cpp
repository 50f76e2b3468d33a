/*
 * The descriptor record: allocation and release.
 */
#include <cstring>

#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "unicode/stringEncoding.h"

extern "C" {

Descriptor *
DescriptorAlloc(const char *path)
{
   Descriptor *desc = static_cast<Descriptor *>(Mem_CallocOrPanic(1, sizeof *desc));
   desc->path = Mem_StrdupOrPanic(path != nullptr ? path : "");
   desc->encoding = STRING_ENCODING_UNKNOWN;
   desc->displayName = RuveDodSafeDisplayName(desc->path);
   FileIO_Invalidate(&desc->lockFile);
   desc->ddb = DDB_Create();
   return desc;
}

void
DescriptorFree(Descriptor *desc)
{
   if (desc == nullptr) {
      return;
   }
   if (desc->lockFile.lockToken != nullptr) {
      FileIO_Unlock(&desc->lockFile);
   }
   FileIO_ClearName(&desc->lockFile);
   /* A plug-in disk's extent is closed before its record is freed, so the disk is closed too. */
   RuveDodPluginRelease(static_cast<RuveDodPluginHandle *>(desc->plugin));
   for (int32_t i = 0; i < desc->numExtents; i++) {
      char *text = desc->extents[i].text;
      /* A third-party extent's text may carry the image's password after a newline. */
      if (text != nullptr && desc->extents[i].type == EXTENT_TYPE_THIRDPARTY) {
         Mem_ZeroFree(text, strlen(text));
      } else {
         Mem_Free(text);
      }
   }
   Mem_Free(desc->extents);
   Mem_Free(desc->path);
   Mem_Free(desc->displayName);
   Mem_Free(desc->parentFileNameHint);
   Mem_Free(desc->changeTrackPath);
   DDB_Destroy(desc->ddb);
   KeySafe_Destroy(desc->keySafe);
   KeySafe_Destroy(desc->packageKeySafe);
   Mem_Free(desc);
}

} // extern "C"
