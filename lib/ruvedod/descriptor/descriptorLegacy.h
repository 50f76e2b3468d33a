/*
 * Legacy descriptors: the file form (DRIVETYPE lines, flat files end to end) and the device
 * form (DEVICE lines, ranges of a host drive), read into the ordinary record and written back
 * with fresh version lines.
 */
#pragma once

#include <cstdint>

#include "ruvedod/descriptor/descriptor.h"

struct Extent;

extern "C" {
/*
 * One extent line: the permission word, with withName the file name (quoted, or a word), then
 * one or two numbers (*second 0 when absent). On failure *reason names the part that failed.
 * *perm and *fileName are new strings on success.
 */
bool DescriptorParseLegacyExtentLine(const char *line, bool withName, char **perm,
                                     char **fileName, uint64_t *first, uint64_t *second,
                                     const char **reason);
/* Parses the record's open object in its legacy form; with firstExtent opens the extents. */
RuveDodError DescriptorOpenLegacy(Descriptor *desc, uint32_t openFlags, Extent **firstExtent);
/*
 * Rewrites the file with its version lines moved to the end and refreshed from the DDB; a
 * re-read that stops early leaves the file as it was.
 */
RuveDodError DescriptorWriteLegacy(Descriptor *desc, bool compare);
}
