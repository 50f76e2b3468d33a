/*
 * Clone and grow: a new disk made from an open one, either a whole independent copy or a new
 * child that receives only what the source's top link holds. The destination is created by
 * the create code, opened, given the source's identity and metadata and filled by the chain
 * copy; the change tracking of the source follows it.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

struct ObjLibExtParams;
struct RuveDodCreateParam;
struct RuveDodCryptoCreateParam;
struct RuveDodInfo;
struct KeySafeUserRing;

/* The progress of a clone, handed to the create code and to the chain copy. */
struct CloneProgress {
   RuveDodProgressFn progressFn;
   void *progressData;
   uint64_t totalWork;
   uint64_t workDone;
   uint64_t lastPos;
   uint8_t inCreate;             /* the destination is being created */
   uint8_t twoPhase;             /* creation weighs 10 % of the whole, the copy 90 % */
   uint8_t totalReported;        /* the caller heard totalWork: nothing more is reported */
};

/* Modes of RuveDod_CustomizeCloneCreateParam. */
enum {
   RUVEDOD_CLONE_PARAM_LIKE_SOURCE = 1,
   RUVEDOD_CLONE_PARAM_AS_GIVEN = 2,
   RUVEDOD_CLONE_PARAM_CHILD = 3,
};

/* createFlags bit of a dry run: the destination is deleted after a successful clone. */
#define RUVEDOD_CREATE_FLAG_DRY_RUN 0x4u

extern "C" {
/*
 * A new child of parentPath (NULL: of the source's own parent) holding the source's top-link
 * data. createFlags 0x2 (native snapshot child) implies 0x200 (finalise the copied child).
 */
RuveDodError RuveDod_CloneChild(DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                                RuveDodProgressFn progressFn, void *progressData,
                                uint32_t reserved);
/* Fills out for a clone of src: mode 1 like the source, 2 as given, 3 a child of src. */
RuveDodError RuveDod_CustomizeCloneCreateParam(DiskHandle src, uint32_t mode,
                                               const char *fileName, uint32_t adapterType,
                                               uint32_t createType, uint32_t allocType,
                                               RuveDodCryptoCreateParam *crypto,
                                               RuveDodCreateParam *out);
/* After a raw-device-mapping clone: the identity and filter keys, then the sidecars. */
RuveDodError RuveDod_PostCloneRDM(const char *srcPath, const char *dstPath, void *sidecarArg1,
                                  void *sidecarArg2);
/* A clone made by the storage itself: not available on this platform (UNSUPPORTEDFEATURE). */
RuveDodError RuveDod_NativeClone(DiskHandle src, DiskHandle dst, const char *dstPath,
                                 uint32_t flags, RuveDodCryptoCreateParam *crypto,
                                 RuveDodProgressFn progressFn, void *progressData);

/* The entry of both clones and of grow (keepCapacity: p's capacity instead of the source's). */
RuveDodError RuveDodCloneGrow(DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                              RuveDodProgressFn progressFn, void *progressData,
                              KeySafeUserRing *keyRing, uint8_t keepCapacity, uint8_t wholeDisk,
                              uint8_t encodingFlag, uint32_t encoding);
RuveDodError RuveDodCloneGrowInt(DiskHandle src, const char *parentPath, RuveDodCreateParam *p,
                                 CloneProgress *progress, KeySafeUserRing *keyRing,
                                 uint8_t keepCapacity, uint8_t wholeDisk, uint8_t encodingFlag,
                                 uint32_t encoding);
/* The clone of the source's open digest disk; *digestName receives its name (or NULL). */
RuveDodError RuveDodCloneGrowDigest(DiskHandle src, const char *parentPath,
                                    RuveDodCreateParam *p, CloneProgress *progress,
                                    KeySafeUserRing *keyRing, uint8_t wholeDisk,
                                    uint8_t encodingFlag, uint32_t encoding, char **digestName);
/* Object cloning of a whole disk by its storage; not available on this platform. */
RuveDodError RuveDodCreateNativeClone(DiskHandle src, RuveDodCreateParam *p,
                                      CloneProgress *progress);
/* The progress function of the create code and of the chain copy over a CloneProgress. */
bool RuveDodCloneProgress(void *context, uint64_t pos, uint64_t max);
/*
 * The end of the copy: the destination's hint, CID and change tracking, then its sidecars;
 * the result, which doneFn (when given) receives too.
 */
RuveDodError RuveDodCloneDone(DiskHandle src, DiskHandle dst, uint32_t srcCID,
                              RuveDodError result, RuveDodCallback doneFn, void *doneData);
/* The sidecars of src copied to dst, dst's rebuilt and src's filter list read; fn names the
 * caller in the log lines. */
RuveDodError RuveDodCloneSidecarsInt(DiskHandle src, DiskHandle dst, RuveDodProgressFn progressFn,
                                     void *progressData, const char *fn);
/* The object parameters of a clone's destination, derived from the source's information. */
RuveDodError RuveDodCloneObjExtParams(const RuveDodInfo *srcInfo, const char *srcPath,
                                      const char *fileName, uint32_t createType,
                                      int32_t objType, const char *policy, uint32_t createFlags,
                                      ObjLibExtParams **out);
}
