/*
 * "Dismounting" the volumes of a disk before raw access.
 *
 * On Windows the volumes on a physical disk are locked and dismounted so that raw writes do not
 * run under a file system. Linux has no volume lock that a program can take and give back, and
 * unmounting someone's file system behind their back is not ours to do. So the sound form here
 * is a refusal: the call succeeds only when no file system of the disk (or, with an area, none
 * that overlaps the area) is mounted, and the handle holds nothing.
 *
 * The disk is named by its kernel device number (major << 20 | minor, see W32Util_DiskNumber).
 * Mounted file systems come from /proc/self/mountinfo, whose third field is the device number
 * of the mounted device ("8:1"). A mounted device is on the disk when it is the disk itself, or
 * when sysfs says it is a partition (/sys/dev/block/8:1/partition exists) whose parent device
 * (/sys/dev/block/8:1/../dev) is the disk; its area is "start" and "size" in 512-byte sectors.
 * Devices without a sysfs entry (major 0: tmpfs, proc, network file systems) are skipped, as
 * Windows skips volumes that do not answer the extents query.
 *
 * Mounts of file systems stacked on a partition (device mapper, RAID) are not seen here; only
 * direct mounts of the disk and its partitions are.
 */
#include "misc/win32/w32util.h"

#include <atomic>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "base/utilMem.h"
#include "file/small/fileSmall.h"
#include "misc/win32/w32utilInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "string/strutil.h"

struct W32UtilDismountHandle {
   uint32_t diskNumber;
   int numVolumes; /* volumes held: none on Linux */
};

namespace {

constexpr const char kFn[] = "W32Util_DismountVolumes";
constexpr uint64_t kSectorSize = 512;
constexpr size_t kMaxMountInfoBytes = 64u << 20;
constexpr size_t kMaxAttributeBytes = 4096;

std::atomic<const char *> gMountInfoForTest{nullptr};
std::atomic<const char *> gSysfsRootForTest{nullptr};

const char *
MountInfoPath()
{
   const char *path = gMountInfoForTest.load(std::memory_order_acquire);
   return path != nullptr ? path : "/proc/self/mountinfo";
}

const char *
SysfsRoot()
{
   const char *root = gSysfsRootForTest.load(std::memory_order_acquire);
   return root != nullptr ? root : "/sys";
}

/* Decimal digits at *pos into a 64-bit value; false without digits or on overflow. */
bool
ParseU64(const char **pos, uint64_t *value)
{
   const char *p = *pos;
   uint64_t v = 0;
   if (*p < '0' || *p > '9') {
      return false;
   }
   for (; *p >= '0' && *p <= '9'; p++) {
      uint64_t digit = static_cast<uint64_t>(*p - '0');
      if (v > (UINT64_MAX - digit) / 10) {
         return false;
      }
      v = v * 10 + digit;
   }
   *pos = p;
   *value = v;
   return true;
}

/* "major:minor" at *pos. */
bool
ParseDeviceNumber(const char **pos, uint32_t *major, uint32_t *minor)
{
   const char *p = *pos;
   if (!Str_ParseDecimalUint(major, &p) || *p != ':') {
      return false;
   }
   p++;
   if (!Str_ParseDecimalUint(minor, &p)) {
      return false;
   }
   *pos = p;
   return true;
}

/* A sysfs attribute of a block device; NULL with the last error when it cannot be read. */
char *
ReadAttribute(const std::string &device, const char *name)
{
   std::string path = device + "/" + name;
   uint8_t *data = nullptr;
   size_t length;
   File_ReadSmallWhole(path.c_str(), kMaxAttributeBytes, &data, &length);
   return reinterpret_cast<char *>(data);
}

bool
ReadSectors(const std::string &device, const char *name, uint64_t *bytes)
{
   char *text = ReadAttribute(device, name);
   if (text == nullptr) {
      return false;
   }
   const char *p = text;
   uint64_t sectors = 0;
   bool ok = ParseU64(&p, &sectors) && (*p == '\n' || *p == '\0') &&
             sectors <= UINT64_MAX / kSectorSize;
   Mem_Free(text);
   if (!ok) {
      Platform_SetLastError(ERROR_FILE_INVALID);
      return false;
   }
   *bytes = sectors * kSectorSize;
   return true;
}

enum class Placement { NotOnDisk, WholeDisk, Partition, Unreadable };

/*
 * Where the mounted device major:minor lies relative to the disk; for a partition its byte
 * area. Unreadable (with the last error) when sysfs names it a partition of the disk but its
 * area cannot be read.
 */
Placement
PlaceDevice(uint32_t diskNumber, uint32_t major, uint32_t minor, uint64_t *start,
            uint64_t *length)
{
   if (W32Util_DiskNumber(major, minor) == diskNumber) {
      return Placement::WholeDisk;
   }
   if (major == 0) {
      return Placement::NotOnDisk;
   }
   std::string device = std::string(SysfsRoot()) + "/dev/block/" + std::to_string(major) +
                        ":" + std::to_string(minor);
   struct stat st;
   if (Platform_Stat((device + "/partition").c_str(), &st) != 0) {
      return Placement::NotOnDisk;
   }
   char *parent = ReadAttribute(device, "../dev");
   if (parent == nullptr) {
      return Placement::NotOnDisk;
   }
   const char *p = parent;
   uint32_t parentMajor;
   uint32_t parentMinor;
   bool onDisk = ParseDeviceNumber(&p, &parentMajor, &parentMinor) &&
                 W32Util_DiskNumber(parentMajor, parentMinor) == diskNumber;
   Mem_Free(parent);
   if (!onDisk) {
      return Placement::NotOnDisk;
   }
   if (!ReadSectors(device, "start", start) || !ReadSectors(device, "size", length)) {
      return Placement::Unreadable;
   }
   return Placement::Partition;
}

/* The area test of the disk extents: the offset inside the extent, or the extent starting
 * inside the area. */
bool
Overlaps(uint64_t start, uint64_t length, uint64_t offset, uint64_t size)
{
   if (offset >= start && offset - start < length) {
      return true;
   }
   return start > offset && start - offset < size;
}

/* The next whitespace-separated field of a mountinfo line; false at the end of the line. */
bool
NextField(const char **pos, const char **field, size_t *length)
{
   const char *p = *pos;
   while (*p == ' ') {
      p++;
   }
   if (*p == '\0') {
      return false;
   }
   *field = p;
   while (*p != ' ' && *p != '\0') {
      p++;
   }
   *length = static_cast<size_t>(p - *field);
   *pos = p;
   return true;
}

/*
 * Checks one mountinfo line. True when the walk may go on; false when it must stop: a mounted
 * file system in the way, or a line or device that cannot be read (each logged).
 */
bool
CheckMount(const char *line, uint32_t diskNumber, uint64_t offset, uint64_t size)
{
   const char *p = line;
   const char *field;
   size_t length;
   uint32_t major;
   uint32_t minor;
   const char *mountPoint = nullptr;
   size_t mountPointLength = 0;
   bool wellFormed = NextField(&p, &field, &length) && NextField(&p, &field, &length) &&
                     NextField(&p, &field, &length);
   if (wellFormed) {
      const char *q = field;
      wellFormed = ParseDeviceNumber(&q, &major, &minor) && q == field + length &&
                   NextField(&p, &field, &length) &&
                   NextField(&p, &mountPoint, &mountPointLength);
   }
   if (!wellFormed) {
      Platform_SetLastError(ERROR_FILE_INVALID);
      W32UtilLog("%s: FindNextVolumeW failed: %u\n", kFn, Platform_GetLastError());
      return false;
   }

   std::string volume(mountPoint, mountPointLength);
   uint64_t start = 0;
   uint64_t extent = 0;
   Placement placement = PlaceDevice(diskNumber, major, minor, &start, &extent);
   if (placement == Placement::NotOnDisk) {
      return true;
   }
   if (placement == Placement::Partition && size != 0 && !Overlaps(start, extent, offset, size)) {
      return true;
   }

   char16_t *volume16 = W32UtilUtf16ForLog(volume.c_str());
   uint32_t error;
   if (placement == Placement::Unreadable) {
      error = Platform_GetLastError();
      W32UtilLog("%s: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed on volume %S: %u\n", kFn,
                 volume16, error);
   } else {
      /* The lock that a mounted file system refuses on Windows; here, the refusal itself. */
      error = ERROR_BUSY;
      W32UtilLog("%s: FSTCL_LOCK_VOLUME failed on volume %S: %u\n", kFn, volume16, error);
   }
   Mem_Free(volume16);
   Platform_SetLastError(error);
   return false;
}

} // namespace

extern "C" bool
W32Util_DismountVolumes(uint32_t diskNumber, uint64_t offset, uint64_t size,
                        W32UtilDismountHandle **handle)
{
   *handle = nullptr;
   if (size != 0) {
      W32UtilLog("%s: Locking and dismounting volumes backed by a particular disk area "
                 "(offset %I64u size %I64u) on PhysicalDrive%u...\n",
                 kFn, offset, size, diskNumber);
   } else {
      W32UtilLog("%s: Locking and dismounting all volumes on PhysicalDrive%u...\n", kFn,
                 diskNumber);
   }

   uint8_t *table = nullptr;
   size_t tableLength;
   if (File_ReadSmallWhole(MountInfoPath(), kMaxMountInfoBytes, &table, &tableLength) != 0) {
      W32UtilLog("%s: FindFirstVolumeW failed: %u\n", kFn, Platform_GetLastError());
      return false;
   }
   char *mounts = reinterpret_cast<char *>(table);
   bool ok = true;
   for (char *line = mounts; ok && *line != '\0';) {
      char *end = strchr(line, '\n');
      if (end != nullptr) {
         *end = '\0';
      }
      if (*line != '\0') {
         ok = CheckMount(line, diskNumber, offset, size);
      }
      line = end != nullptr ? end + 1 : line + strlen(line);
   }
   {
      PlatformErrorStateSaver saved;
      Mem_Free(mounts);
   }
   if (!ok) {
      return false;
   }

   W32UtilDismountHandle *h =
      static_cast<W32UtilDismountHandle *>(Mem_MallocOrPanic(sizeof *h));
   h->diskNumber = diskNumber;
   h->numVolumes = 0;
   *handle = h;
   return true;
}

extern "C" bool
W32Util_CloseDismountHandle(W32UtilDismountHandle *handle)
{
   if (handle == nullptr) {
      return true;
   }
   W32UtilLog("%s: Unlocking and closing handles for %i volumes on PhysicalDrive%u...\n",
              "W32Util_CloseDismountHandle", handle->numVolumes, handle->diskNumber);
   Mem_Free(handle);
   return true;
}

extern "C" void
W32Util_SetVolumeSourcesForTest(const char *mountInfoPath, const char *sysfsRoot)
{
   gMountInfoForTest.store(mountInfoPath, std::memory_order_release);
   gSysfsRootForTest.store(sysfsRoot, std::memory_order_release);
}
