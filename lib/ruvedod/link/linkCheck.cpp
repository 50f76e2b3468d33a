/*
 * Consistency check and repair of a link: each extent is checked in descriptor order, and the
 * results are kept as a list with one node per extent, each holding the extent's table so that
 * the result can be repaired and freed by the format that made it.
 */
#include "ruvedod/link/link.h"

#include "base/utilMem.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"

struct DiskLinkCheckResult {
   DiskLinkCheckResult *next;
   const ExtentInterface *ops;
   ExtentCheckResult *result;
};

extern "C" {

void DiskLinkFreeCheckResults(DiskLinkCheckResult *results)
{
   while (results != nullptr) {
      DiskLinkCheckResult *next = results->next;
      if (results->result != nullptr && results->ops->FreeCheckResult != nullptr) {
         results->ops->FreeCheckResult(results->result);
      }
      Mem_Free(results);
      results = next;
   }
}

/* `out` is set only when some extent left a result. */
RuveDodError DiskLinkCheck(DiskLink *link, void *summary, DiskLinkCheckResult **out)
{
   DiskLinkCheckResult *head = nullptr;
   DiskLinkCheckResult **tail = &head;
   RuveDodError err = RUVEDOD_SUCCESS;
   bool any = false;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      DiskLinkCheckResult *entry =
         static_cast<DiskLinkCheckResult *>(Mem_CallocOrPanic(1, sizeof *entry));
      entry->ops = extent->ops;
      *tail = entry;
      tail = &entry->next;
      if (extent->ops->Check == nullptr) {
         continue;
      }
      err = extent->ops->Check(extent, summary, &entry->result);
      if (err != RUVEDOD_SUCCESS) {
         break;
      }
      any = any || entry->result != nullptr;
   }
   if (err == RUVEDOD_SUCCESS && any) {
      *out = head;
   } else {
      DiskLinkFreeCheckResults(head);
   }
   return err;
}

RuveDodError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *results)
{
   if ((link->openFlags & RUVEDOD_OPEN_RDONLY) != 0) {
      return RUVEDOD_RDONLY;
   }
   ExtentListNode *node = link->extents;
   for (DiskLinkCheckResult *entry = results; entry != nullptr && node != nullptr;
        entry = entry->next, node = node->next) {
      if (entry->result == nullptr || node->extent->ops->Repair == nullptr) {
         continue;
      }
      RuveDodError err = node->extent->ops->Repair(node->extent, entry->result);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
