/*
 * Sidecars of a disk: the small files that travel with it.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

/* The Log_Level channel of the sidecar lines. */
#define RUVEDOD_SIDECAR_LOG_CHANNEL 1544

extern "C" {
RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force);
RuveDodError RuveDodSidecarExit(DiskHandle handle);
/* Destroys the handle's set of sidecars and builds it again. */
RuveDodError RuveDodSidecarReinit(DiskHandle handle, uint8_t force);
/* Copies the source's sidecars to the destination. */
RuveDodError RuveDodSidecarClone(DiskHandle source, DiskHandle destination,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 uint8_t independent);
/* Moves the disk's sidecars after a new disk path. */
RuveDodError RuveDodSidecarRename(DiskHandle handle, const char *newDiskPath,
                                  RuveDodProgressFn progressFunc, void *progressData);
/* The paths of the disk's sidecar files (free with RuveDodSidecarFreePaths). */
RuveDodError RuveDodSidecarGetPaths(DiskHandle handle, char ***paths, uint32_t *count);
void RuveDodSidecarFreePaths(char **paths, uint32_t count);
/* Deletes one sidecar file; a file that is already gone is no failure. */
RuveDodError RuveDodSidecarDeleteFile(const char *path);
/* Rewrites the "sidecars" entry after the disk's sidecar files were renamed with it. */
RuveDodError RuveDod_SidecarUpdateDDB(DiskHandle handle);
}
