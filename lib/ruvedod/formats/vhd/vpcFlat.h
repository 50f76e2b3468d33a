/*
 * VHD files: the footer and the dynamic header as they lie on disk (big-endian), the record
 * that the VHD and VHDX extents begin with, and the helpers these extents share: byte order,
 * the footer reader, the synchronous read, the parsing of their extent lines and the CHS rule.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruvedod/interface/extent.h"

struct LegacyDiskInfo;

/* The footer: the last 512 bytes of every VHD, and a copy at offset 0 of a dynamic one. */
struct VhdFooter {
   char cookie[8];               /* 0: "conectix" */
   uint32_t features;            /* 8 */
   uint32_t fileFormatVersion;   /* 12 */
   uint64_t dataOffset;          /* 16 */
   uint32_t timeStamp;           /* 24 */
   char creatorApplication[4];   /* 28: never swapped */
   uint32_t creatorVersion;      /* 32 */
   uint32_t creatorHostOS;       /* 36 */
   uint64_t originalSize;        /* 40 */
   uint64_t currentSize;         /* 48: the virtual size in bytes */
   uint32_t diskGeometry;        /* 56: cylinders (16), heads (8), sectors per track (8) */
   uint32_t diskType;            /* 60: VhdDiskType */
   uint32_t checksum;            /* 64: never swapped */
   uint8_t uniqueId[16];         /* 68 */
   uint8_t savedState;           /* 84 */
   uint8_t reserved[427];        /* 85 */
};

enum VhdDiskType : uint32_t {
   VHD_DISK_FIXED = 2,
   VHD_DISK_DYNAMIC = 3,
   VHD_DISK_DIFFERENCING = 4,
};

/* One of the eight parent locators of a dynamic header. */
struct VhdParentLocator {
   uint32_t platformCode;        /* 0: "W2ru", "W2ku" ... as a big-endian word */
   uint32_t platformDataSpace;   /* 4 */
   uint32_t platformDataLength;  /* 8 */
   uint32_t reserved;            /* 12 */
   uint64_t platformDataOffset;  /* 16 */
};

/* The dynamic header: 1024 bytes at offset 512 of a dynamic or differencing VHD. */
struct VhdDynamicHeader {
   char cookie[8];               /* 0: "cxsparse" */
   uint64_t dataOffset;          /* 8 */
   uint64_t tableOffset;         /* 16: byte offset of the block allocation table */
   uint32_t headerVersion;       /* 24 */
   uint32_t maxTableEntries;     /* 28 */
   uint32_t blockSize;           /* 32 */
   uint32_t checksum;            /* 36 */
   uint8_t parentUniqueId[16];   /* 40 */
   uint32_t parentTimeStamp;     /* 56 */
   uint32_t reserved1;           /* 60 */
   uint8_t parentUnicodeName[512]; /* 64: UTF-16 big-endian */
   VhdParentLocator locators[8]; /* 576 */
   uint8_t reserved2[256];       /* 768 */
};

static_assert(sizeof(VhdFooter) == 512 && offsetof(VhdFooter, currentSize) == 48 &&
                 offsetof(VhdFooter, diskType) == 60 && offsetof(VhdFooter, uniqueId) == 68 &&
                 offsetof(VhdFooter, savedState) == 84,
              "the footer as it lies on disk");
static_assert(sizeof(VhdParentLocator) == 24, "a parent locator as it lies on disk");
static_assert(sizeof(VhdDynamicHeader) == 1024 &&
                 offsetof(VhdDynamicHeader, tableOffset) == 16 &&
                 offsetof(VhdDynamicHeader, blockSize) == 32 &&
                 offsetof(VhdDynamicHeader, parentUnicodeName) == 64 &&
                 offsetof(VhdDynamicHeader, locators) == 576,
              "the dynamic header as it lies on disk");

/* The first fields of the VHD and VHDX extent records, which their shared slots use. */
struct VpcExtentHead {
   Extent head;
   char *fileName;               /* full path */
   char *descBasePath;           /* the descriptor's directory */
   uint32_t handle;              /* object-library handle, 0 when none */
};

extern "C" {
uint32_t VpcSwap32(uint32_t value);
uint64_t VpcSwap64(uint64_t value);
/* Swaps the footer's numbers in place (either way); Creator Application, Checksum and Unique
 * Id stay as stored. */
void VpcSwapFooter(VhdFooter *footer);
/* Swaps the dynamic header's offsets, sizes and locator numbers in place (either way). */
void VpcSwapDynamicHeader(VhdDynamicHeader *header);
/* Whether the cookie equals the 8-byte text. */
bool VpcCookieIs(const char *cookie, const char *expected);

/* One synchronous object-library read; an object-library failure is OBJLIB. */
RuveDodError VpcSyncRead(uint32_t handle, uint64_t bytes, uint32_t flags, void *buffer,
                         uint64_t offset);
/*
 * Reads the last 512 bytes of the file (from size - 511 when the size is not a multiple of
 * 512, the missing last byte read as 0) into *footer and swaps them; *footerOffset (may be
 * NULL) is where it was read. A file shorter than 512 bytes is INVAL.
 */
RuveDodError VpcReadTrailingFooter(uint32_t handle, VhdFooter *footer, uint64_t *footerOffset);
/* The footer reader: *found when the trailing footer is that of a fixed disk. */
RuveDodError VpcFlatReadFooter(uint32_t handle, VhdFooter *footer, bool *found,
                               uint64_t *footerOffset);
bool VpcFlatExtentIsVpcFlat(uint32_t handle);

/* Cylinders, heads and sectors per track of a capacity by the VHD rule. */
void VpcCHS(uint64_t capacity, uint32_t *cylinders, uint32_t *heads, uint32_t *sectorsPerTrack);
/* A legacy record without parent: one member of capacity sectors and its CHS. */
void VpcFillLegacyInfo(LegacyDiskInfo *info, uint64_t capacity, uint32_t virtualHWVersion);

/*
 * The file name between the first and the last double quote of an extent line, joined to the
 * descriptor's directory when relative; INVALIDDISK with *message set when a quote is missing.
 */
RuveDodError VpcParseExtentFileName(const char *line, const char *descBasePath, char **fileName,
                                    const char **message);
/*
 * A parent's path from a relative Windows locator text: backslashes become '/', a leading
 * ".\\" is dropped and the rest is joined to the directory of the child's path; a text with a
 * drive letter is handed on as it stands. NULL when nothing is left to join.
 */
char *VpcJoinLocatorPath(const char *childPath, const char *relative);
/* A new ExtentInfo of the record: a copy of its name, the access of its open, object
 * parameters of the file. */
RuveDodError VpcNewExtentInfo(const VpcExtentHead *vpc, uint64_t sectors, uint32_t type,
                              uint32_t grainSize, ExtentInfo **out);
/* {copy of the name, file size}; the size query's failure is returned and logged with the
 * prefix. */
RuveDodError VpcGetSpaceUsed(const VpcExtentHead *vpc, const char *logPrefix,
                             ExtentSpaceUsed **out);
/* The file size, a failure logged "<prefix> Failed to calculate extent size : ..." */
RuveDodError VpcGetFileSize(const VpcExtentHead *vpc, const char *logPrefix, uint64_t *size);
/* The three size figures of the record, each the file size. */
RuveDodError VpcGetSizeInfo(const VpcExtentHead *vpc, const char *logPrefix,
                            ExtentSizeInfo *sizeInfo);
/*
 * The start of every open of these extents: the line's file name and a new record of `size`
 * bytes (a VpcExtentHead first) holding it and the descriptor's directory. NULL, with the
 * parse failure logged "<prefix> "<line>" : failed to parse ..." in *result, when the line
 * names no file.
 */
Extent *VpcExtentNew(ExtentOpenParams *params, const char *line, const char *descBasePath,
                     uint32_t extraSize, size_t size, const ExtentInterface *table,
                     const char *logPrefix, RuveDodError *result);
/* Closes the handle: a failure is logged "<prefix>:<fn>: Failed to close objhandle ..." and
 * answered OBJLIB. */
RuveDodError VpcCloseHandle(VpcExtentHead *vpc, const char *logPrefix, const char *fn);
/* ObjLib_Sync of a handle, as the Sync of the fixed VHD and the hosted sparse extent answers
 * it; no handle is SUCCESS. */
RuveDodError VpcFlatSyncHandle(uint32_t handle);
}

/* True only for a file of this kind (the descriptor layer's recognisers). */
extern "C" {
bool VpcFlatExtentIsVpcFlat(uint32_t object);
}
