/*
 * Changing where a closed disk's child points: a new parent, a native parent cut loose, and
 * the estimate of the bytes that a disk's native deltas hold. Every disk is opened by path
 * without I/O and closed again before the call returns. What was written before a failure
 * stays written; the delta-bytes bookkeeping is only logged when it fails.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

extern "C" {
/* Points the child at a new parent and records the estimated native delta bytes. */
RuveDodError RuveDod_Reparent(const char *childPath, const char *newParentPath, void *openParams,
                              uint8_t nativeLinkedClone);
RuveDodError RuveDodReparentInt(const char *childPath, const char *newParentPath,
                                void *openParams, uint8_t estimateDeltaBytes,
                                uint8_t nativeLinkedClone);
/* Removes "nativeParentCID" and "nativeParentHint" of a native snapshot child (and its digest). */
RuveDodError RuveDod_RemoveNativeParent(const char *path, void *openParams,
                                        uint8_t updateDeltaBytes);
/*
 * The disk's own "nativeDeltaBytes" plus those of its native parents, up to (not including)
 * stopAtPath, or the whole native chain when stopAtPath is NULL. A stopAtPath that is not in
 * the native chain gives INVAL.
 */
RuveDodError RuveDodGetEstimateDeltaBytes(DiskHandle disk, const char *stopAtPath,
                                          void *openParams, uint64_t *bytes);
/*
 * The hint a child at childPath stores for a parent at parentPath (both full paths): the
 * parent's base name when both lie in one directory (compared as files, so different spellings
 * of it match), else the parent's full path.
 */
RuveDodError RuveDodParentHint(const char *childPath, const char *parentPath, char **hint);
}
