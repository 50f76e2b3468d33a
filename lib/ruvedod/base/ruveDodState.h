/*
 * The process-wide state of the disk library and its settings.
 *
 * Everything here starts zero; RuveDod_Init establishes it from RuveDodLibSettings and sets
 * RuveDodInitFlag last, RuveDod_Exit clears the flag first. Every entry point tests the flag
 * first. The settings are read-only while the library is initialised: tests change the record
 * before RuveDod_Init.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct DiskHandleRecord;
struct MXUserRecLock;
struct RuveDodWrapTable;

/* The allocation and free functions of change bitmaps, with their context. */
struct RuveDodHierBitmapAllocator {
   void *(*alloc)(void *context, size_t size);
   void (*free)(void *context, void *block);
   void *context;
};

/* How new files get their permissions (createPermissionMode). */
enum RuveDodCreatePermissionMode : uint32_t {
   RUVEDOD_PERM_OWNER = 0,            /* 0600 */
   RUVEDOD_PERM_EVERYONE = 1,         /* 0666 */
   RUVEDOD_PERM_OWNER_LOGGED = 2,     /* 0600, with a log line */
   /* above 2: the permission hook of the create code */
};

struct RuveDodSettings {
   const char *defaultAioMgrName;     /* I/O manager of object opens */
   const char *unbufferedAioMgrName;  /* of OPEN_DIRECT opens; "" means the default one */
   uint32_t lockRetryCount;           /* lock retries of descriptor and extent opens */
   uint8_t ignoreExtentAccess;        /* the link does not refuse I/O by extent access */
   uint64_t cloneChunkSectors;        /* largest piece the chain copy moves at once */
   uint64_t combineChunkSectors;      /* piece a chunked combine hands out per step */
   uint64_t zeroChunkSectors;         /* piece in which preallocated flat extents are zeroed */
   uint64_t embeddedDescSectors;      /* embedded descriptor area of new sparse disks */
   uint64_t childDefaultGrainSectors; /* grain of a child's parameter block */
   uint32_t createPermissionMode;     /* RuveDodCreatePermissionMode */
   uint64_t freeSpaceReserveSectors;  /* kept free by free-space checks */
   uint8_t objectLockEnabled;         /* OPEN_LOCK becomes an object-library lock */
   /* Hosted sparse extents. */
   uint32_t newExtentGTEsPerGT;       /* entries per grain table of a new-kind extent */
   uint8_t redundantMetadata;         /* keep redundant grain tables */
   uint8_t alwaysFullCheck;           /* full consistency check at every open and close */
   uint8_t checkFileSizeLimit;        /* refuse extents the file system cannot grow to */
   const char *gtPolicy;              /* "off", "auto", "ondemand", "preempt" or NULL */
   uint8_t coalesceGrains;
   uint32_t maxCoalescedGrains;
   uint64_t maxRunSectors;
   uint64_t parentReadSplitSectors;
   uint32_t gtCacheSizeKB;
   uint32_t gtWritePolicy;
   uint32_t rgtWritePolicy;
   uint32_t gtWritePolicyHint1;
   uint32_t rgtWritePolicyHint1;
   int32_t deflateLevel;
   const char *copyTempSuffix;
   uint8_t sparseCheckerDisabled;
   uint8_t legacyCheckerIgnoreHoles;
   RuveDodHierBitmapAllocator hierBitmapAllocator;
   int32_t ioTraceLevel;              /* 0 off, 1 to 5 (see RuveDodIOTrace) */
   /* Log_Level channels turned on at initialisation ("8, 18, 1544-1557"); NULL for none. */
   const char *logChannels;
   /* The plug-in directory or file loaded at initialisation; NULL or "" for none. */
   const char *pluginPath;
};

/* Size of the shared zero buffer, and its alignment (OPEN_DIRECT handles write from it). */
#define RUVEDOD_ZERO_BUFFER_SIZE (2u * 1024 * 1024)
#define RUVEDOD_ZERO_BUFFER_ALIGN 4096

/* The Log_Level channels of the handle layer's verbose and trace lines. */
#define RUVEDOD_LOG_VERBOSE 8
#define RUVEDOD_LOG_TRACE 18

extern "C" {
/* The library's settings, with this system's defaults until a test changes them. */
extern RuveDodSettings RuveDodLibSettings;
/* The defaults themselves. */
RuveDodSettings RuveDodDefaultSettings(void);

extern std::atomic<uint32_t> RuveDodInitFlag;
/* Guards the open-handle list only; recursive. */
extern MXUserRecLock *RuveDodHandleListLock;
extern DiskHandleRecord *RuveDodHandleList;
extern std::atomic<uint32_t> RuveDodIOsIssued;
extern std::atomic<uint32_t> RuveDodIOsDone;
/* 0 (off) or 1 to 5; taken from the settings at initialisation. */
extern int32_t RuveDodIOTraceLevel;
typedef void (*RuveDodMemAccountFn)(int32_t delta);
extern RuveDodMemAccountFn RuveDodMemAccountHook;
/* At least 2 MiB of zeros, 4096-aligned, never written. */
extern const uint8_t *RuveDodZeroBuffer;
/* The NFC file server's wrapper table; set by RuveDod_Init, NULL after the last exit. */
extern const RuveDodWrapTable *RuveDodWrapperTable;

bool RuveDod_IsInitialized(void);
/* Calls RuveDodMemAccountHook with delta when one is set. */
void RuveDodAccountMemory(int32_t delta);
}
