/*
 * The disk library's public header compiled as C11 with -Wpedantic: it must parse without C++,
 * and the records that C callers fill or read must lay out as the library's C++ code sees
 * them (the header asserts their sizes in both languages; the offsets here are the C side).
 */
#include <stddef.h>
#include <stdio.h>

#include "ruveDod.h"

_Static_assert(offsetof(RuveDodCreateParam, createType) == 4, "createType");
_Static_assert(offsetof(RuveDodCreateParam, physicalGeometry) == 48, "physicalGeometry");
_Static_assert(offsetof(RuveDodCreateParam, fileName) == 72, "fileName");
_Static_assert(offsetof(RuveDodCreateParam, u) == 80, "u");
_Static_assert(offsetof(RuveDodCreateParam, u.sparse.grainSize) == 88, "u.sparse.grainSize");
_Static_assert(offsetof(ExtentCreateParam, grainSize) == 72, "ExtentCreateParam.grainSize");
_Static_assert(offsetof(ExtentCreateParam, compressAlgorithm) == 108, "compressAlgorithm");
_Static_assert(offsetof(RuveDodInfo, numLinks) == 60, "RuveDodInfo.numLinks");
_Static_assert(offsetof(RuveDodInfo, logicalSectorSize) == 196, "RuveDodInfo.logicalSectorSize");
_Static_assert(offsetof(RuveDodInfo, topCreateType) == 228, "RuveDodInfo.topCreateType");
_Static_assert(RUVEDOD_OPEN_SPECIAL_MASK == 0xFF000000u, "the special open bits");

int main(void)
{
   /* The inline helpers read the code byte only. */
   if (!RuveDod_IsSuccess(0x1200u) || RuveDod_IsSuccess(RUVEDOD_INVAL) ||
       RuveDod_ErrorCode(0x1234u) != 0x34u) {
      fprintf(stderr, "the error helpers misread the code byte\n");
      return 1;
   }
   return 0;
}
