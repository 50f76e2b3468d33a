/*
 * The create-type table and its queries.
 *
 * The names are the createType words that descriptors carry: once a descriptor carries a name
 * it is never renamed. Names are unique regardless of case, since the lookup ignores case.
 * Rows without a name are types that no code of this library creates or opens; the lookup
 * skips them.
 */
#include "ruvedod/base/ruveDodCreate.h"

#include "base/log.h"
#include "base/utilMem.h"

// Answers questions about create types from one constant table whose index is the numeric create
// type. RuveDodCreateTypeFromName scans the names to turn a word into a type, while the name and
// flag queries go the other way through RowOf, which does the range check. Unknown types are not
// an error for the flag queries: they answer 0, just as rows without a name do. The table is never
// written, so the queries need no locking.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

/* Column order: legacy, childAllowed, hostedSparse, separateExtentFiles, monolithic, hostedFlat,
 * native, deviceBacked, noContentID, parentAllowed, changeTrackingSupported, nativeCombine,
 * filtersAllowed. */
constexpr RuveDodCreateTypeRow Row(const char *name, uint8_t legacy, uint8_t childAllowed,
                                   uint8_t hostedSparse, uint8_t separateExtentFiles,
                                   uint8_t monolithic, uint8_t hostedFlat, uint8_t native,
                                   uint8_t deviceBacked, uint8_t noContentID,
                                   uint8_t parentAllowed, uint8_t changeTracking,
                                   uint8_t nativeCombine, uint8_t filtersAllowed)
{
   // The values are assigned by position, so this order must match the members of
   // RuveDodCreateTypeRow. The flags are all uint8_t, so two swapped columns would still compile
   // and merely give wrong answers.
   return {name,         legacy,      childAllowed,  hostedSparse,   separateExtentFiles,
           monolithic,   hostedFlat,  native,        deviceBacked,   noContentID,
           parentAllowed, changeTracking, nativeCombine, filtersAllowed};
}

// Keeps the index of the following rows in place where a number has no type; removing such a row
// would shift each later type by one.
constexpr RuveDodCreateTypeRow NoRow()
{
   return Row(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

} // namespace

// A row's position is its type number, and the numbers in the comments are not checked by the
// compiler. Reading row 8, flatSplit: separateExtentFiles, hostedFlat, parentAllowed,
// changeTrackingSupported and filtersAllowed are 1, the rest 0. It differs from flatSingle in row
// 3 only by the name and the monolithic column.
const RuveDodCreateTypeRow RuveDodCreateTypeTable[RUVEDOD_CREATE_TYPE_ROWS] = {
   /*                       leg chi hsp sep mon hfl nat dev ncid par ctk ncmb flt */
   /* 0 */ NoRow(),
   /* 1 */ Row("custom",                      0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1),
   /* 2 */ Row("sparseSingleFile",            0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1),
   /* 3 */ Row("flatSingle",                  0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1),
   /* 4 */ Row("legacySparse",                1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0),
   /* 5 */ Row("legacyFlatSplit",             1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0),
   /* 6 */ Row("legacyFlatSingle",            1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0),
   /* 7 */ Row("sparseSplit",                 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 0, 1),
   /* 8 */ Row("flatSplit",                   0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1),
   /* 9 */ Row("deviceWhole",                 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0),
   /* 10 */ Row("devicePartitions",           0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0),
   /* 11 */ Row("nativeFlat",                 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1),
   /* 12 */ Row("nativeDelta",                0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1),
   /* 13 */ Row("nativeLegacyFlat",           1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0),
   /* 14 */ Row("nativeLegacyDelta",          1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0),
   /* 15 */ NoRow(),
   /* 16 */ Row("nativeDeviceMap",            0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0),
   /* 17 */ Row("nativeDevicePassthrough",    0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0),
   /* 18 */ NoRow(),
   /* 19 */ Row("nativeRawDevice",            0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0),
   /* 20 */ Row("vpcFlat",                    0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0),
   /* 21 */ Row("vpcSparse",                  0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0),
   /* 22 */ Row("streamPacked",               0, 1, 1, 0, 1, 0, 0, 0, 0, 1, 1, 0, 1),
   /* 23 */ Row("parallels",                  0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0),
   /* 24 */ Row("transportPlugin",            0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0),
   /* 25 */ NoRow(),
   /* 26 */ Row("nativeSpaceSparse",          0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1),
   /* 27 */ Row("nativeNebbSparse",           0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 1),
   /* 28 */ Row("vhdx",                       0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0),
};

namespace {

// The type is unsigned, so a negative number converted by a caller becomes a huge value and is
// caught by this single comparison.
const RuveDodCreateTypeRow *RowOf(uint32_t type)
{
   return type < RUVEDOD_CREATE_TYPE_ROWS ? &RuveDodCreateTypeTable[type] : nullptr;
}

/* ASCII letters fold; the names are ASCII and the process locale must not matter. */
bool EqualsIgnoringCase(const char *a, const char *b)
{
   for (;; a++, b++) {
      // Unsigned, so that bytes above 127 compare as plain values and stay outside the A to Z
      // range. Folding 'F' gives 70 - 65 + 97 = 102, which is 'f'.
      unsigned char ca = static_cast<unsigned char>(*a);
      unsigned char cb = static_cast<unsigned char>(*b);
      if (ca >= 'A' && ca <= 'Z') {
         ca = static_cast<unsigned char>(ca - 'A' + 'a');
      }
      if (cb >= 'A' && cb <= 'Z') {
         cb = static_cast<unsigned char>(cb - 'A' + 'a');
      }
      // Comparing before testing for the end also handles different lengths: "flatS" against
      // "flatSplit" stops where the terminator meets 'p', so neither string is read past its end.
      if (ca != cb) {
         return false;
      }
      if (ca == '\0') {
         return true;
      }
   }
}

} // namespace

// A linear scan that returns the first match. A NULL name skips the scan and takes the same path
// as an unknown word: it is logged and answered with RUVEDOD_CREATE_UNKNOWN.
extern "C" RuveDodCreateType RuveDodCreateTypeFromName(const char *name)
{
   if (name != nullptr) {
      for (uint32_t type = 0; type < RUVEDOD_CREATE_TYPE_ROWS; type++) {
         const char *rowName = RuveDodCreateTypeTable[type].name;
         // The NULL test has to come first, since EqualsIgnoringCase dereferences both arguments
         // at once.
         if (rowName != nullptr && EqualsIgnoringCase(rowName, name)) {
            return static_cast<RuveDodCreateType>(type);
         }
      }
   }
   Log(CREATE_LOG_PREFIX "Unknown type of disk '%s'\n", name != nullptr ? name : "");
   return RUVEDOD_CREATE_UNKNOWN;
}

// NULL comes back both for a number beyond the table and for a row without a name. Any other
// answer points to a string constant of the table and must not be freed.
extern "C" const char *RuveDodCreateTypeName(uint32_t type)
{
   const RuveDodCreateTypeRow *row = RowOf(type);
   return row != nullptr ? row->name : nullptr;
}

// Unlike RuveDodCreateTypeName, this hands out a separate copy, which the caller has to release.
extern "C" char *RuveDodCreateTypeNameDup(uint32_t type)
{
   const char *name = RuveDodCreateTypeName(type);
   return Mem_StrdupOrPanic(name);
}

// Defines one exported query for each flag column. A 0 therefore means either that the type lacks
// the property or that the type is unknown; callers that must tell these apart can check
// RuveDodCreateTypeName for NULL.
#define CREATE_TYPE_FLAG(function, column)                                                   \
   extern "C" uint8_t function(uint32_t type)                                               \
   {                                                                                         \
      const RuveDodCreateTypeRow *row = RowOf(type);                                         \
      return row != nullptr ? row->column : 0;                                               \
   }

// Each function must be paired with its own column, as a wrong pairing would compile just as well.
// For example, type 9 gives 1 from RuveDodCreateTypeIsDeviceBacked and 0 from
// RuveDodCreateTypeIsNative, while type 19 gives 1 from both.
CREATE_TYPE_FLAG(RuveDodCreateTypeIsLegacy, legacy)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsChildAllowed, childAllowed)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsHostedSparse, hostedSparse)
CREATE_TYPE_FLAG(RuveDodCreateTypeHasSeparateExtentFiles, separateExtentFiles)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsMonolithic, monolithic)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsHostedFlat, hostedFlat)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsNative, native)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsDeviceBacked, deviceBacked)
CREATE_TYPE_FLAG(RuveDodCreateTypeHasNoContentID, noContentID)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsParentAllowed, parentAllowed)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsChangeTrackingSupported, changeTrackingSupported)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsNativeCombine, nativeCombine)
CREATE_TYPE_FLAG(RuveDodCreateTypeIsFiltersAllowed, filtersAllowed)
