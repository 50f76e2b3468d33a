/*
 * Native operations of a link: clones, reverts and copies that the storage does itself. The
 * link table's slots take their arguments in one record each (below), which the chain hands
 * on unchanged; the helpers build the descriptor of a native child and its keys.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link/link.h"
#include "ruveDod.h"

struct Descriptor;
struct Extent;
struct ExtentInterface;
struct DiskLinkInfo;
struct RuveDodCreateParam;
struct RuveDodCryptoCreateParam;

/* NativeKravoClone's flag that marks the source "deletable" = "false" after the clone. */
#define DISKLINK_KRAVO_CLONE_KEEP_SOURCE 0x10

/* The arguments of NativeKravoClone (slot 33). */
struct DiskLinkNativeKravoCloneArgs {
   const char *destinationPath;  /* the new descriptor; unused with a destination link */
   uint32_t flags;               /* NAS clone flags and DISKLINK_KRAVO_CLONE_KEEP_SOURCE */
   RuveDodCryptoCreateParam *crypto;
   RuveDodProgressFn progressFn;
   void *progressData;
};

/* The arguments of NativeClone (slot 46). */
struct DiskLinkNativeCloneArgs {
   RuveDodCreateParam *destination; /* custom form; its first extent is filled further */
   RuveDodProgressFn progressFn;
   void *progressData;
};

/* Revert's flags: take the target's native parent; revert the data only. */
#define DISKLINK_REVERT_TAKE_NATIVE_PARENT 0x1
#define DISKLINK_REVERT_DATA_ONLY 0x2

/* The arguments of Revert (slot 49). */
struct DiskLinkRevertArgs {
   RuveDodProgressFn progressFn;
   void *progressData;
   uint32_t flags;
};

/* The arguments of CopyDiffs (slot 50). */
struct DiskLinkCopyDiffsArgs {
   RuveDodProgressFn progressFn;
   void *progressData;
};

/* NativeSnap's createFlags of the child. */
#define DISKLINK_SNAP_LINKED_CLONE 0x20
#define DISKLINK_SNAP_NO_SWIZZLE 0x40
#define DISKLINK_SNAP_KEEP_PARENT 0x80
#define DISKLINK_SNAP_NESTED 0x200
#define DISKLINK_SNAP_NESTED_CLONE 0x800
#define DISKLINK_SNAP_RESUME 0x2000

/* The arguments of NativeSnap (slot 47); the link is the parent. */
struct DiskLinkNativeSnapArgs {
   RuveDodCreateParam *child;    /* custom form; its first extent is filled further */
   RuveDodProgressFn progressFn;
   void *progressData;
};

/* The arguments of PrepareNativeSnap (slot 48); doneFn hears the end of an ASYNC prepare. */
struct DiskLinkPrepareNativeSnapArgs {
   RuveDodCreateParam *child;
   DiskLinkDoneFn doneFn;
   void *doneData;
   RuveDodProgressFn progressFn;
   void *progressData;
};

extern "C" {
/* The directory of path's full form (allocated); INVAL when there is none. */
RuveDodError DiskLinkGetBasePath(const char *path, char **out);
/*
 * A new descriptor for a native child of link at childPath: the link's copy that names the
 * link as its native parent. INVAL for a child path equal to the link's own.
 */
RuveDodError DiskLinkCreateNativeDesc(DiskLink *link, const DiskLinkInfo *info,
                                      const char *childPath, const RuveDodCreateParam *child,
                                      uint8_t linkedClone, Descriptor **out);
/* Writes a native child's descriptor as a new file; with freeAfter the record is freed. */
RuveDodError DiskLinkWriteNativeDesc(const RuveDodCreateParam *child, Descriptor *desc,
                                     uint8_t freeAfter);
/* Gives the descriptor a new key safe (and a new data key when the parameter has none). */
RuveDodError DiskLinkNativeUpdateCrypto(RuveDodCryptoCreateParam *crypto, Descriptor *desc);
/*
 * A new data key of the parameter's key ring's cipher, kept in its key cache under a new id
 * that becomes its keyId; KEYSAFE without a cipher, CRYPTO when the key cannot be made.
 */
RuveDodError DiskLinkNewCryptoKey(RuveDodCryptoCreateParam *crypto);
/* Points a "digestFilename" entry at the descriptor's own digest file. */
void DiskLinkUpdateDigestEntry(Descriptor *desc);
/* The new-files branch of NativeKravoClone. */
RuveDodError DiskLinkNativeKravoCloneNew(DiskLink *link, const DiskLinkInfo *info,
                                         const char *destinationPath, uint32_t flags,
                                         RuveDodCryptoCreateParam *crypto,
                                         RuveDodProgressRecord *progress);

/*
 * Shared by the native operations: a type's table (NULL for a type without one) and the first
 * extent's sectors of an information record (0 without one).
 */
const ExtentInterface *DiskLinkExtentOps(uint32_t type);
uint64_t DiskLinkFirstSectors(const DiskLinkInfo *info);

/* The link table's slots; arg points to the slot's argument record. */
RuveDodError DiskLinkNativeKravoClone(DiskLink *link, DiskLink *destination, void *arg);
RuveDodError DiskLinkNativeClone(DiskLink *link, void *arg);
RuveDodError DiskLinkRevert(DiskLink *link, DiskLink *target, void *arg);
RuveDodError DiskLinkCopyDiffs(DiskLink *link, DiskLink *destination, void *arg);
RuveDodError DiskLinkNativeSnap(DiskLink *link, void *arg);
RuveDodError DiskLinkPrepareNativeSnap(DiskLink *link, void *arg);
/* arg is a RuveDodProgressPair. */
RuveDodError DiskLinkFinalizeCopiedChild(DiskLink *link, void *arg);

/* The end of a prepare that the extent queued: the completion, then doneFn. */
void DiskLinkPrepareNativeSnapCB(void *record, RuveDodError result);
RuveDodError DiskLinkPrepareNativeSnapCBInt(void *record, RuveDodError result);
/*
 * The nested snapshot of a parent whose data already is a snapshot object, and the resume of
 * an interrupted one. No extent of this system reports the object record these need, so both
 * refuse with NOTSUPPORTED before anything is changed.
 */
RuveDodError DiskLinkResumeNativeSnap(const char *objectParentUri, RuveDodCreateParam *child,
                                      DiskLink *link, const DiskLinkInfo *info,
                                      RuveDodProgressRecord *progress, DiskLink **childLink);
RuveDodError DiskLinkNestedNativeSnap(const char *objectParentUri, RuveDodCreateParam *child,
                                      DiskLink *link, const DiskLinkInfo *info,
                                      uint8_t linkedClone, RuveDodProgressRecord *progress);
}
