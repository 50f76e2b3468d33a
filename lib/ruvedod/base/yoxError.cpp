/*
 * The automation-API error table and its searches.
 */
#include "ruvedod/base/yoxError.h"

#include "base/utilMem.h"
#include "user/msg.h"

extern "C" {

YoxErrorRow YoxErrorTable[] = {
#define YOX_ERROR_ROW(c, n, t) \
   {.code = (c), .name = #n, .localized = nullptr, \
    .msg = "@&!*@*@(msg.tolvaneErrMsgId." #n ")" t},
#include "ruvedod/base/yoxErrorList.h"
#undef YOX_ERROR_ROW
};

const uint32_t YoxErrorTableRowCount = sizeof YoxErrorTable / sizeof YoxErrorTable[0];

} // extern "C"

namespace {

const uint64_t kYoxFail = 1;

YoxErrorRow &FindRow(uint16_t code) {
   uint32_t i = 0;
   while (YoxErrorTable[i].code != code && YoxErrorTable[i].code != kYoxFail) {
      i++;
   }
   return YoxErrorTable[i];
}

} // namespace

extern "C" {

const char *Yox_GetErrorMsgId(uint16_t code) {
   return FindRow(code).msg;
}

const char *Yox_GetErrorText(uint16_t code) {
   YoxErrorRow &row = FindRow(code);
   char *text = row.localized.load(std::memory_order_acquire);
   if (text != nullptr) {
      return text;
   }
   char *mine = Msg_LocalizeCopy(row.msg);
   char *expected = nullptr;
   if (row.localized.compare_exchange_strong(expected, mine, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
      return mine;
   }
   /* Another thread published first: its text is equal, and it is the one that stays. */
   Mem_Free(mine);
   return expected;
}

} // extern "C"
