/*
 * What an image without a descriptor of its own tells about itself (an extent's
 * GetLegacyInfo): allocated by the extent, freed by the caller with RuveDodFreeLegacyDiskInfo.
 */
#pragma once

#include <cstdint>

struct LegacyDiskInfo {
   uint32_t numMembers;
   uint32_t memberIndex;
   uint64_t capacity;            /* sectors */
   uint64_t sectorsPerMember;
   uint32_t cid;
   uint32_t toolsVersion;
   uint32_t virtualHWVersion;
   uint32_t adapterId;
   uint8_t hasParent;
   union {
      struct {
         uint32_t parentCID;
         char *parentFileName;   /* owned */
      } parent;                  /* hasParent */
      struct {
         uint32_t cylinders;
         uint32_t heads;
         uint32_t sectorsPerTrack;
      } geometry;                /* !hasParent */
   };
};

extern "C" {
/* Frees the record with its parent name; NULL is allowed. */
void RuveDodFreeLegacyDiskInfo(LegacyDiskInfo *info);
}
