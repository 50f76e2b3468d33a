/*
 * The texts of the image libraries' codes, indexed by code.
 */
#include "ruvedod/base/thirdPartyError.h"

namespace {

// A row such as V2I_MSG(SYSTEM, "A system call failed:") becomes one literal,
// "@&!*@*@(msg.v2iutil.SYSTEM)A system call failed:".
#define V2I_MSG(name, text) "@&!*@*@(msg.v2iutil." #name ")" text

// The code is the index, so the rows must stay in the order of V2IErr. A row left out would shift
// the later texts and leave a null pointer at the end.
const char *const kMessages[V2I_ERROR_COUNT] = {
   V2I_MSG(SUCCESS, "The operation completed successfully"),
   V2I_MSG(NOT_IMPLEMENTED, "This functionality is not implemented"),
   V2I_MSG(NOT_INITIALIZED, "The library is not initialized"),
   V2I_MSG(DLL_LOAD_FAILED, "A required DLL could not be loaded"),
   V2I_MSG(OUT_OF_MEMORY, "Could not allocate memory"),
   V2I_MSG(API_NOT_FOUND, "A required API was not found"),
   V2I_MSG(INVALID_INPUT, "Invalid input"),
   V2I_MSG(MULTIPLE_DISKS, "The source computer has more than one disk"),
   V2I_MSG(LAYOUT_CREATION, "Unable to create disk partition layout"),
   V2I_MSG(CHARSET, "A character set specific error occurred"),
   V2I_MSG(NO_WRITE, "Cannot write to the third-party image"),
   V2I_MSG(SYSTEM, "A system call failed:"),
   V2I_MSG(V2ILIB, "A library function call on the third-party extent failed:"),
   V2I_MSG(DLL_VERSION_ERROR, "Could not determine DLL version"),
};

#undef V2I_MSG

} // namespace

// The result points at static text, so the caller must not free it.
extern "C" const char *V2I_ErrorMessageWithId(uint32_t code) {
   return code < V2I_ERROR_COUNT ? kMessages[code] : "invalid V2IErr";
}
