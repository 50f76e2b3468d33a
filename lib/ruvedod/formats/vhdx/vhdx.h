/*
 * VHDX files as they lie on disk (little-endian): the headers, the region table, the metadata
 * table and its items, the parent locator, the BAT entry states, and the log's entries and
 * descriptors. The GUIDs are held in their on-disk byte order.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t VHDX_HEADER1_OFFSET = 64 * 1024;
constexpr uint64_t VHDX_HEADER2_OFFSET = 128 * 1024;
constexpr uint64_t VHDX_REGION_TABLE_OFFSET = 192 * 1024;
constexpr uint32_t VHDX_LOG_SECTOR = 4096;

/* "head", "regi", "loge", "zero", "desc", "data" as little-endian words. */
constexpr uint32_t VhdxSignature(const char (&text)[5])
{
   return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
          uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24;
}

struct VhdxGuid {
   uint8_t bytes[16];
};

/* A GUID from its text form's fields; the first three fields are stored little-endian. */
constexpr VhdxGuid VhdxMakeGuid(uint32_t a, uint16_t b, uint16_t c, uint64_t d)
{
   VhdxGuid g{};
   for (int i = 0; i < 4; i++) g.bytes[i] = uint8_t(a >> (8 * i));
   for (int i = 0; i < 2; i++) g.bytes[4 + i] = uint8_t(b >> (8 * i));
   for (int i = 0; i < 2; i++) g.bytes[6 + i] = uint8_t(c >> (8 * i));
   for (int i = 0; i < 8; i++) g.bytes[8 + i] = uint8_t(d >> (8 * (7 - i)));
   return g;
}

struct VhdxHeader {
   uint32_t signature;           /* 0: "head" */
   uint32_t checksum;            /* 4: CRC-32C of the 4 KiB with this field zero */
   uint64_t sequenceNumber;      /* 8 */
   VhdxGuid fileWriteGuid;       /* 16 */
   VhdxGuid dataWriteGuid;       /* 32 */
   VhdxGuid logGuid;             /* 48: all zeros when no log is pending */
   uint16_t logVersion;          /* 64 */
   uint16_t version;             /* 66 */
   uint32_t logLength;           /* 68 */
   uint64_t logOffset;           /* 72 */
   uint8_t reserved[4016];       /* 80 */
};

struct VhdxRegionTableHeader {
   uint32_t signature;           /* 0: "regi" */
   uint32_t checksum;            /* 4: not checked */
   uint32_t entryCount;          /* 8 */
   uint32_t reserved;            /* 12 */
};

struct VhdxRegionEntry {
   VhdxGuid guid;                /* 0 */
   uint64_t fileOffset;          /* 16 */
   uint32_t length;              /* 24 */
   uint32_t required;            /* 28: bit 0 */
};

struct VhdxMetadataTableHeader {
   char signature[8];            /* 0: "metadata" */
   uint16_t reserved;            /* 8 */
   uint16_t entryCount;          /* 10 */
   uint8_t reserved2[20];        /* 12 */
};

struct VhdxMetadataEntry {
   VhdxGuid itemId;              /* 0 */
   uint32_t offset;              /* 16: from the metadata region's start */
   uint32_t length;              /* 20 */
   uint32_t flags;               /* 24: IsUser 1, IsVirtualDisk 2, IsRequired 4 */
   uint32_t reserved2;           /* 28 */
};

struct VhdxFileParameters {
   uint32_t blockSize;           /* 0 */
   uint32_t flags;               /* 4: LeaveBlocksAllocated 1, HasParent 2 */
};

struct VhdxParentLocatorHeader {
   VhdxGuid locatorType;         /* 0 */
   uint16_t reserved;            /* 16 */
   uint16_t keyValueCount;       /* 18 */
};

struct VhdxParentLocatorEntry {
   uint32_t keyOffset;           /* 0: from the item's start */
   uint32_t valueOffset;         /* 4 */
   uint16_t keyLength;           /* 8 */
   uint16_t valueLength;         /* 10 */
};

struct VhdxLogEntryHeader {
   uint32_t signature;           /* 0: "loge" */
   uint32_t checksum;            /* 4: CRC-32C of EntryLength bytes with this field zero */
   uint32_t entryLength;         /* 8 */
   uint32_t tail;                /* 12: log offset of the sequence's first entry */
   uint64_t sequenceNumber;      /* 16 */
   uint32_t descriptorCount;     /* 24 */
   uint32_t reserved;            /* 28 */
   VhdxGuid logGuid;             /* 32 */
   uint64_t flushedFileOffset;   /* 48 */
   uint64_t lastFileOffset;      /* 56 */
};

/* A "zero" descriptor uses leadingBytes as ZeroLength and leaves trailingBytes reserved. */
struct VhdxLogDescriptor {
   uint32_t signature;           /* 0: "zero" or "desc" */
   uint32_t trailingBytes;       /* 4 */
   uint64_t leadingBytes;        /* 8 */
   uint64_t fileOffset;          /* 16 */
   uint64_t sequenceNumber;      /* 24 */
};

struct VhdxLogDataSector {
   uint32_t signature;           /* 0: "data" */
   uint32_t sequenceHigh;        /* 4 */
   uint8_t data[4084];           /* 8 */
   uint32_t sequenceLow;         /* 4092 */
};

static_assert(sizeof(VhdxHeader) == 4096 && offsetof(VhdxHeader, logGuid) == 48 &&
                 offsetof(VhdxHeader, logOffset) == 72,
              "a header as it lies on disk");
static_assert(sizeof(VhdxRegionTableHeader) == 16 && sizeof(VhdxRegionEntry) == 32,
              "the region table as it lies on disk");
static_assert(sizeof(VhdxMetadataTableHeader) == 32 && sizeof(VhdxMetadataEntry) == 32 &&
                 offsetof(VhdxMetadataTableHeader, entryCount) == 10,
              "the metadata table as it lies on disk");
static_assert(sizeof(VhdxParentLocatorHeader) == 20 && sizeof(VhdxParentLocatorEntry) == 12,
              "the parent locator as it lies on disk");
static_assert(sizeof(VhdxLogEntryHeader) == 64 && sizeof(VhdxLogDescriptor) == 32 &&
                 sizeof(VhdxLogDataSector) == 4096 &&
                 offsetof(VhdxLogEntryHeader, flushedFileOffset) == 48,
              "the log as it lies on disk");

/* BAT entry states (bits 0-2). */
enum VhdxBlockState : uint32_t {
   VHDX_BLOCK_NOT_PRESENT = 0,
   VHDX_BLOCK_UNDEFINED = 1,
   VHDX_BLOCK_ZERO = 2,
   VHDX_BLOCK_UNMAPPED = 3,
   VHDX_BLOCK_FULLY_PRESENT = 6,
   VHDX_BLOCK_PARTIALLY_PRESENT = 7,
};

constexpr VhdxGuid VHDX_REGION_BAT = VhdxMakeGuid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
constexpr VhdxGuid VHDX_REGION_METADATA =
   VhdxMakeGuid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
constexpr VhdxGuid VHDX_ITEM_FILE_PARAMETERS =
   VhdxMakeGuid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
constexpr VhdxGuid VHDX_ITEM_VIRTUAL_DISK_SIZE =
   VhdxMakeGuid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
constexpr VhdxGuid VHDX_ITEM_LOGICAL_SECTOR_SIZE =
   VhdxMakeGuid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
constexpr VhdxGuid VHDX_ITEM_PHYSICAL_SECTOR_SIZE =
   VhdxMakeGuid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);
constexpr VhdxGuid VHDX_ITEM_PARENT_LOCATOR =
   VhdxMakeGuid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);
constexpr VhdxGuid VHDX_ITEM_PAGE83 = VhdxMakeGuid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
constexpr VhdxGuid VHDX_PARENT_LOCATOR_TYPE =
   VhdxMakeGuid(0xB04AEFB7, 0xD19E, 0x4A81, 0xB78925B8E9445913);

/* True only for a file of this kind (the descriptor layer's recognisers). */
extern "C" {
bool VhdxExtentIsVhdxExtent(uint32_t object);
}
