/*
 * What a link tells about itself: the answer of the link's GetInfo, one per link in a chain's
 * information. Allocated zero-filled by GetInfo, freed by DiskLinkInfoFree.
 */
#pragma once

#include <cstdint>

struct CryptoKeyedData;
struct ExtentInfo;
struct ExtentSpaceUsed;
struct RuveDodSpaceList;
struct ObjLibExtParams;
struct VDFMlibLinkRecord;

#define RUVEDOD_NO_PARENT_CID 0xFFFFFFFFu

struct DiskLinkInfo {
   char *descFileName;
   char *changeTrackFileName;
   uint8_t encodingInHeader;
   uint32_t encoding;
   uint64_t capacity;            /* sectors */
   uint32_t createType;
   char *parentFileNameHint;
   ObjLibExtParams *objParams;
   char *nativeParentHint;
   char *digestFilename;
   char *digestType;
   uint32_t cid;
   uint32_t parentCID;           /* RUVEDOD_NO_PARENT_CID: a base disk */
   uint32_t nativeParentCID;
   uint8_t deletable;
   uint64_t immutableLength;
   uint32_t keyId;
   int32_t numExtents;
   ExtentInfo **extentInfo;
   CryptoKeyedData *dataKey;
   void *objectHandle;
   uint8_t encryptedDescriptor;
   uint8_t encrypted;
   /* The I/O filter framework's record of the link, owned by the extent that provides it; no
    * extent type of this system provides one, so it stays NULL. */
   VDFMlibLinkRecord *filterRecord;
};

/* The space a link's files take: one record per extent and the totals by file system (or,
 * for device-backed types, by device). */
struct DiskLinkSpaceUsed {
   int32_t count;
   ExtentSpaceUsed **records;
   RuveDodSpaceList *totals;
};

extern "C" {
/* Frees the record with its texts and object parameters; the extent records and the data key
 * belong to the link code that filled them. NULL is allowed. */
void DiskLinkInfoFree(DiskLinkInfo *info);
}
