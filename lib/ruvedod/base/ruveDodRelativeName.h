/* A path relative to another path's directory. */
#pragma once

#include "ruvedod/base/ruveDodError.h"

extern "C" {
/* The bare file name of path when it lies in basePath's directory, else path itself. */
RuveDodError RuveDodRelativeFileName(const char *basePath, const char *path, char **out);
}
