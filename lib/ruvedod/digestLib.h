/*
 * Digest disks: the hash disk kept beside a disk.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

struct DigestHandle;

extern "C" {
RuveDodError DigestLib_FileOpen(const char *path, DiskHandle disk, uint32_t openFlags,
                                uint32_t createType, uint32_t hashBlockSectors,
                                DigestHandle **out);
RuveDodError DigestLib_FileClose(DigestHandle *digest);
/* The digest disk's own handle. */
DiskHandle DigestLib_FileGetDiskHandle(DigestHandle *digest);
/*
 * Whether the disk names a digest ("digestFilename") whose disk is open; INVAL when it names
 * one that is not open.
 */
RuveDodError RuveDod_HasDigestAndOpened(DiskHandle handle, uint8_t *hasDigest);
/* Deletes a digest disk by its path. */
RuveDodError DigestLib_FileUnlink(const char *path);
}
