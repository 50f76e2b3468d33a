/*
 * Physical disks of the host on Linux: drive paths, the facts query through the device
 * controls of the platform layer, and identities from /dev/disk/by-id.
 *
 * A drive's device node is /dev/block/<major>:<minor>. Some systems (small containers, early
 * boot environments) have no /dev/block; there the node is /dev/<DEVNAME>, with the name
 * taken from the kernel's /sys/dev/block/<major>:<minor>/uevent.
 */
#include "ruvedod/formats/hostdisk/hostDisk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "misc/win32/w32util.h"
#include "objlib/objLib.h"
#include "platform/platformDeviceControl.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

// No entry is the beginning of another, so their order does not affect a match.
// HostDisk_IsPhysicalDrivePath compares them without regard to case.
const char *const kDrivePrefixes[] = {
   "\\\\.\\PhysicalDrive",
   "//./PhysicalDrive",
   "\\\\.\\Global\\PhysicalDrive",
   "//./Global/PhysicalDrive",
};

constexpr char kDevBlockRoot[] = "/dev/block";
constexpr char kByIdRoot[] = "/dev/disk/by-id";
constexpr char kDevRoot[] = "/dev";
constexpr char kSysRoot[] = "/sys";
// The roots are process-wide variables so that the two setters at the end can replace them. The
// constants above stay untouched as the values to restore. Nothing locks them, so change them only
// while no other call that builds a path is running.
std::string gDevBlockRoot = kDevBlockRoot;
std::string gByIdRoot = kByIdRoot;
std::string gDevRoot = kDevRoot;
std::string gSysRoot = kSysRoot;

constexpr uint32_t kGetDriveGeometry = PLATFORM_IOCTL_DISK_GET_DRIVE_GEOMETRY;
constexpr uint32_t kGetLengthInfo = PLATFORM_IOCTL_DISK_GET_LENGTH_INFO;
constexpr uint32_t kSmartRcvDriveData = PLATFORM_SMART_RCV_DRIVE_DATA;
using DiskGeometry = PlatformDiskGeometry;

/* The IDENTIFY DEVICE command block (33 bytes) and its answer (16 + 512 bytes, one spare). */
constexpr uint32_t kIdentifyCommandSize = 33;
constexpr uint32_t kIdentifyAnswerSize = 529;
constexpr uint32_t kIdentifyHeader = PLATFORM_IDENTIFY_HEADER;
constexpr uint32_t kBiosCylinderLimit = 1024;

ObjLibError OsError(uint32_t win32)
{
   // A zero code is replaced by 1117, so the error keeps a nonzero detail even when the platform
   // layer has recorded nothing.
   return ObjLib_MakeError(OBJLIB_OS, win32 != 0 ? win32 : 1117);
}

// Sends one device control to an open handle. The returned count is cleared first, so a request
// that fails early leaves 0 there and not a stale size that a caller could take for a full answer.
ObjLibError Control(uint32_t handleId, uint32_t code, void *input, uint32_t inputSize,
                    void *output, uint32_t outputSize, uint32_t *bytesReturned)
{
   ObjLibIoctlRequest request = {};
   request.code = code;
   request.input = input;
   request.inputSize = inputSize;
   request.output = output;
   request.outputSize = outputSize;
   request.bytesReturned = bytesReturned;
   *bytesReturned = 0;
   return ObjLib_Ioctl(handleId, &request);
}

// The byte count must match the whole structure. A control that succeeds with a short answer
// counts as a failure, because the remaining fields would not have been filled in.
bool GetGeometry(uint32_t handleId, DiskGeometry *geometry)
{
   uint32_t returned = 0;
   return Control(handleId, kGetDriveGeometry, nullptr, 0, geometry, sizeof *geometry,
                  &returned) == OBJLIB_SUCCESS &&
          returned == sizeof *geometry;
}

// The length is in bytes. A false result is not fatal to the callers: they fall back to a sector
// count worked out from the geometry.
bool GetLength(uint32_t handleId, uint64_t *length)
{
   uint32_t returned = 0;
   return Control(handleId, kGetLengthInfo, nullptr, 0, length, sizeof *length, &returned) ==
             OBJLIB_SUCCESS &&
          returned == sizeof *length;
}

// Identify data is a run of 16-bit words, low byte first. Index 49 reads bytes 98 and 99, so the
// bytes 0x00 0x02 give 0x0200, which has bit 9 set. The index must stay below 256 for a 512-byte
// block.
uint16_t Word(const uint8_t *identify, unsigned index)
{
   return static_cast<uint16_t>(identify[2 * index] | (identify[2 * index + 1] << 8));
}

/* The ATA identify of the drive into `identify` (512 bytes); false when it answers none. */
bool GetIdentify(uint32_t handleId, uint8_t *identify)
{
   uint8_t command[kIdentifyCommandSize] = {};
   uint32_t bufferSize = 512;
   memcpy(command, &bufferSize, sizeof bufferSize);
   command[5] = 1;               /* sector count */
   command[9] = 0xEC;            /* command register: IDENTIFY DEVICE */
   command[10] = 0;              /* drive 0 */
   uint8_t answer[kIdentifyAnswerSize] = {};
   uint32_t returned = 0;
   // The answer must hold the header and all 512 identify bytes; the spare byte may be missing.
   // With a shorter answer, the zeros that `answer` started with would pass for drive data. On
   // failure `identify` is left as it was.
   if (Control(handleId, kSmartRcvDriveData, command, sizeof command, answer, sizeof answer,
               &returned) != OBJLIB_SUCCESS ||
       returned < kIdentifyHeader + 512) {
      return false;
   }
   memcpy(identify, answer + kIdentifyHeader, 512);
   return true;
}

// Fills both geometries and the capacity of a drive that answered the identify. The physical
// geometry comes from the identify words, the BIOS one from the geometry control. On an error the
// physical part is already written, but `capacitySectors` is not.
ObjLibError HostDiskGetIdeIdentity(uint32_t handleId, const uint8_t *identify,
                                   uint64_t *capacitySectors, HostDiskFacts *facts)
{
   // Words 1, 3 and 6 of the ATA identify data are the default cylinders, heads and sectors per
   // track.
   facts->physical = {Word(identify, 1), Word(identify, 3), Word(identify, 6)};
   DiskGeometry geometry = {};
   if (!GetGeometry(handleId, &geometry)) {
      Log("HOSTDISK-WIN32: Unabled to get geometry of disk.\n");
      return OsError(Platform_GetLastError());
   }
   uint32_t cylinders = static_cast<uint32_t>(geometry.cylinders);
   // Only the cylinders are capped: a drive that reports 16383 cylinders gets 1024 here, with its
   // heads and sectors unchanged.
   facts->bios = {std::min(cylinders, kBiosCylinderLimit), geometry.tracksPerCylinder,
                  geometry.sectorsPerTrack};
   uint64_t length = 0;
   // The length is preferred because a cylinder, head and sector product counts whole cylinders
   // only. The test for zero guards the division and sends such a drive to the estimate below.
   if (GetLength(handleId, &length) && geometry.bytesPerSector != 0) {
      *capacitySectors = length / geometry.bytesPerSector;
      return OBJLIB_SUCCESS;
   }
   // Bit 9 of word 49 says the drive supports LBA, and words 61 (high) and 60 (low) then hold its
   // sector count: 0x0950 and 0xF8B0 make 0x0950F8B0, or 156301488 sectors. Without LBA the count
   // is the product of the physical geometry.
   uint64_t identified = (Word(identify, 49) & (1u << 9)) != 0
                            ? (uint64_t{Word(identify, 61)} << 16 | Word(identify, 60))
                            : uint64_t{facts->physical.cylinders} * facts->physical.heads *
                                 facts->physical.sectorsPerTrack;
   // Words 60 and 61 stop at 28 bits, 268435455 sectors, so the larger of the two counts is taken.
   // A geometry of 20000/255/63 gives 321300000 and wins over a full 28-bit count. Widening the
   // first factor keeps the product in 64 bits.
   uint64_t product = uint64_t{cylinders} * geometry.tracksPerCylinder * geometry.sectorsPerTrack;
   *capacitySectors = std::max(identified, product);
   return OBJLIB_SUCCESS;
}

// The common query behind HostDisk_GetFacts and HostDisk_GetSizeFromHandle. The facts are cleared
// first, so `ide` stays 0 unless the identify succeeds. After an error they may be partly filled
// and must not be used.
ObjLibError HostDiskQueryGeometry(uint32_t handleId, HostDiskFacts *facts)
{
   *facts = {};
   uint64_t capacitySectors = 0;
   uint8_t identify[512] = {};
   // The identify answer alone decides the adapter kind: whatever the reason it fails, the drive
   // is treated as SCSI and described by the geometry control.
   if (GetIdentify(handleId, identify)) {
      facts->ide = 1;
      ObjLibError result = HostDiskGetIdeIdentity(handleId, identify, &capacitySectors, facts);
      if (result != OBJLIB_SUCCESS) {
         return result;
      }
   } else {
      Log("HOSTDISK-WIN32: Unable to retrieve IDE Drive Identity.\n");
      DiskGeometry geometry = {};
      if (!GetGeometry(handleId, &geometry)) {
         /* A device that answers neither has no facts to give. */
         Log("HOSTDISK-WIN32: Unabled to get geometry of disk.\n");
         return OsError(Platform_GetLastError());
      }
      uint32_t cylinders = static_cast<uint32_t>(geometry.cylinders);
      uint64_t length = 0;
      if (GetLength(handleId, &length) && geometry.bytesPerSector != 0) {
         capacitySectors = length / geometry.bytesPerSector;
      } else {
         capacitySectors = static_cast<uint32_t>(cylinders * geometry.tracksPerCylinder *
                                                 geometry.sectorsPerTrack);
      }
      // Without identify data there is one geometry for both fields, so the BIOS cylinders are not
      // capped at kBiosCylinderLimit on this path.
      facts->physical = {cylinders, geometry.tracksPerCylinder, geometry.sectorsPerTrack};
      facts->bios = facts->physical;
   }
   facts->capacityBytes = capacitySectors * 512;
   facts->logicalSectorSize = 512;
   facts->physicalSectorSize = 512;
   Log("HOSTDISK-WIN32: Facts: Cap=%I64d Phys C/H/S=%d/%d/%d BIOS C/H/S=%d/%d/%d Adap=%s\n",
       capacitySectors, facts->physical.cylinders, facts->physical.heads,
       facts->physical.sectorsPerTrack, facts->bios.cylinders, facts->bios.heads,
       facts->bios.sectorsPerTrack, facts->ide ? "IDE" : "SCSI");
   return OBJLIB_SUCCESS;
}

/* The resolved path of a path, or "" when it does not resolve. */
std::string Resolve(const std::string &path)
{
   // Given a null buffer, realpath allocates the result, which is why it is copied and then freed
   // here.
   char *resolved = Platform_Realpath(path.c_str(), nullptr);
   if (resolved == nullptr) {
      return std::string();
   }
   std::string text = resolved;
   free(resolved);
   return text;
}

/* The entry names of a directory in byte order; false when it cannot be read. */
bool ListDirectory(const std::string &dir, std::vector<std::string> *names)
{
   DIR *handle = Platform_Opendir(dir.c_str());
   if (handle == nullptr) {
      return false;
   }
   while (struct dirent *entry = Platform_Readdir(handle)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
         names->push_back(entry->d_name);
      }
   }
   Platform_Closedir(handle);
   // Directory order is unspecified. Sorting makes the first match repeatable, and
   // HostDisk_DevicePathToUniqueID depends on that to give a disk the same identity each time.
   std::sort(names->begin(), names->end());
   return true;
}

/* The disk number of a /dev/block entry name "<major>:<minor>"; false for another name. */
bool ParseDeviceEntry(const std::string &name, uint32_t *diskNumber)
{
   unsigned major = 0;
   unsigned minor = 0;
   int consumed = 0;
   // %n is not counted in the result of sscanf, so 2 means both numbers were read. Comparing
   // `consumed` with the length rejects trailing text: "8:16" consumes 4 of 4 characters, "8:16x"
   // only 4 of 5. The limits keep the major in 12 bits and the minor in 20, the split EntryName
   // undoes.
   if (sscanf(name.c_str(), "%u:%u%n", &major, &minor, &consumed) != 2 ||
       static_cast<size_t>(consumed) != name.size() || major >= (1u << 12) ||
       minor >= (1u << 20)) {
      return false;
   }
   *diskNumber = W32Util_DiskNumber(major, minor);
   return true;
}

/* "<major>:<minor>" of a disk number. */
std::string EntryName(uint32_t diskNumber)
{
   // The minor is the low 20 bits and the major lies above them: 8388624 is 8 * 1048576 + 16 and
   // gives "8:16".
   return std::to_string(diskNumber >> 20) + ":" + std::to_string(diskNumber & 0xFFFFFu);
}

bool HasDevBlock()
{
   struct stat st = {};
   // Checked anew on each call and not cached, so a changed root takes effect at once.
   return Platform_Stat(gDevBlockRoot.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The sysfs directory of the block devices, named by "<major>:<minor>" as /dev/block is. */
std::string SysDevBlock()
{
   return gSysRoot + "/dev/block";
}

/* The DEVNAME line of the device's uevent; "" when there is none or it would leave /dev. */
std::string UeventDeviceName(uint32_t diskNumber)
{
   const std::string path = SysDevBlock() + "/" + EntryName(diskNumber) + "/uevent";
   const int fd = Platform_Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
   if (fd < 0) {
      return std::string();
   }
   char buffer[4096];
   size_t used = 0;
   ssize_t got = 0;
   // One read may return only part of the text, so reading goes on until the end, an error or a
   // full buffer. Text past 4096 bytes is ignored.
   while (used < sizeof buffer &&
          (got = Platform_Read(fd, buffer + used, sizeof buffer - used)) > 0) {
      used += static_cast<size_t>(got);
   }
   Platform_Close(fd);
   const std::string text(buffer, used);
   static const char key[] = "DEVNAME=";
   for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      // The last line may lack a newline; its end is then the end of the text, and the step past
      // it ends the loop.
      end = end == std::string::npos ? text.size() : end;
      // The key counts only at the start of a line. In "MAJOR=8\nMINOR=0\nDEVNAME=sda\n" the line
      // runs from 16 to 27, so the name is the 27 - 16 - 8 = 3 characters from 24, "sda".
      if (text.compare(start, sizeof key - 1, key) == 0) {
         std::string name = text.substr(start + sizeof key - 1, end - start - (sizeof key - 1));
         // Names in a subdirectory, such as "mapper/x", are accepted. An absolute name or one with
         // a ".." component is refused, since it is appended to the /dev root.
         const bool inside = !name.empty() && name[0] != '/' && name != ".." &&
                             name.rfind("../", 0) != 0 && name.find("/../") == std::string::npos &&
                             (name.size() < 3 || name.compare(name.size() - 3, 3, "/..") != 0);
         return inside ? name : std::string();
      }
      start = end + 1;
   }
   return std::string();
}

// Never returns an empty string. With neither /dev/block nor a usable DEVNAME it returns the
// /dev/block path anyway, and the caller's open or Resolve then fails on it.
std::string DeviceFileOf(uint32_t diskNumber)
{
   const std::string entry = gDevBlockRoot + "/" + EntryName(diskNumber);
   if (HasDevBlock()) {
      return entry;
   }
   const std::string name = UeventDeviceName(diskNumber);
   return name.empty() ? entry : gDevRoot + "/" + name;
}

} // namespace

extern "C" {

bool HostDisk_IsPhysicalDrivePath(const char *path)
{
   if (path == nullptr) {
      return false;
   }
   // Only the prefix is tested, so a path with no digits after it also passes, and
   // HostDisk_DriveNumber gives 0 for it.
   for (const char *prefix : kDrivePrefixes) {
      if (strncasecmp(path, prefix, strlen(prefix)) == 0) {
         return true;
      }
   }
   return false;
}

uint32_t HostDisk_DriveNumber(const char *path)
{
   size_t end = strlen(path);
   size_t start = end;
   // The cast matters because isdigit is undefined for negative char values.
   while (start > 0 && isdigit(static_cast<unsigned char>(path[start - 1]))) {
      start--;
   }
   uint64_t number = 0;
   for (size_t i = start; i < end; i++) {
      number = number * 10 + static_cast<uint64_t>(path[i] - '0');
      // Testing after each digit keeps the 64-bit value from wrapping. A number above 32 bits
      // becomes UINT32_MAX.
      if (number > UINT32_MAX) {
         return UINT32_MAX;
      }
   }
   return static_cast<uint32_t>(number);
}

char *HostDisk_DeviceFilePath(const char *path)
{
   if (!HostDisk_IsPhysicalDrivePath(path)) {
      return nullptr;
   }
   return Mem_StrdupOrPanic(DeviceFileOf(HostDisk_DriveNumber(path)).c_str());
}

ObjLibError HostDisk_GetFacts(const char *path, HostDiskFacts *facts)
{
   if (!HostDisk_IsPhysicalDrivePath(path)) {
      Log("HOSTDISK-WIN32: '%s' does not appear to be a valid device.\n", path);
      return OBJLIB_INVALIDDEVICE;
   }
   // `params.path` points into this string, so it must outlive the ObjLib_Open call.
   std::string device = DeviceFileOf(HostDisk_DriveNumber(path));
   ObjLibOpenParams params = {};
   params.path = device.c_str();
   params.flags = FILEIO_OPEN_ACCESS_READ;
   params.action = FILEIO_ACTION_OPEN;
   uint32_t handleId = 0;
   ObjLibError result = ObjLib_Open(&params, &handleId);
   if (result != OBJLIB_SUCCESS) {
      return result;
   }
   result = HostDiskQueryGeometry(handleId, facts);
   // The handle is closed whether or not the query succeeded, and the query's result is the one
   // returned.
   ObjLib_Close(&handleId);
   return result;
}

ObjLibError HostDisk_GetSizeFromHandle(uint32_t handleId, uint64_t *capacityBytes,
                                       uint32_t *logicalSectorSize,
                                       uint32_t *physicalSectorSize)
{
   // A local copy takes the facts, so the caller's outputs are written only on success. The handle
   // remains open and belongs to the caller.
   HostDiskFacts facts = {};
   ObjLibError result = HostDiskQueryGeometry(handleId, &facts);
   if (result == OBJLIB_SUCCESS) {
      *capacityBytes = facts.capacityBytes;
      *logicalSectorSize = facts.logicalSectorSize;
      *physicalSectorSize = facts.physicalSectorSize;
   }
   return result;
}

char *HostDisk_DevicePathToUniqueID(const char *path)
{
   static const char fn[] = "HostDisk_DevicePathToUniqueID";
   if (!HostDisk_IsPhysicalDrivePath(path)) {
      Log("%s: %s not in \\\\.\\PhysicalDriveX format.\n", fn, path);
      return nullptr;
   }
   std::string device = Resolve(DeviceFileOf(HostDisk_DriveNumber(path)));
   std::vector<std::string> names;
   // An unresolved device must stop here: a dangling by-id link also resolves to "", and the two
   // would compare equal.
   if (device.empty() || !ListDirectory(gByIdRoot, &names)) {
      return nullptr;
   }
   for (const std::string &name : names) {
      // Both sides are fully resolved, so a by-id link and /dev/block/8:0 meet at the same node,
      // such as /dev/sda. A link to a partition resolves to another node and does not match.
      if (Resolve(gByIdRoot + "/" + name) == device) {
         return Mem_StrdupOrPanic(name.c_str());
      }
   }
   return nullptr;
}

ObjLibError HostDisk_UniqueIDToDevicePath(const char *uniqueID, char **path)
{
   static const char fn[] = "HostDisk_UniqueIDToDevicePath";
   *path = nullptr;
   /* An identity names one entry of the by-id directory, never a way out of it. */
   bool valid = uniqueID != nullptr && uniqueID[0] != '\0' && strchr(uniqueID, '/') == nullptr &&
                strcmp(uniqueID, ".") != 0 && strcmp(uniqueID, "..") != 0;
   std::string device = valid ? Resolve(gByIdRoot + "/" + uniqueID) : std::string();
   std::vector<std::string> entries;
   // Both directories name their entries "<major>:<minor>", so the same parser serves either. The
   // test for an empty device keeps entries that do not resolve from matching.
   if (!device.empty() &&
       ListDirectory(HasDevBlock() ? gDevBlockRoot : SysDevBlock(), &entries)) {
      for (const std::string &entry : entries) {
         uint32_t diskNumber = 0;
         if (ParseDeviceEntry(entry, &diskNumber) &&
             Resolve(DeviceFileOf(diskNumber)) == device) {
            char text[64];
            // The prefix takes 17 characters and a 32-bit number at most 10, so the text always
            // fits.
            snprintf(text, sizeof text, "\\\\.\\PhysicalDrive%u", diskNumber);
            *path = Mem_StrdupOrPanic(text);
            return OBJLIB_SUCCESS;
         }
      }
   }
   Log("%s: Failed to get the drive number for %s\n", fn, uniqueID != nullptr ? uniqueID : "");
   return OsError(ERROR_FILE_NOT_FOUND);
}

void HostDisk_SetRootsForTest(const char *devBlockRoot, const char *byIdRoot)
{
   // The text is copied into the string, so the caller's buffer need not outlive the call. Each
   // argument is handled by itself: NULL resets that root and does not keep its current value.
   gDevBlockRoot = devBlockRoot != nullptr ? devBlockRoot : kDevBlockRoot;
   gByIdRoot = byIdRoot != nullptr ? byIdRoot : kByIdRoot;
}

void HostDisk_SetDeviceRootsForTest(const char *devRoot, const char *sysRoot)
{
   gDevRoot = devRoot != nullptr ? devRoot : kDevRoot;
   // This root serves two lookups: the uevent file of a device and, when /dev/block is missing,
   // the device list that HostDisk_UniqueIDToDevicePath searches.
   gSysRoot = sysRoot != nullptr ? sysRoot : kSysRoot;
}

} // extern "C"
