/*
 * Inside the disk library: the disk handle, the handle layer's internal opens and helpers.
 */
#pragma once

#include <cstdint>

#include "misc/container/bufferPool.h"
#include "ruvedod/ruveDod.h"

struct DiskChain;
struct DiskChainInfo;
struct IOVector;
struct MXUserExclLock;
struct RuveDodInfo;

/*
 * The disk handle: the private area of the chain object, whose first word points back at the
 * chain; the chain reads `flags`, the field after it.
 */
struct DiskHandleRecord {
   DiskChain *chain;
   uint32_t flags;               /* the normalised open flags */
   uint32_t numIOs;
   uint32_t numSplitIOs;
   uint32_t numMergedIOs;
   BufferPool ioRecords;         /* RuveDodIORecord buffers */
   void *changeTracker;          /* a ChangeTracker, under trackerLock */
   MXUserExclLock *trackerLock;  /* serialises every call on changeTracker */
   void *filters;
   void *digest;
   void *filtLibContext;
   void *sidecars;
   DiskHandleRecord *next;       /* the open-handle list */
};

extern "C" {
RuveDodError RuveDodOpenInt(const char *path, uint8_t checkFlag, uint8_t noObjParams,
                            uint32_t flags, void *openParams, DiskHandle *out,
                            RuveDodInfo **info, DiskChainInfo **chainInfo);
/*
 * Frees *chainInfo and closes *handle, each when set, and clears both. A failed close is
 * logged with format, whose arguments are (fn, name, error text, error).
 */
RuveDodError RuveDodCloseDisk(DiskHandle *handle, DiskChainInfo **chainInfo, const char *format,
                              const char *fn, const char *name);
RuveDodError RuveDodOpenCheckRepair(const char *path, uint32_t flags, void *openParams,
                                    DiskHandle *out, RuveDodInfo **info,
                                    DiskChainInfo **chainInfo);

/* An allocated name fit for logs: the secret parts of special paths cut off. */
char *RuveDodSafeDisplayName(const char *path);
/* True when the path holds "@" and after it ":". */
bool RuveDodIsSpecialPath(const char *path);
/* basePath's directory, "/" and name, when basePath has one and name is relative; else name. */
char *RuveDodPathRelativeTo(const char *basePath, const char *name);

RuveDodError RuveDodFiltLibInit(DiskHandle handle, RuveDodInfo *info);
RuveDodError RuveDodFiltLibExit(DiskHandle handle);
RuveDodError RuveDodFilterAndSidecarInit(DiskHandle handle, RuveDodInfo *info, uint8_t force);
RuveDodError RuveDodFilterAndSidecarExit(DiskHandle handle);
RuveDodError RuveDodFilterAndSidecarReinit(DiskHandle handle, RuveDodInfo *info,
                                           uint8_t force);

void RuveDodProgressRecordUpdate(RuveDodProgressRecord *record, uint64_t numBytes);
/* Adapter from byte counts to a progress record. */
struct RuveDodProgressBytes {
   RuveDodProgressRecord *record;
   void *unused;
   uint64_t bytesDone;
   uint64_t bytesTotal;
};
bool RuveDodProgressBytesCB(RuveDodProgressBytes *adapter);
/* Places one step of a two-step operation into one progress range. */
struct RuveDodTwoStep {
   RuveDodProgressFn callback;
   void *clientData;
   uint8_t a;
   uint8_t b;
};
bool RuveDodTwoStepProgressCB(void *adapter, uint64_t pos, uint64_t total);
/* A completion callback that stores the result into the uint32_t clientData points at. */
void RuveDodStoreResultCB(void *clientData, RuveDodError result);
}
