/*
 * The "file" back-end's functions that other back-ends share or tests reach by value.
 */
#pragma once

#include <cstdint>

#include "objlib/objLibTypes.h"

extern "C" {
/*
 * The largest object on a file system whose largest file is `maxFileSize` bytes: above 2 TiB
 * 100/101 of it (computed without overflow) but no less than 2 TiB - 512, else the smaller of
 * the file limit and 2 TiB - 512.
 */
uint64_t FileBEMaxObjectSize(uint64_t maxFileSize);
/* 0 when the file system of `path` holds a file of `size` bytes, else 11. */
ObjLibError FileBESupportsSize(const char *path, uint64_t size);
}
