/*
 * Lists of volume names: match, copy and release.
 */
#include "blockListFerun/sanMpVolumes.h"

#include "base/utilMem.h"

#include <cstring>

extern "C" {

// Walks singly linked lists of volume records from head to null, so an empty list matches nothing,
// copies to null and frees without effect. A copy shares no record with its source.
bool SanMpMatchVolumeName(const char *name, const SanMpVolumeName *list) {
   for (const SanMpVolumeName *record = list; record != nullptr; record = record->next) {
      if (strcmp(record->name, name) == 0) {
         return true;
      }
   }
   return false;
}

SanMpVolumeName *SanMpCopyVolumeNames(const SanMpVolumeName *list) {
   SanMpVolumeName *copy = nullptr;
   SanMpVolumeName **tail = &copy;
   for (const SanMpVolumeName *record = list; record != nullptr; record = record->next) {
      SanMpVolumeName *item =
         static_cast<SanMpVolumeName *>(Mem_MallocOrPanic(sizeof(SanMpVolumeName)));
      *item = *record;
      // The struct assignment also copied the source's link, which would lead into the original
      // list.
      item->next = nullptr;
      *tail = item;
      tail = &item->next;
   }
   return copy;
}

void SanMpFreeVolumeNames(SanMpVolumeName *list) {
   while (list != nullptr) {
      // Read the link before freeing the record that holds it.
      SanMpVolumeName *next = list->next;
      Mem_Free(list);
      list = next;
   }
}

} // extern "C"
