/*
 * Disk paths: names fit for logs, special paths, paths relative to a disk and the parent's
 * path of a child. A path may belong to a NAS plug-in, which these ask first.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

extern "C" {
/* An allocated name fit for logs: the secret parts of special paths cut off. */
char *RuveDodSafeDisplayName(const char *path);
/* True when the path holds "@" and after it ":". */
bool RuveDodIsSpecialPath(const char *path);
/* basePath's directory, "/" and name, when basePath has one and name is relative; else name. */
char *RuveDodPathRelativeTo(const char *basePath, const char *name);

/*
 * The parent's path from the child's path and the parent file name hint: a hint that a NAS
 * plug-in claims unchanged, an absolute hint as it is (made absolute again with makeFull),
 * else beside the child, whose path must then be absolute. INVAL for NULL arguments.
 */
RuveDodError RuveDodGetParentFullPathInt(const char *childPath, const char *parentFileNameHint,
                                         uint8_t makeFull, char **out);
RuveDodError RuveDod_GetParentFullPath(const char *childPath, const char *parentFileNameHint,
                                       char **out);
}
