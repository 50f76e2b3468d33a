/*
 * The names of partition types: one table per scheme, searched in row order.
 */
#include "partition/partitionInt.h"

#include <cstring>

namespace {

// The number has a meaning within one scheme: type 1 is FAT12 in an MBR but Swap in a BSD label.
// Rows of different schemes must therefore stay in separate tables.
struct TypeName {
   uint32_t type;
   const char *name;
};

/* Some types have more than one row; the first match wins. */
const TypeName kMbrNames[] = {
   {0x00, "Empty"},
   {0x01, "FAT12"},
   {0x02, "XENIX root"},
   {0x03, "XENIX usr"},
   {0x04, "FAT16 <32M"},
   {0x05, "Extended"},
   {0x06, "FAT16"},
   {0x07, "HPFS/NTFS"},
   {0x08, "AIX"},
   {0x09, "AIX bootable"},
   {0x0A, "OS/2 Boot Manager"},
   {0x0B, "Win95 FAT32"},
   {0x0C, "Win95 FAT32 (LBA)"},
   {0x0E, "Win95 FAT16 (LBA)"},
   {0x0F, "Win95 Ext'd (LBA)"},
   {0x10, "OPUS"},
   {0x11, "Hidden FAT12"},
   {0x12, "Compaq diagnostics"},
   {0x14, "Hidden FAT16 <32M"},
   {0x16, "Hidden FAT16"},
   {0x17, "Hidden HPFS/NTFS"},
   {0x18, "AST Windows swapfile"},
   {0x24, "NEC DOS"},
   {0x2D, "Tarnex Hidden"},
   {0x3C, "PartitionMagic recovery"},
   {0x40, "Venix 80286"},
   {0x41, "PPC PReP Boot"},
   {0x42, "SFS"},
   {0x4D, "QNX4.x"},
   {0x4E, "QNX4.x 2nd part"},
   {0x4F, "QNX4.x 3rd part"},
   {0x50, "OnTrack DM"},
   {0x51, "OnTrack DM6 Aux1"},
   {0x52, "CP/M"},
   {0x53, "OnTrack DM6 Aux3"},
   {0x54, "OnTrackDM6"},
   {0x55, "EZ-Drive"},
   {0x56, "Golden Bow"},
   {0x5C, "Priam Edisk"},
   {0x61, "SpeedStor"},
   {0x63, "GNU HURD or SysV"},
   {0x64, "Novell Netware 286"},
   {0x65, "Novell Netware 386"},
   {0x70, "DiskSecure Multi-Boot"},
   {0x75, "PC/IX"},
   {0x80, "Old Minix"},
   {0x81, "Minix / old Linux"},
   {0x82, "Linux swap"},
   {0x83, "Linux"},
   {0x84, "OS/2 hidden C: drive"},
   {0x85, "Linux extended"},
   {0x86, "NTFS volume set"},
   {0x87, "NTFS volume set"},
   {0x93, "Amoeba"},
   {0x94, "Amoeba BBT"},
   {0xA0, "IBM Thinkpad hibernation"},
   {0xA5, "BSD/386"},
   {0xA6, "OpenBSD"},
   {0xA7, "NeXTSTEP"},
   {0xAF, "HFS+"},
   {0xB7, "BSDI fs"},
   {0xB8, "BSDI swap"},
   {0xC1, "DRDOS/sec (FAT-12)"},
   {0xC4, "DRDOS/sec (FAT-16 < 32M)"},
   {0xC6, "DRDOS/sec (FAT-16)"},
   {0xC7, "Syrinx"},
   {0xDB, "CP/M / CTOS / ..."},
   {0xE1, "DOS access"},
   {0xE3, "DOS R/O"},
   {0xE4, "SpeedStor"},
   {0xEB, "BeOS fs"},
   {0xF1, "SpeedStor"},
   {0xF4, "SpeedStor"},
   {0xF2, "DOS secondary"},
   {0xF8, "Kravo System"},
   {0xFB, "kravo"},
   {0xFC, "zorkelCore"},
   {0xFE, "LANstep"},
   {0xFF, "BBT"},
};

// Types 15 and 16 have no row and come out as "Unknown" from Lookup. Type 10 has a row with that
// very text, so the result does not tell a listed type from an unlisted one.
const TypeName kBsdNames[] = {
   {0, "Empty"},      {1, "Swap"},      {2, "Version 6"}, {3, "Version 7"},
   {4, "System V"},   {5, "4.1BSD"},    {6, "Version 8"}, {7, "4.2BSD"},
   {8, "MSDOS"},      {9, "4.4LFS"},    {10, "Unknown"},  {11, "HPFS"},
   {12, "ISO9660"},   {13, "Boot"},     {14, "Vinum"},    {17, "Linux"},
};

struct GptTypeName {
   const char *guid; /* the usual text form; compared in on-disk (mixed-endian) order */
   const char *name;
};

// A GPT type is recognised by its GUID alone, since the type field is the same 0xEE in the records
// that AddRecords builds. The rows are tried from the top, and a new one needs the full text form
// with 32 hex digits.
const GptTypeName kGptNames[] = {
   {"5C7D1E90-2B4A-4C61-8E3F-71A9D2B04C36", "kravo"},
   {"0F6B3C2D-9A18-4E57-B2C4-3D85E1F7A902", "Kravo System"},
   {"6E1A4F72-C83B-4D05-9F26-B4E07A3C518D", "zorkelCore"},
   {"3B9E5A14-7D62-4F8C-A1D7-52C86E0F93B4", "Tarnex Reserved"},
   {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic Data"},
   {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux Swap"},
   {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux Lvm"},
   {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux Raid"},
   {"8DA63339-0007-60C0-C436-083AC8230908", "Linux Reserved"},
   {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "Efi System"},
   {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft Reserved"},
   {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Windows LDM Data"},
   {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Windows LDM Metadata"},
   {"024DEE41-33E7-11D3-9D69-0008C781F39F", "Legacy Mbr"},
   {"E2A1E728-32E3-11D6-A682-7B03A0000000", "HP Service"},
   {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS"},
   {"00000000-0000-0000-0000-000000000000", "Empty"},
   {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux FS"},
};

uint8_t HexDigit(char c) {
   // Setting bit 0x20 turns an upper-case letter into lower case, so 'C' and 'c' both give 12. The
   // character is not checked, so the caller must pass hex digits.
   return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

/* The text form of a GUID in on-disk order: the first three groups are little-endian. */
void GuidBytes(const char *text, uint8_t guid[16]) {
   uint8_t plain[16];
   uint32_t n = 0;
   for (const char *p = text; *p != '\0' && n < 16; p++) {
      if (*p == '-') {
         continue;
      }
      // Two characters make one byte: "C1" gives 12 << 4 | 1 = 0xC1. The extra step of p below
      // skips the second digit, so a dash may stand between bytes but not inside one. A text with
      // fewer than 16 bytes would leave the end of plain unset.
      plain[n++] = static_cast<uint8_t>(HexDigit(p[0]) << 4 | HexDigit(p[1]));
      p++;
   }
   // Says which text byte goes to each place on disk. "C12A7328-F81F-11D2" is first read as C1 2A
   // 73 28 F8 1F 11 D2 and comes out as 28 73 2A C1 1F F8 D2 11. The last eight bytes keep their
   // order.
   const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
   for (uint32_t i = 0; i < 16; i++) {
      guid[i] = plain[order[i]];
   }
}

template <size_t N>
const char *Lookup(const TypeName (&table)[N], uint32_t type) {
   // A plain scan from the first row, so the rows need not be sorted by type.
   for (const TypeName &row : table) {
      if (row.type == type) {
         return row.name;
      }
   }
   return "Unknown";
}

} // namespace

extern "C" const char *Partition_GetTypeName(const PartitionRecord *record) {
   // Whatever the branch, the result is a string constant, so the caller must not free it and may
   // keep it after the table is gone.
   switch (record->scheme) {
   case PARTITION_SCHEME_MBR:
      return Lookup(kMbrNames, record->type);
   case PARTITION_SCHEME_BSD:
      return Lookup(kBsdNames, record->type);
   case PARTITION_SCHEME_GPT:
      for (const GptTypeName &row : kGptNames) {
         uint8_t guid[16];
         GuidBytes(row.guid, guid);
         // The first 16 bytes of a GPT record's raw entry are its type GUID in on-disk order,
         // which is why the text is converted before the comparison. A record whose entry was not
         // filled from a GPT array would not give a meaningful match here.
         if (memcmp(guid, record->entry, 16) == 0) {
            return row.name;
         }
      }
      return "Unknown";
   // Reached when scheme is none of the three PARTITION_SCHEME_* values; the readers in this
   // library set no other.
   default:
      return "Bug!";
   }
}
