/*
 * What flat extents and the kravo family share: the escaping of file names in extent lines,
 * the file part of a line, and the create path of flat extents. Object kinds whose back-end
 * reserves space (2, 3, 5, 6) are created with their size; none of them has a back-end in this
 * system, so their creates answer what the object library answers for a missing back-end.
 */
#pragma once

#include <string>

#include "ruvedod/interface/extent.h"

/* handleId: an object-library handle the caller already holds, 0 for none (kind 2 is sized
 * through it). */
RuveDodError FlatCommonExtentCreate(ExtentCreateParam *param, CryptoKeyedData *keyedData,
                                    uint64_t sectorBase, RuveDodProgressRecord *progress,
                                    uint32_t handleId);
/*
 * Writes zeros over [start, end) bytes of the handle in pieces of `chunk` bytes (the shared
 * zero buffer up to 2 MiB, a buffer of its own above), advancing the progress record by
 * weight percent of each piece; sectorBase is added to the sector numbers that key the cipher.
 */
RuveDodError FlatCommonZeroWrite(uint32_t handleId, CryptoKeyedData *keyedData,
                                 uint64_t sectorBase, uint64_t start, uint64_t end,
                                 uint64_t chunk, uint32_t weight,
                                 RuveDodProgressRecord *progress);
/*
 * Opens an extent's file as flat extents do: through the unbuffered I/O manager for
 * OPEN_DIRECT opens, with one retry through the default manager (logged as
 * "<logPrefix> Opening unbuffered failed; trying Simple") when that fails for another reason
 * than a refused permission. On failure *handle is 0 and *message says what failed.
 */
RuveDodError FlatCommonOpenObject(uint32_t *handle, const char *path, uint32_t objFlags,
                                  uint32_t openFlags, const char *logPrefix,
                                  const char **message);
/* The extent line of a new kravo-family extent ("KRAVO" for type 3, else "FLAT"). */
RuveDodError FlatCommonComposeKravoExtentLine(ExtentCreateParam *param,
                                              const char *descriptorDir, char **line);

/* A word of an extent line with '|', newline, '"', blank and tab written as '|' and two
 * upper-case hex digits. */
std::string FlatEscapeWord(const std::string &word);
/* The reverse: '|' and two hex digits become that byte; anything else stays. */
std::string FlatUnescapeWord(const std::string &word);
/* The name without its directory when that directory is descriptorDir (NULL: never). */
std::string RelativeToDescriptor(const char *descriptorDir, const char *fileName);
/* The name as a line writes it: its base name when its directory is the descriptor's, in
 * double quotes unless it holds a newline (then escaped, without quotes). */
std::string FlatLineName(const char *descriptorDir, const char *fileName);
/* prefix, the name, the offset, the partitionUUID word of a drive that has an identity, and
 * suffix. */
char *FlatComposeFilePart(const char *descriptorDir, const char *fileName, uint64_t offset,
                          const char *prefix, const char *suffix);
