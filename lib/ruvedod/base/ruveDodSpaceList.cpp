/*
 * Space lists and file-system usage lists.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

// Sums amounts under text keys in two containers: an array of named records and a linked list
// keyed by file-system ID. Both adders search linearly, add to a match and otherwise create an
// entry with its own copy of the name or path, which the matching free function releases. Nothing
// here locks, so callers sharing a list must serialise access.
#define SIZE_LOG_PREFIX "RUVEDOD-LIB_SIZE   : "

namespace {

// Fetch this anew after a change of the count, since growth can move the buffer.
RuveDodSpaceRecord *Records(const RuveDodSpaceList *list)
{
   return reinterpret_cast<RuveDodSpaceRecord *>(list->records.buffer.data);
}

} // namespace

extern "C" RuveDodSpaceList *RuveDodNewSpaceList(void)
{
   RuveDodSpaceList *list =
      static_cast<RuveDodSpaceList *>(Mem_CallocOrPanic(1, sizeof(RuveDodSpaceList)));
   // The element size must be set before the array first grows, because calloc leaves it 0.
   list->records.elementSize = sizeof(RuveDodSpaceRecord);
   return list;
}

extern "C" void RuveDodFreeSpaceList(RuveDodSpaceList *list)
{
   if (list == nullptr) {
      return;
   }
   uint64_t count = RuveDodSpaceListCount(list);
   // The array does not know about the names, so they go before its buffer does.
   for (uint64_t i = 0; i < count; i++) {
      Mem_Free(Records(list)[i].name);
   }
   ElementArray_Destroy(&list->records);
   Mem_Free(list);
}

extern "C" uint64_t RuveDodSpaceListCount(const RuveDodSpaceList *list)
{
   return list != nullptr ? ElementArray_Count(&list->records) : 0;
}

extern "C" const RuveDodSpaceRecord *RuveDodSpaceListRecord(const RuveDodSpaceList *list,
                                                           uint64_t index)
{
   return index < RuveDodSpaceListCount(list) ? &Records(list)[index] : nullptr;
}

extern "C" RuveDodError RuveDodAddSpaceNeeded(const char *name, uint64_t amount,
                                              RuveDodSpaceList *list)
{
   if (name == nullptr || list == nullptr) {
      return RUVEDOD_INVAL;
   }
   uint64_t count = RuveDodSpaceListCount(list);
   for (uint64_t i = 0; i < count; i++) {
      if (strcmp(Records(list)[i].name, name) == 0) {
         // The sum is not checked for overflow and would wrap.
         Records(list)[i].amount += amount;
         return RUVEDOD_SUCCESS;
      }
   }
   // The array grows before the name is copied, so a failure leaves no copy to free.
   if (!ElementArray_SetCount(&list->records, count + 1)) {
      return RUVEDOD_INVAL;
   }
   Records(list)[count] = {Mem_StrdupOrPanic(name), amount};
   return RUVEDOD_SUCCESS;
}

extern "C" bool RuveDodMergeSpaceLists(const RuveDodSpaceList *source,
                                       RuveDodSpaceList *destination)
{
   uint64_t count = RuveDodSpaceListCount(source);
   for (uint64_t i = 0; i < count; i++) {
      const RuveDodSpaceRecord &record = Records(source)[i];
      // A failure keeps the records merged so far; nothing is rolled back. An empty or null source
      // succeeds even with a null destination.
      if (RuveDodAddSpaceNeeded(record.name, record.amount, destination) != RUVEDOD_SUCCESS) {
         return false;
      }
   }
   return true;
}

extern "C" void RuveDodAddFileSystemID(RuveDodFsUsage **head, const char *path, uint64_t amount)
{
   char *fsId = File_GetFileSystemId(path);
   if (fsId == nullptr) {
      Warning(SIZE_LOG_PREFIX "Unable to get file system ID for filename \"%s\"\n",
              path != nullptr ? path : "");
      return;
   }
   Log_Level(RUVEDOD_LOG_TRACE, SIZE_LOG_PREFIX "UniqueFileSystemID(%s)=%s\n", path, fsId);
   for (RuveDodFsUsage *usage = *head; usage != nullptr; usage = usage->next) {
      if (strcmp(usage->fsId, fsId) == 0) {
         usage->amount += amount;
         // On a match the ID is freed here; otherwise the new node below takes it over.
         Mem_Free(fsId);
         return;
      }
   }
   RuveDodFsUsage *usage = static_cast<RuveDodFsUsage *>(Mem_MallocOrPanic(sizeof *usage));
   *usage = {fsId, Mem_StrdupOrPanic(path), amount, *head};
   *head = usage;
}

extern "C" void RuveDodFreeFileSystemList(RuveDodFsUsage *head)
{
   while (head != nullptr) {
      // Read before the node is freed.
      RuveDodFsUsage *next = head->next;
      Mem_Free(head->fsId);
      Mem_Free(head->path);
      Mem_Free(head);
      head = next;
   }
}
