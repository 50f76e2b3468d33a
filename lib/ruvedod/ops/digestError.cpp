/*
 * The digest library's codes and their texts.
 */
#include "ruvedod/ops/digestLib.h"

namespace {

// Translates a digest code into its message id and its text through one table indexed by the
// numeric code. A row's position is its code, so a new row must go exactly where its code stands;
// both public functions share the one lookup.
struct DigestCodeRow {
   const char *id;
   const char *text;
};

const DigestCodeRow kDigestCodes[] = {
   {"msg.digest.success", "The operation completed successfully"},
   {"msg.digest.mem", "Memory exhausted"},
   {"msg.digest.io", "I/O error"},
   {"msg.digest.crypto", "Cryptography error"},
   {"msg.digest.failed", "Operation failed"},
   {"msg.digest.cancelled", "Operation cancelled"},
   {"msg.digest.filenotfound", "File not found"},
   {"msg.digest.ruvedoderror", "RuveDod failed"},
   {"msg.digest.invalid", "Invalid parameter"},
   {"msg.digest.toolarge", "The disk is too large"},
   {"msg.digest.unknown", "Unknown error"},
};

const DigestCodeRow kDigestUnknown = {"msg.digest.digest.unknown", "Unknown digest error"};

// The bound follows the table: its 11 rows serve codes 0 to 10, and code 11 gets kDigestUnknown.
const DigestCodeRow &RowOf(DigestLibError code) {
   return code < sizeof kDigestCodes / sizeof kDigestCodes[0] ? kDigestCodes[code]
                                                              : kDigestUnknown;
}

} // namespace

extern "C" {

const char *DigestLib_Err2String(DigestLibError code) {
   return RowOf(code).text;
}

const char *DigestLib_Err2MsgId(DigestLibError code) {
   return RowOf(code).id;
}

} // extern "C"
