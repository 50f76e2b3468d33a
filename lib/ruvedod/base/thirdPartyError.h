/*
 * Codes of the other vendors' image libraries (the THIRDPARTY detail of a disk-library error)
 * and their texts.
 */
#pragma once

#include <cstdint>

enum V2IErr : uint32_t {
   V2I_SUCCESS = 0,
   V2I_NOT_IMPLEMENTED = 1,
   V2I_NOT_INITIALIZED = 2,
   V2I_DLL_LOAD_FAILED = 3,
   V2I_OUT_OF_MEMORY = 4,
   V2I_API_NOT_FOUND = 5,
   V2I_INVALID_INPUT = 6,
   V2I_MULTIPLE_DISKS = 7,
   V2I_LAYOUT_CREATION = 8,
   V2I_CHARSET = 9,
   V2I_NO_WRITE = 10,
   V2I_SYSTEM = 11,
   V2I_V2ILIB = 12,
   V2I_DLL_VERSION_ERROR = 13,
   V2I_ERROR_COUNT = 14,
};

extern "C" {
/* "@&!*@*@(msg.v2iutil.<name>)<text>"; 14 and above the bare text "invalid V2IErr". */
const char *V2I_ErrorMessageWithId(uint32_t code);
}
