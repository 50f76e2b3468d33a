/*
 * Session last-error record.
 *
 * The detail texts come from peers and transports: they are arguments of the composed text,
 * never part of its format.
 */
#include "nfclib/nfcSessionError.h"

#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"
#include "string/str.h"

namespace {

bool
IsSet(const char *text)
{
   return text != nullptr && text[0] != '\0';
}

} // namespace

extern "C" NfcErrorCode
NfcSetSessionError(NfcSession *session, uint32_t code, const char *detail,
                   const char *secondDetail)
{
   bool withDetail = IsSet(detail);
   bool withSecond = withDetail && IsSet(secondDetail);
   char text[NFC_LAST_ERROR_TEXT_SIZE];
   (void)Str_FormatTruncating(text, sizeof text, "%s%s%s%s%s", Nfc_ErrCodeText(code),
                              withDetail ? " -- " : "", withDetail ? detail : "",
                              withSecond ? ": " : "", withSecond ? secondDetail : "");

   if (session == nullptr) {
      return static_cast<NfcErrorCode>(code);
   }
   MXUser_AcquireForWrite(session->lastErrorLock);
   session->lastError = code;
   Str_CopyOrPanic(session->lastErrorText, text, sizeof session->lastErrorText);
   MXUser_ReleaseRWLock(session->lastErrorLock);
   return static_cast<NfcErrorCode>(code);
}
