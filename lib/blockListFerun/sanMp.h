/*
 * "SanMp": the I/O manager of SAN disks reached over several SCSI paths.
 *
 * The device list that its Init builds comes with the SCSI scan; until then Init answers false,
 * so the manager stays registered but unusable and every open that names it gives 5.
 */
#pragma once

#include "aiomgr/aioMgr.h"

/* The sizes of the manager's and a handle's private areas. */
#define SANMP_PRIVATE_SIZE 32u
#define SANMP_HANDLE_PRIVATE_SIZE 80u

extern const AIOMgrOps aioMgrSanMpOps;
