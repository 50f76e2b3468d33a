/*
 * VHD dynamic and differencing extents, and the slot bodies that the VHD, VHDX and Parallels
 * tables share: they act on the VpcExtentHead that each of these records begins with.
 */
#pragma once

#include <cstdint>

#include "ruvedod/formats/vhd/vpcFlat.h"

extern "C" {
/* Replaces the file name with a copy of the given one. */
RuveDodError VpcSparseExtentSetInfo(Extent *extent, const ExtentInfo *info);
/* ObjLib_Wait on the handle; 0 without one. */
uint8_t VpcSparseExtentWaitForIO(Extent *extent);
bool VpcSparseExtentIsVpcSparse(uint32_t handle);
}

/* True only for a file of this kind (the descriptor layer's recognisers). */
extern "C" {
bool VpcSparseExtentIsVpcSparse(uint32_t object);
}
