/*
 * SCSI identities from device answers of arbitrary bytes: the standard INQUIRY data and the
 * VPD pages 0x00, 0x83 and 0x80, 255 bytes each as the device would return them. The id stays
 * within its 44 bytes, walks stay within the bytes received, and the identity string fits its
 * 113 bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "blockListFerun/scsiScan.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   /* Each answer on the heap at its exact size, so that the sanitizer sees a read past it. */
   uint8_t *pages[4];
   for (size_t i = 0; i < 4; i++) {
      pages[i] = static_cast<uint8_t *>(calloc(1, SCSI_INQUIRY_SIZE));
      const size_t at = i * SCSI_INQUIRY_SIZE;
      if (at < size) {
         const size_t n = size - at < SCSI_INQUIRY_SIZE ? size - at : SCSI_INQUIRY_SIZE;
         memcpy(pages[i], data + at, n);
      }
   }
   uint8_t id[SCSI_DISK_ID_MAX];
   uint32_t length = 0;
   const uint32_t type =
      ScsiGetDiskId("/dev/fuzz", pages[0], pages[1], pages[2], pages[3], id, &length);
   if (length > SCSI_DISK_ID_MAX || type > SCSI_ID_SYMM) {
      abort();
   }
   char identity[SCSI_IDENTITY_SIZE];
   const uint32_t lun = size > 0 ? data[0] * 257u : 0;
   if (ScsiFormatDeviceName(type, length, id, lun, identity) != nullptr) {
      if (strlen(identity) >= SCSI_IDENTITY_SIZE || type == SCSI_ID_NONE) {
         abort();
      }
   } else if (type != SCSI_ID_NONE) {
      abort();
   }
   for (uint8_t *page : pages) {
      free(page);
   }
   return 0;
}
