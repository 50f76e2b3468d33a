/*
 * The process-wide list of SCSI disks: its build from the probes, its lookup by volume name or
 * identity, and the copies handed to callers.
 */
#include "blockListFerun/scsiScanInt.h"

#include "base/utilMem.h"
#include "blockListFerun/sanMpVolumes.h"
#include "pendrix/mxuser.h"

#include <atomic>
#include <cstring>

namespace {

// Turns probe entries into a list of devices, one per identity, and swaps that list in under the
// state lock. Building and volume scanning happen on a private list before the swap, and the
// replaced list is freed after the lock is released. Lookups search under the same lock and return
// a deep copy, so a later rebuild or release cannot invalidate what a caller holds. The caller
// gives that copy back through ScsiScan_FreeDevice.
const MX_Rank kScsiStateRank = 0xf0005060;

std::atomic<MXUserExclLock *> stateLockStorage{nullptr};
/* Guarded by the state lock. The filter and the extra-path list of other builds do not exist. */
ScsiDevice *deviceList = nullptr;

MXUserExclLock *StateLock() {
   return MXUser_CreateSingletonExclLockInt(&stateLockStorage, "scsiStateLock", kScsiStateRank);
}

// Grows the array by one element. The first call relies on the zeroed record: null paths and a
// count of 0. The array may move, so pointers into it do not survive a call.
void AddPath(ScsiDevice *device, const ScsiProbeEntry *probe) {
   device->paths = static_cast<ScsiDevicePath *>(
      Mem_ReallocOrPanic(device->paths, (device->numPaths + 1) * sizeof(ScsiDevicePath)));
   ScsiDevicePath *path = &device->paths[device->numPaths++];
   // The device needs its own string because the build loop frees the probe's.
   path->devicePath = Mem_StrdupOrPanic(probe->devicePath);
   path->pathId = probe->pathId;
   path->targetId = probe->targetId;
   path->lun = probe->lun;
}

// Frees what the record owns but does not follow next; FreeList walks the chain.
void FreeDevice(ScsiDevice *device) {
   for (int32_t i = 0; i < device->numPaths; i++) {
      Mem_Free(device->paths[i].devicePath);
   }
   Mem_Free(device->paths);
   SanMpFreeVolumeNames(device->volumes);
   Mem_Free(device);
}

void FreeList(ScsiDevice *list) {
   while (list != nullptr) {
      ScsiDevice *next = list->next;
      FreeDevice(list);
      list = next;
   }
}

/* The text before the last "/" (its length) and the decimal number after it (0 if none). */
void SplitIdentity(const char *name, size_t *prefixLength, uint64_t *number) {
   // "SERIAL_NUM:ab/00012" gives a prefix length of 13 and the number 12.
   const char *slash = strrchr(name, '/');
   *number = 0;
   if (slash == nullptr) {
      *prefixLength = strlen(name);
      return;
   }
   *prefixLength = static_cast<size_t>(slash - name);
   // Stopping once the number exceeds 32 bits keeps the 64-bit multiplication from wrapping,
   // however many digits follow.
   for (const char *p = slash + 1; *p >= '0' && *p <= '9' && *number <= UINT32_MAX; p++) {
      *number = *number * 10 + static_cast<uint64_t>(*p - '0');
   }
}

// The numbers are compared by value, so "/5" matches "/00005", and a name without a slash matches
// the same prefix with "/00000". Lengths are compared first so that memcmp stays inside both
// strings.
bool IdentityMatches(const char *name, const char *identity) {
   size_t nameLength, identityLength;
   uint64_t nameNumber, identityNumber;
   SplitIdentity(name, &nameLength, &nameNumber);
   SplitIdentity(identity, &identityLength, &identityNumber);
   return nameLength == identityLength && memcmp(name, identity, nameLength) == 0 &&
          nameNumber == identityNumber;
}

// The copy's next stays null from the zeroed allocation, so it stands alone outside the published
// list.
ScsiDevice *CopyDevice(const ScsiDevice *device) {
   ScsiDevice *copy = static_cast<ScsiDevice *>(Mem_CallocOrPanic(1, sizeof(ScsiDevice)));
   memcpy(copy->identity, device->identity, sizeof copy->identity);
   copy->numPaths = device->numPaths;
   copy->paths = static_cast<ScsiDevicePath *>(
      Mem_CallocOrPanic(device->numPaths > 0 ? device->numPaths : 1, sizeof(ScsiDevicePath)));
   for (int32_t i = 0; i < device->numPaths; i++) {
      // This borrows the source's string pointer for a moment; the next line replaces it, or both
      // records would free the same string.
      copy->paths[i] = device->paths[i];
      copy->paths[i].devicePath = Mem_StrdupOrPanic(device->paths[i].devicePath);
   }
   copy->volumes = SanMpCopyVolumeNames(device->volumes);
   return copy;
}

/* Makes list the published one and frees the list it replaces. */
void Publish(ScsiDevice *list) {
   MXUserExclLock *lock = StateLock();
   MXUser_AcquireExclLock(lock);
   ScsiDevice *old = deviceList;
   deviceList = list;
   MXUser_ReleaseExclLock(lock);
   // Freed outside the lock to keep the locked section to a pointer swap. Lookups finish copying
   // before they release the lock, so none is still reading the old list.
   FreeList(old);
}

} // namespace

extern "C" {

uint32_t ScsiScan_BuildDeviceList(void) {
   ScsiProbeEntry *probes = nullptr;
   const uint32_t error = ScsiScanAdapters(&probes);

   /* Paths to the same unit merge into the record of the first probe entry with its identity. */
   ScsiDevice *list = nullptr;
   ScsiDevice **tail = &list;
   // The loop runs after a failed walk too, because entries gathered before the error still have
   // to be freed.
   while (probes != nullptr) {
      ScsiProbeEntry *probe = probes;
      probes = probe->next;
      if (error == 0) {
         ScsiDevice *device = list;
         // Merging needs the exact identity text, unlike the looser comparison in IdentityMatches.
         while (device != nullptr && strcmp(device->identity, probe->identity) != 0) {
            device = device->next;
         }
         if (device == nullptr) {
            device = static_cast<ScsiDevice *>(Mem_CallocOrPanic(1, sizeof(ScsiDevice)));
            memcpy(device->identity, probe->identity, sizeof device->identity);
            *tail = device;
            tail = &device->next;
         }
         AddPath(device, probe);
      }
      Mem_Free(probe->devicePath);
      Mem_Free(probe);
   }
   // No record was created in this case, and the list published earlier stays in place.
   if (error != 0) {
      return error;
   }
   // Scanning after the merge handles a unit once, not once for each path to it.
   for (ScsiDevice *device = list; device != nullptr; device = device->next) {
      device->volumes = SanMpScanDeviceVolumes(device);
   }

   Publish(list);
   return 0;
}

void ScsiScan_ReleaseDeviceList(void) {
   Publish(nullptr);
}

ScsiDevice *ScsiScan_FindDevice(const char *name) {
   MXUserExclLock *lock = StateLock();
   MXUser_AcquireExclLock(lock);
   const ScsiDevice *found = nullptr;
   // Volume names are tried on the whole list before identities, so a volume match on a later
   // device wins over an identity match on an earlier one.
   for (const ScsiDevice *device = deviceList; device != nullptr && found == nullptr;
        device = device->next) {
      if (SanMpMatchVolumeName(name, device->volumes)) {
         found = device;
      }
   }
   for (const ScsiDevice *device = deviceList; device != nullptr && found == nullptr;
        device = device->next) {
      if (IdentityMatches(name, device->identity)) {
         found = device;
      }
   }
   // The copy must be made before the release, since another thread may then replace and free the
   // list.
   ScsiDevice *copy = found != nullptr ? CopyDevice(found) : nullptr;
   MXUser_ReleaseExclLock(lock);
   return copy;
}

void ScsiScan_FreeDevice(ScsiDevice **device) {
   if (device == nullptr || *device == nullptr) {
      return;
   }
   FreeDevice(*device);
   *device = nullptr;
}

} // extern "C"
