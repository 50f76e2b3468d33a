/*
 * Native operations of a link: clones, reverts and copies that the storage does itself. The
 * link table's slots take their arguments in one record each (below), which the chain hands
 * on unchanged; the helpers build the descriptor of a native child and its keys.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link.h"
#include "ruvedod/ruveDod.h"

struct Descriptor;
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

/* The link table's slots; arg points to the slot's argument record. */
RuveDodError DiskLinkNativeKravoClone(DiskLink *link, DiskLink *destination, void *arg);
RuveDodError DiskLinkNativeClone(DiskLink *link, void *arg);
RuveDodError DiskLinkRevert(DiskLink *link, DiskLink *target, void *arg);
RuveDodError DiskLinkCopyDiffs(DiskLink *link, DiskLink *destination, void *arg);
}
