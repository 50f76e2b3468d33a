/*
 * The scan for volume names on a SAN disk's partitions.
 */
#include "blockListFerun/sanMpVolumes.h"

extern "C" {

SanMpVolumeName *SanMpScanDeviceVolumes(const ScsiDevice *) {
   return nullptr;
}

} // extern "C"
