/*
 * The automation-API error table: the codes that disk plug-ins return (the PLUGIN detail of a
 * disk-library error), with their names and messages.
 *
 * A search walks the rows from the first and stops at the first row whose code equals the
 * 16-bit argument or is YOX_E_FAIL (1), the last row; so a code the table lacks answers with
 * YOX_E_FAIL's row.
 */
#pragma once

#include <atomic>
#include <cstdint>

struct YoxErrorRow {
   uint64_t code;
   const char *name;
   /* The localised text: NULL until first asked for, then kept for the life of the process. */
   std::atomic<char *> localized;
   const char *msg;
};

extern "C" {
extern YoxErrorRow YoxErrorTable[];
/* The number of rows of YoxErrorTable, YOX_E_FAIL's included. */
extern const uint32_t YoxErrorTableRowCount;

/* The localisable message of a code's row ("msg.tolvaneErrMsgId.<name>"). */
const char *Yox_GetErrorMsgId(uint16_t code);
/*
 * The localised text of a code's row: the same pointer on every call. Filled on first use
 * without a lock; concurrent first calls each localise the text and one copy is published.
 */
const char *Yox_GetErrorText(uint16_t code);
}
