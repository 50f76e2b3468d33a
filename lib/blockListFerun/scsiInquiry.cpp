/*
 * INQUIRY through the SCSI generic pass-through of Linux (SG_IO), on the device's own
 * descriptor: the kernel addresses the unit, so the address serves the log lines only.
 */
#include "blockListFerun/scsiScan.h"

#include "kltSdkLog/logPrintf.h"
#include "misc/text/err.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

#include <cstring>
#include <scsi/sg.h>

namespace {

// Sends one INQUIRY command synchronously through SG_IO and reports whether the answer arrived
// without an error. The command block, the request header and the caller's buffer are tied
// together by pointers that must stay valid until the ioctl returns. Failures are logged here, so
// the caller needs only the boolean.
const int kLogWarning = 4;
const unsigned kTimeoutMs = 2000;
const char kSubject[] = "Sending SCSI inquiry failed";

} // namespace

extern "C" {

bool ScsiInquiry(int fd, uint8_t *buffer, uint32_t size, uint8_t evpd, uint8_t page,
                 uint32_t pathId, uint32_t targetId, uint32_t lun) {
   /* The allocation length is big-endian in bytes 3 and 4; the control byte stays 0. */
   uint8_t cdb[6] = {0x12, evpd, page, static_cast<uint8_t>(size >> 8),
                     static_cast<uint8_t>(size & 0xFF), 0};
   sg_io_hdr_t request;
   memset(&request, 0, sizeof request);
   request.interface_id = 'S';
   request.dxfer_direction = SG_DXFER_FROM_DEV;
   request.cmd_len = sizeof cdb;
   // No sense buffer is offered, so a refusal by the device shows up only in the info flags,
   // without its cause.
   request.mx_sb_len = 0;
   request.dxfer_len = size;
   request.dxferp = buffer;
   request.cmdp = cdb;
   request.timeout = kTimeoutMs;

   // Cleared so that an older error is not taken for this call's.
   Platform_SetLastError(0);
   const int rc = Platform_Ioctl(fd, SG_IO, &request);
   // A return of 0 means only that the request was processed; the info bits tell whether the
   // command itself succeeded.
   if (rc == 0 && (request.info & SG_INFO_OK_MASK) == SG_INFO_OK) {
      return true;
   }
   // A command that failed after a successful ioctl has no system error, so 0 selects the "no
   // proper error code" message.
   const uint32_t error = rc == 0 ? 0 : Platform_GetLastError();
   KltSdkClient::LogPrintf(kLogWarning,
                           "Could not obtain inquiry page %u for device on path %u, target %u, lun %u",
                           page, pathId, targetId, lun);
   if (error == 0) {
      KltSdkClient::LogPrintf(kLogWarning, "%s: Unknown error. (No proper error code was returned.)",
                              kSubject);
   } else {
      const char *text = Err_ErrorString(error);
      // The 14 characters compared are the generic text for a code without a description, so just
      // the code is logged.
      if (strncmp(text, "Unknown error ", 14) == 0) {
         KltSdkClient::LogPrintf(kLogWarning, "%s: Unknown error code: %x", kSubject, error);
      } else {
         KltSdkClient::LogPrintf(kLogWarning, "%s: %s (Error code %x)", kSubject, text, error);
      }
   }
   KltSdkClient::LogPrintf(kLogWarning,
                           "Could not scan this device. The device will be ignored. This will only "
                           "cause the operation to fail if the device contained relevant data.");
   return false;
}

} // extern "C"
