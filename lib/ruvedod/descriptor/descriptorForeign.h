/*
 * Images that carry no descriptor of their own (VHD, VHDX, Parallels, split legacy sparse
 * disks, NBD devices) as ordinary descriptor records: each opens its first member through its
 * extent type, asks it what it is, and builds the record and the remaining members from that.
 */
#pragma once

#include <cstdint>

#include "ruvedod/descriptor/descriptor.h"

struct Extent;
struct LegacyDiskInfo;

extern "C" {
/*
 * Each opens the collection of the record's kind under the descriptor's lock and fills the
 * record; *first is the head of the opened extents. On failure everything opened is closed
 * and *first is NULL.
 */
RuveDodError DescriptorOpenBigCOWMembers(Descriptor *desc, uint32_t openFlags, Extent **first);
RuveDodError DescriptorOpenVhdx(Descriptor *desc, uint32_t openFlags, Extent **first);
RuveDodError DescriptorOpenVpcSparse(Descriptor *desc, uint32_t openFlags, Extent **first);
RuveDodError DescriptorOpenVpcFlat(Descriptor *desc, uint32_t openFlags, Extent **first);
RuveDodError DescriptorOpenParallels2x(Descriptor *desc, uint32_t openFlags, Extent **first);
RuveDodError DescriptorOpenParallels3x(Descriptor *desc, uint32_t openFlags, Extent **first);
/* The NBD device and the Parallels 2.x flat image, opened whole. */
RuveDodError DescriptorOpenNbdDevice(Descriptor *desc, uint32_t openFlags, Extent **first);
RuveDodError DescriptorOpenParallels2xFlat(Descriptor *desc, uint32_t openFlags,
                                           Extent **first);
/* The DDB keys of a record's geometry, and the keys every Parallels image record carries. */
void DescriptorSetGeometryKeys(Descriptor *desc, uint32_t cylinders, uint32_t heads,
                               uint32_t sectors);
void DescriptorSetParallelsKeys(Descriptor *desc);
/* Fills the record's CID, parent or geometry and DDB keys from what an image told. */
void DescriptorLegacyInfo2DescriptorInfo(Descriptor *desc, const LegacyDiskInfo *info);
/*
 * Pushes the record's values into every member of a split legacy sparse disk. A record that
 * lacks a value the members need is not pushed (a warning; success).
 */
RuveDodError DescriptorSetLegacyInfo(Descriptor *desc, Extent *first);
}
