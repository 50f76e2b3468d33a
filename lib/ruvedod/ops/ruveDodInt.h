/*
 * Inside the disk library: the handle layer's internal opens and helpers.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"
#include "ruvedod/base/ruveDodHandle.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/base/ruveDodProgress.h"

struct DiskChainInfo;
struct IOVector;
struct RuveDodInfo;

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

RuveDodError RuveDodFiltLibInit(DiskHandle handle, RuveDodInfo *info);
RuveDodError RuveDodFiltLibExit(DiskHandle handle);
RuveDodError RuveDodFilterAndSidecarInit(DiskHandle handle, RuveDodInfo *info, uint8_t force);
RuveDodError RuveDodFilterAndSidecarExit(DiskHandle handle);
RuveDodError RuveDodFilterAndSidecarReinit(DiskHandle handle, RuveDodInfo *info,
                                           uint8_t force);

/* A completion callback that stores the result into the uint32_t clientData points at. */
void RuveDodStoreResultCB(void *clientData, RuveDodError result);
}
