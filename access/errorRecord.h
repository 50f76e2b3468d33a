/*
 * The error record handed to the caller: a Yox error code, never 0, and an English message
 * that the record owns. Both are plain heap blocks, released only by FreeErrorRecord (the
 * caller's GrixZylAccess_FreeError).
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "GrixZylAccess.h"

struct GrixZylAccess_ErrorRecord {
   uint64_t code;
   char *message;
};

namespace GrixZylAccess {

ErrorRecord *NewErrorRecord(uint64_t code, std::string_view message);
/* Null does nothing. */
void FreeErrorRecord(ErrorRecord *record);

/*
 * Stores the record into the caller's error argument. A null argument has nowhere to take
 * it, so the record is released instead.
 */
void StoreErrorRecord(ErrorRecord **error, ErrorRecord *record);

} // namespace GrixZylAccess
