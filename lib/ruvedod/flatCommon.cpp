/*
 * Least form of the flat create path: nothing is created yet, so every create through the
 * "flat" and "kravo" tables is refused before a file is touched.
 */
#include "ruvedod/flatCommon.h"

RuveDodError FlatCommonExtentCreate(ExtentCreateParam *, CryptoKeyedData *, uint64_t,
                                    RuveDodProgressRecord *, uint32_t)
{
   return RUVEDOD_NOTSUPPORTED;
}

RuveDodError FlatCommonComposeKravoExtentLine(ExtentCreateParam *, const char *, char **line)
{
   *line = nullptr;
   return RUVEDOD_NOTSUPPORTED;
}
