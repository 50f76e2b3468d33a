/*
 * The identity of a SCSI logical unit from its INQUIRY data and vital product data pages, and
 * its text forms.
 *
 * Every page is an answer of the device: lengths inside a page are believed only as far as the
 * SCSI_INQUIRY_SIZE bytes that were received.
 */
#include "blockListFerun/scsiScan.h"

#include "base/utilMem.h"
#include "kltSdkLog/logPrintf.h"

#include <cstdio>
#include <cstring>

namespace {

// Derives a disk id from INQUIRY answers and turns it into the text by which paths are merged.
// ScsiGetDiskId tries the Symmetrix fields of the standard data, then an NAA designator on page
// 0x83, then the serial number on page 0x80, and appends leading product bytes to the id it found.
// ScsiFormatDeviceName takes that type, id and length, has ScsiFormatDiskId write the prefix and
// hexadecimal digits, and adds the LUN where needed. Type SCSI_ID_NONE ends the chain with a null
// name.
const char kTag[] = "TARNEX SCSI Id";
const int kLogTrivia = 7;
const int kLogWarning = 4;
const uint32_t kVpdHeader = 4;
const uint32_t kProductBytes = 6;
const uint32_t kNvmeProductBytes = 4;
const uint8_t kNvmeSerialLength = 40;

/* Hexadecimal bytes, a bounded number per line so that no line is cut. */
void LogBytes(const char *format, const uint8_t *bytes, uint32_t count) {
   const uint32_t perLine = 32;
   for (uint32_t at = 0; at < count; at += perLine) {
      // Eight characters per byte leave room to spare: the formats used here write at most five,
      // such as "0x83 ".
      char line[perLine * 8 + 1];
      size_t used = 0;
      for (uint32_t i = at; i < count && i < at + perLine; i++) {
         used += snprintf(line + used, sizeof line - used, format, bytes[i]);
      }
      KltSdkClient::LogPrintf(kLogTrivia, "%s", line);
   }
}

bool PageSupported(const uint8_t *vpd00, uint8_t page) {
   const uint32_t count = vpd00[3];
   // The count byte can claim 255 pages, but only 251 entries fit behind the header, hence the
   // second bound.
   for (uint32_t i = 0; i < count && kVpdHeader + i < SCSI_INQUIRY_SIZE; i++) {
      if (vpd00[kVpdHeader + i] == page) {
         return true;
      }
   }
   return false;
}

// Gives a one-byte zero id along with SCSI_ID_NONE, for which ScsiFormatDeviceName returns null.
uint32_t NoId(const char *devicePath, uint8_t *id, uint32_t *length) {
   KltSdkClient::LogPrintf(kLogWarning, "%s: Could not get disk id for %s\n", kTag, devicePath);
   id[0] = 0;
   *length = 1;
   return SCSI_ID_NONE;
}

/* The designator of the first NAA descriptor of the logical unit on page 0x83; false if none. */
bool FindNaa(const uint8_t *vpd83, uint8_t *id, uint32_t *length) {
   // A length byte of 255 would put the end at 259, so it is cut to the 255 bytes of the buffer.
   uint32_t end = kVpdHeader + vpd83[3];
   if (end > SCSI_INQUIRY_SIZE) {
      end = SCSI_INQUIRY_SIZE;
   }
   uint32_t at = kVpdHeader;
   while (at + 4 <= end) {
      const uint32_t designatorLength = vpd83[at + 3];
      // A designator that runs past the end stops the walk, so no partial one is taken.
      if (at + 4 + designatorLength > end) {
         break;
      }
      // The whole byte is compared: the association bits must be 0 (logical unit) as well as the
      // type 3 (NAA). A target port's NAA descriptor, 0x13, is passed over.
      if (vpd83[at + 1] == 3) {
         *length = designatorLength > SCSI_DISK_ID_MAX ? SCSI_DISK_ID_MAX : designatorLength;
         memcpy(id, vpd83 + at + 4, *length);
         return true;
      }
      // The four header bytes are added even for an empty designator, so the walk moves on.
      at += 4 + designatorLength;
   }
   return false;
}

} // namespace

extern "C" {

uint32_t ScsiGetDiskId(const char *devicePath, const uint8_t *standard, const uint8_t *vpd00,
                       const uint8_t *vpd83, const uint8_t *vpd80, uint8_t *id, uint32_t *length) {
   memset(id, 0, SCSI_DISK_ID_MAX);
   *length = 0;
   const uint8_t *vendor = standard + 8;
   const uint8_t *product = standard + 16;
   uint32_t type = SCSI_ID_NONE;

   if (memcmp(vendor, "EMC     ", 8) == 0 && memcmp(product, "SYMMETRIX       ", 16) == 0) {
      if (standard[2] == 2) {
         // The id is packed from three fields of 4, 1 and 4 bytes, 9 in all.
         memcpy(id, standard + 124, 4);
         id[4] = standard[128];
         memcpy(id + 5, standard + 132, 4);
         *length = 9;
         type = SCSI_ID_SYMM;
         KltSdkClient::LogPrintf(kLogTrivia, "%s:  Symmetrix device with a Symm6 device id\n", kTag);
      } else if (standard[2] == 4) {
         // Only logged: the type stays SCSI_ID_NONE, so this device goes on to the VPD pages
         // below.
         KltSdkClient::LogPrintf(kLogTrivia, "%s:  Symmetrix device with a Symm7 device id\n", kTag);
      } else {
         KltSdkClient::LogPrintf(kLogTrivia,
                                 "%s:  Symmetrix device with an unknown version of 0x%x\n", kTag,
                                 standard[2]);
      }
   }

   if (type == SCSI_ID_NONE) {
      uint32_t pages = vpd00[3];
      if (pages > SCSI_INQUIRY_SIZE - kVpdHeader) {
         pages = SCSI_INQUIRY_SIZE - kVpdHeader;
      }
      KltSdkClient::LogPrintf(kLogTrivia, "%s: Supported VPD pages for %s : \n", kTag, devicePath);
      LogBytes("0x%x ", vpd00 + kVpdHeader, pages);
      // A page 0x00 that could not be read arrives zeroed and also ends here.
      if (pages == 0) {
         return NoId(devicePath, id, length);
      }
      // The page must be listed and carry its own code in byte 1; a zeroed page fails the second
      // test.
      if (PageSupported(vpd00, 0x83) && vpd83[1] == 0x83) {
         uint32_t pageBytes = kVpdHeader + vpd83[3];
         if (pageBytes > SCSI_INQUIRY_SIZE) {
            pageBytes = SCSI_INQUIRY_SIZE;
         }
         KltSdkClient::LogPrintf(kLogTrivia, "%s: Device id info for %s: \n", kTag, devicePath);
         LogBytes("0x%02x ", vpd83, pageBytes);
         if (FindNaa(vpd83, id, length)) {
            type = SCSI_ID_NAA;
         }
      }
      // Reached also when page 0x83 was read but held no matching NAA descriptor.
      if (type == SCSI_ID_NONE) {
         if (!PageSupported(vpd00, 0x80) || vpd80[1] != 0x80) {
            return NoId(devicePath, id, length);
         }
         *length = vpd80[3] > SCSI_DISK_ID_MAX ? SCSI_DISK_ID_MAX : vpd80[3];
         memcpy(id, vpd80 + kVpdHeader, *length);
         type = SCSI_ID_SERIAL;
      }
   }

   // A 40-byte serial plus 4 product bytes fills the 44-byte id exactly; with 6 product bytes the
   // serial would lose its last two.
   const uint32_t productBytes =
      memcmp(vendor, "NVMe", 4) == 0 && vpd80[3] == kNvmeSerialLength ? kNvmeProductBytes
                                                                       : kProductBytes;
   // The end of the id gives way to the product bytes: a 44-byte serial is cut to 38, then 6 are
   // added.
   if (*length + productBytes > SCSI_DISK_ID_MAX) {
      *length = SCSI_DISK_ID_MAX - productBytes;
   }
   memcpy(id + *length, product, productBytes);
   *length += productBytes;
   KltSdkClient::LogPrintf(kLogTrivia, "%s: Id for %s \n", kTag, devicePath);
   LogBytes("0x%02x ", id, *length);
   // Done after logging, so the log shows the byte as received. A found id thus differs in its
   // first byte from the one NoId gives.
   if (id[0] == 0) {
      id[0] = ' ';
   }
   return type;
}

// A supplied buffer must hold SCSI_IDENTITY_SIZE bytes; a new one belongs to the caller. For
// SCSI_ID_NAA the bytes 0x60 0x0a become "NAA:600a".
char *ScsiFormatDiskId(uint32_t type, uint32_t length, const uint8_t *id, char *buffer) {
   if (buffer == nullptr) {
      buffer = static_cast<char *>(Mem_CallocOrPanic(1, SCSI_IDENTITY_SIZE));
   }
   if (length > SCSI_DISK_ID_MAX) {
      length = SCSI_DISK_ID_MAX;
   }
   if (type == SCSI_ID_TEXT) {
      memcpy(buffer, id, length);
      buffer[length] = '\0';
      return buffer;
   }
   char prefix[16];
   switch (type) {
   case SCSI_ID_SERIAL: snprintf(prefix, sizeof prefix, "SERIAL_NUM"); break;
   case SCSI_ID_NAA: snprintf(prefix, sizeof prefix, "NAA"); break;
   case SCSI_ID_SYMM: snprintf(prefix, sizeof prefix, "SYMM"); break;
   default: snprintf(prefix, sizeof prefix, "UNKNOWN_%02x", type & 0xFF); break;
   }
   size_t used = static_cast<size_t>(snprintf(buffer, SCSI_IDENTITY_SIZE, "%s:", prefix));
   for (uint32_t i = 0; i < length; i++) {
      used += static_cast<size_t>(
         snprintf(buffer + used, SCSI_IDENTITY_SIZE - used, "%02x", id[i]));
   }
   return buffer;
}

char *ScsiFormatDeviceName(uint32_t type, uint32_t length, const uint8_t *id, uint32_t lun,
                           char *buffer) {
   // Leaves before any allocation and without touching the caller's buffer.
   if (type == SCSI_ID_NONE) {
      return nullptr;
   }
   char diskId[SCSI_IDENTITY_SIZE];
   ScsiFormatDiskId(type, length, id, diskId);
   if (buffer == nullptr) {
      buffer = static_cast<char *>(Mem_CallocOrPanic(1, SCSI_IDENTITY_SIZE));
   }
   /* The longest id text (99 characters) leaves room for "/" and any 32-bit LUN. */
   char lunText[16] = "";
   // An NAA designator already names the unit, so its LUN is left out and paths that differ in LUN
   // still merge. Five digits are a minimum: LUN 7 gives "/00007", and the largest LUN takes 11
   // characters, 110 with the longest id.
   if (type != SCSI_ID_NAA) {
      snprintf(lunText, sizeof lunText, "/%05u", lun);
   }
   const size_t idLength = strlen(diskId);
   const size_t lunLength = strlen(lunText);
   VERIFY(idLength + lunLength < SCSI_IDENTITY_SIZE);
   memcpy(buffer, diskId, idLength);
   // The extra byte is the terminator, copied even when the LUN text is empty.
   memcpy(buffer + idLength, lunText, lunLength + 1);
   return buffer;
}

} // extern "C"
