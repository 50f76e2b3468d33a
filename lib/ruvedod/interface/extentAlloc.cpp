/*
 * The one heap block of an open extent: the format's record, then the spare bytes the link
 * asked for, whose first word points back to the extent.
 */
#include "base/utilMem.h"
#include "ruvedod/interface/extent.h"

extern "C" Extent *ExtentAllocate(size_t recordSize, uint32_t extraSize,
                                  const ExtentInterface *ops, const ExtentOpenParams *params)
{
   VERIFY(recordSize >= sizeof(Extent));
   /* The spare area starts pointer-aligned behind the record. */
   size_t spareOffset = (recordSize + alignof(ExtentListNode) - 1) & ~(alignof(ExtentListNode) - 1);
   char *block = static_cast<char *>(Mem_CallocOrPanic(1, spareOffset + extraSize));
   Extent *extent = reinterpret_cast<Extent *>(block);
   extent->ops = ops;
   extent->params = *params;
   if (extraSize != 0) {
      extent->node = reinterpret_cast<ExtentListNode *>(block + spareOffset);
      if (extraSize >= sizeof(Extent *)) {
         extent->node->extent = extent;
      }
   }
   return extent;
}
