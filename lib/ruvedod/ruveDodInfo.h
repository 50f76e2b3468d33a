/*
 * What callers learn of an open disk: RuveDodInfo, built from the chain's per-link information.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

struct DiskChainInfo;
struct ObjLibExtParams;

struct RuveDodInfo {
   uint64_t capacity;            /* sectors, top link */
   uint32_t createType;          /* bottom link */
   ObjLibExtParams *objParams;   /* top link's first extent; NULL when none were asked for */
   uint8_t encodingInHeader;
   uint32_t encoding;
   char *parentFileNameHint;     /* bottom link's */
   char **linkNames;             /* numLinks descriptor names, top first */
   uint32_t contentID;
   uint32_t parentContentID;     /* bottom link's; 0xFFFFFFFF for a base disk */
   uint32_t keyID;
   uint32_t numLinks;
   uint8_t sameAsParent;
   void *partitions;             /* raw-device partition list (create type 10) */
   char *deviceName;
   char *spare;                  /* released by RuveDod_FreeInfo; nothing fills it */
   uint32_t openFlags;
   uint64_t cipher;
};

extern "C" {
/*
 * The information of an open disk. So far only what the chain information holds is filled (no
 * partitions, filters or sector-size entries).
 */
RuveDodError RuveDodGetInfoInt(DiskHandle handle, RuveDodInfo **out, uint8_t wantPartitions,
                               uint8_t noObjParams, DiskChainInfo **chainInfo);
/* Frees every string, both arrays and the record; NULL is allowed. */
void RuveDod_FreeInfo(RuveDodInfo *info);
}
