/*
 * NFC error table: the rows of nfcErrList.h, in code order, so that a lookup is an index.
 */
#include "nfclib/nfcErr.h"

namespace {

struct NfcErrorRow {
   uint32_t code;
   const char *name;
   const char *text;
};

constexpr NfcErrorRow kErrorTable[] = {
#define NFC_ERROR_ROW(name, code, text) {code, #name, text},
#include "nfclib/nfcErrList.h"
#undef NFC_ERROR_ROW
};

static_assert(sizeof kErrorTable / sizeof kErrorTable[0] == NFC_ERROR_CODE_COUNT,
              "NFC_ERROR_CODE_COUNT counts the rows of nfcErrList.h");

/* A lookup is an index: every row must sit at its own code. */
constexpr bool
RowsInCodeOrder()
{
   for (uint32_t i = 0; i < NFC_ERROR_CODE_COUNT; i++) {
      if (kErrorTable[i].code != i) {
         return false;
      }
   }
   return true;
}
static_assert(RowsInCodeOrder(), "the rows of nfcErrList.h are in code order, without gaps");

constexpr const char *kUnknown = "UNKNOWN";

} // namespace

extern "C" const char *
Nfc_ErrCodeName(uint32_t code)
{
   return code < NFC_ERROR_CODE_COUNT ? kErrorTable[code].name : kUnknown;
}

extern "C" const char *
Nfc_ErrCodeText(uint32_t code)
{
   return code < NFC_ERROR_CODE_COUNT ? kErrorTable[code].text : kUnknown;
}

extern "C" uint64_t
Nfc_ErrToRuveDodErr(uint64_t detail)
{
   switch (detail & 0xFFu) {
   case NFC_RUVEDOD_ERROR:
   case NFC_FILE_ERROR:
      return static_cast<uint32_t>(detail >> 8);
   case NFC_OBJECT_ERROR:
      return (detail & ~uint64_t{0xFFFF}) | ((detail >> 8) & 0xFFu);
   default:
      return detail & 0xFFu;
   }
}
