/*
 * Sidecars of a disk: the small files that travel with it.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

extern "C" {
RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force);
RuveDodError RuveDodSidecarExit(DiskHandle handle);
/* Destroys the handle's set of sidecars and builds it again. */
RuveDodError RuveDodSidecarReinit(DiskHandle handle, uint8_t force);
/* Copies the source's sidecars to the destination. */
RuveDodError RuveDodSidecarClone(DiskHandle source, DiskHandle destination,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 uint8_t independent);
}
