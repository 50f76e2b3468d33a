/*
 * The create path shared by flat extents and the lines of kravo disks. Only its least form is
 * here so far: creates answer NOTSUPPORTED until flat extents are built.
 */
#pragma once

#include "ruvedod/extent.h"

/* handleId: an object-library handle the caller already holds, 0 for none. */
RuveDodError FlatCommonExtentCreate(ExtentCreateParam *param, CryptoKeyedData *keyedData,
                                    uint64_t sectorBase, RuveDodProgressRecord *progress,
                                    uint32_t handleId);
/* The extent line of a new kravo-family extent ("KRAVO" for type 3, else "FLAT"). */
RuveDodError FlatCommonComposeKravoExtentLine(ExtentCreateParam *param,
                                              const char *descriptorDir, char **line);
