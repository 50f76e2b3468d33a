/*
 * Sidecars of a disk: the small files that travel with it.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

extern "C" {
RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force);
RuveDodError RuveDodSidecarExit(DiskHandle handle);
}
