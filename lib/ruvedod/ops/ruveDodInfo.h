/*
 * What callers learn of an open disk: RuveDodInfo, built from the chain's per-link information.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDod.h"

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
   uint64_t cipher;              /* the top link's data-key cipher; 0 when not encrypted */
   /* The cluster-file-system record of the top link's first extent: no extent of this
    * system fills it, so they keep 0, 0, 0, 0 and 0xFFFFFFFF. */
   uint32_t clusterValue1;
   uint32_t clusterValue2;
   uint64_t clusterValue3;
   uint64_t clusterValue4;
   uint32_t clusterValue5;
   uint32_t numIOs;
   uint32_t numMergedIOs;
   uint32_t numSplitIOs;
   uint8_t descriptorEncrypted;
   uint8_t encrypted;            /* the top descriptor holds a key safe */
   uint32_t compressAlgorithm;   /* the top link's first extent: 0 none, 1 deflate */
   char *nativeParentHint;       /* bottom link's */
   char *digestFileName;         /* top link's "digestFilename" */
   char *digestType;
   char **ioFilters;             /* numIOFilters names of "iofilters" */
   uint32_t numIOFilters;
   uint32_t logicalSectorSize;   /* 512 when absent */
   uint32_t physicalSectorSize;
   uint64_t immutableLength;     /* bottom link's */
   uint8_t deletable;            /* top link's; true when absent */
   uint8_t isNativeLinkedClone;
   uint32_t digestValue;
   uint32_t nativeParentCID;     /* bottom link's */
   uint32_t topCreateType;
};

extern "C" {
/*
 * The information of an open disk: the chain's link information and a few DDB entries. The
 * partition list (type 10) comes only with wantPartitions; the object parameters are left
 * out with noObjParams. chainInfo, when not NULL, receives the chain information.
 */
RuveDodError RuveDodGetInfoInt(DiskHandle handle, RuveDodInfo **out, uint8_t wantPartitions,
                               uint8_t noObjParams, DiskChainInfo **chainInfo);
/* Frees every string, both arrays and the record; NULL is allowed. */
void RuveDod_FreeInfo(RuveDodInfo *info);
RuveDodError RuveDod_GetInfo(DiskHandle handle, RuveDodInfo **out);
/*
 * Writes back the create type, parent file name hint, native parent hint, parent CID, native
 * parent CID and immutable length (bottom link) and the CID and key id (top link). A hint
 * holding a line end is refused with INVAL.
 */
RuveDodError RuveDod_SetInfo(DiskHandle handle, RuveDodInfo *info);
}
