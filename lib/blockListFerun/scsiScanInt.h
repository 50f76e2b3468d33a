/*
 * What the parts of the SCSI scan share.
 */
#pragma once

#include "blockListFerun/scsiScan.h"

/* One device path found by the walk, before paths to the same unit are merged. */
struct ScsiProbeEntry {
   ScsiProbeEntry *next;
   uint32_t pathId;
   uint32_t targetId;
   uint32_t lun;
   char identity[SCSI_IDENTITY_SIZE];
   char *devicePath;
};

/* Walks the hosts, putting each identified disk at the head of *probes; 0 or a Win32 error. */
uint32_t ScsiScanAdapters(ScsiProbeEntry **probes);
/* Opens, inquires and identifies one device path; an identified one joins *probes. */
void ScsiProbeDevice(const char *devicePath, uint32_t pathId, uint32_t targetId, uint32_t lun,
                     ScsiProbeEntry **probes);
