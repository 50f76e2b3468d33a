/*
 * Geometry from capacity: every division truncates, as the BIOS translations do.
 */
#include "diskgeo/diskGeometry.h"

namespace {

void SetGeometry(DiskGeometry *geometry, uint64_t cylinders, uint32_t heads, uint32_t sectors)
{
   geometry->cylinders = static_cast<uint32_t>(cylinders);
   geometry->heads = heads;
   geometry->sectors = sectors;
}

// Disks too small for one full cylinder of 16 * 63 = 1008 sectors get a single cylinder with fewer
// heads, or a single short track. With 200 sectors the result is 1/3/63, which covers 189 of them.
void IdeGeometry(uint64_t capacity, DiskGeometry *geometry)
{
   const uint64_t maxCylinders = 16383;

   if (capacity < 63) {
      SetGeometry(geometry, 1, 1, static_cast<uint32_t>(capacity));
   } else if (capacity < 1008) {
      SetGeometry(geometry, 1, static_cast<uint32_t>(capacity / 63), 63);
   } else {
      uint64_t cylinders = capacity / 16 / 63;
      // The cap takes effect from 16384 * 1008 sectors; larger disks all report 16383 cylinders.
      SetGeometry(geometry, cylinders < maxCylinders ? cylinders : maxCylinders, 16, 63);
   }
}

// The branches run from small to large and rely on that order. Up to 0x400000 sectors (2 GiB) the
// heads double as soon as 1024 cylinders would be reached: 0x200000 / 2048 is 1024, so that size
// moves to 128 heads and 512 cylinders.
void ScsiGeometry(uint64_t capacity, bool largeTracks, DiskGeometry *geometry)
{
   if (capacity < 32) {
      SetGeometry(geometry, 1, 1, static_cast<uint32_t>(capacity));
   } else if (capacity < 2048) {
      SetGeometry(geometry, 1, static_cast<uint32_t>(capacity / 32), 32);
   } else if (capacity < 0x200000) {
      SetGeometry(geometry, capacity / 2048, 64, 32);
   } else if (capacity < 0x400000) {
      // From here on, 0x400000 sectors give 293 cylinders with 56-sector tracks and 261 with 63.
      SetGeometry(geometry, capacity / 4096, 128, 32);
   } else if (largeTracks && capacity < 0x1BE400000000ull) {
      // The limit is 255 * 56 * 2^31, which keeps the cylinders below 2^31; larger disks go on to
      // 63-sector tracks.
      SetGeometry(geometry, capacity / 255 / 56, 255, 56);
   } else if (capacity >= 0x1F6080000000ull) {
      // Likewise 255 * 63 * 2^31: from there the count is held at 2^31 - 1.
      SetGeometry(geometry, 0x7FFFFFFF, 255, 63);
   } else {
      SetGeometry(geometry, capacity / 255 / 63, 255, 63);
   }
}

// Clearing the lowest set bit leaves 0 only for a power of two: 4096 & 4095 is 0, 6 & 5 is 4. The
// value 1 counts as one.
bool IsPowerOfTwo(uint64_t value)
{
   return value != 0 && (value & (value - 1)) == 0;
}

} // namespace

extern "C" bool DiskGeometry_FromCapacity(uint32_t adapterType, uint64_t capacitySectors,
                                          uint8_t largeTracks, DiskGeometry *geometry)
{
   // Must come first: the IDE branch would turn 0 into a track of 0 sectors.
   if (capacitySectors == 0) {
      SetGeometry(geometry, 0, 1, 1);
      return false;
   }
   if (adapterType == DISKGEO_ADAPTER_IDE) {
      IdeGeometry(capacitySectors, geometry);
   } else {
      ScsiGeometry(capacitySectors, largeTracks != 0, geometry);
   }
   return true;
}

extern "C" bool DiskGeometry_Legacy(uint32_t adapterType, uint64_t capacitySectors,
                                    uint32_t *roundedSectors, DiskGeometry *geometry)
{
   if (adapterType == DISKGEO_ADAPTER_IDE) {
      const uint64_t ideLimit = 16383ull * 16 * 63;
      if (capacitySectors >= ideLimit) {
         SetGeometry(geometry, 16383, 16, 63);
         *roundedSectors = static_cast<uint32_t>(capacitySectors);
         return true;
      }
      SetGeometry(geometry, capacitySectors / 16 / 63, 16, 63);
   } else if (adapterType == DISKGEO_ADAPTER_BUSLOGIC) {
      uint64_t cylinders = capacitySectors / 2048;
      SetGeometry(geometry, cylinders, 64, 32);
      // Takes wider heads and tracks only when 1024 cylinders are reached: 3,000,000 sectors give
      // 1464, then 732 with 128 heads.
      if (cylinders >= 1024) {
         cylinders = capacitySectors / 4096;
         SetGeometry(geometry, cylinders, 128, 32);
         if (cylinders >= 1024) {
            SetGeometry(geometry, capacitySectors / 16065, 255, 63);
         }
      }
   } else {
      /* A caller's adapter value: refused rather than stopping the process. */
      return false;
   }
   *roundedSectors = geometry->cylinders * geometry->sectors * geometry->heads;
   // A disk smaller than one cylinder, such as 1000 IDE sectors, gives false, with the outputs
   // already written.
   return geometry->cylinders > 0;
}

extern "C" bool DiskGeometry_IsValidSectorSize(uint64_t capacityBytes, uint32_t logicalSectorSize,
                                               uint32_t physicalSectorSize)
{
   // Also rules out 0 before the divisions below.
   if (logicalSectorSize < 512 || !IsPowerOfTwo(logicalSectorSize)) {
      return false;
   }
   if (physicalSectorSize % logicalSectorSize != 0) {
      return false;
   }
   uint32_t ratio = physicalSectorSize / logicalSectorSize;
   // A physical size of 0 passes the remainder test but gives ratio 0, which is refused here.
   // Equal sizes give 1 and pass.
   if (!IsPowerOfTwo(ratio) || ratio >= 65536) {
      return false;
   }
   return capacityBytes != 0 && capacityBytes % logicalSectorSize == 0;
}
