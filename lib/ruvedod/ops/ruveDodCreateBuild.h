/*
 * The builders of the create types: each turns a parameter block into the custom form, which
 * the caller creates with RuveDodCreateCustom and frees with RuveDodFreeCustomForm. The
 * caller's block is read only, except that the legacy sparse set writes back the capacity it
 * rounded.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodCreate.h"

extern "C" {
/*
 * The extent checks, the free-space check and the chain's create of a custom form. (Declared
 * here, apart from the type of the same name: files that include this header name the type
 * as struct RuveDodCreateCustom.)
 */
RuveDodError RuveDodCreateCustom(RuveDodCreateParam *custom, RuveDodProgressFn progressFunc,
                                 void *progressData);
/*
 * The object back-end of a new disk must be a type with a registered back-end; a valid one is
 * logged as the back-end the form ("CREATE", "CREATE-CHILD") creates on.
 */
RuveDodError RuveDodCheckObjectBacking(const ObjLibExtParams *objParams, const char *form);
/*
 * A custom form with the caller's adapter, flags, crypto parameter, hint and object parameters
 * (copied), and numExtents zeroed records; the descriptor's path is the caller's with
 * ownDescriptor, else none (it lives in the first extent).
 */
RuveDodCreateParam *RuveDodNewCustomForm(const RuveDodCreateParam *param, int32_t numExtents,
                                         uint8_t encodingInHeader, uint32_t encoding,
                                         bool ownDescriptor);
void RuveDodFreeCustomForm(RuveDodCreateParam *form);
/* Types 2 and 22: one sparse extent holding the descriptor. */
RuveDodError RuveDodBuildEmbeddedSparse(const RuveDodCreateParam *param, uint8_t encodingInHeader,
                                        uint32_t encoding, RuveDodCreateParam **out);
/* Type 3: one flat extent tagged "flat". */
RuveDodError RuveDodBuildFlatSingle(const RuveDodCreateParam *param, uint8_t forClone,
                                    uint8_t encodingInHeader, uint32_t encoding,
                                    RuveDodCreateParam **out);
/* Type 4 (root set) and legacy children: extents of 0x3FF800 sectors. */
RuveDodError RuveDodBuildLegacySparse(const RuveDodCreateParam *param, uint8_t root,
                                      uint8_t encodingInHeader, uint32_t encoding,
                                      RuveDodCreateParam **out);
/* Types 7 and 8: sparse ("s") or flat ("f") pieces numbered from 001. */
RuveDodError RuveDodBuildSplit(const RuveDodCreateParam *param, uint8_t forClone,
                               uint8_t encodingInHeader, uint32_t encoding,
                               RuveDodCreateParam **out);
/* Types 11, 12, 16, 17, 19, 26, 27: one native extent. */
RuveDodError RuveDodBuildKravo(const RuveDodCreateParam *param, uint8_t encodingInHeader,
                               uint32_t encoding, RuveDodCreateParam **out);
/* Type 9: one flat extent over the whole device; its facts fill *facts-derived geometry. */
RuveDodError RuveDodBuildFullDevice(const RuveDodCreateParam *param, uint8_t encodingInHeader,
                                    uint32_t encoding, DiskGeometry *physical,
                                    DiskGeometry *bios, uint32_t *logical, uint32_t *physicalSize,
                                    RuveDodCreateParam **out);
/* Type 10: the device walked from sector 0, and its partition-table file written. */
RuveDodError RuveDodBuildPartitionedDevice(const RuveDodCreateParam *param,
                                           uint8_t encodingInHeader, uint32_t encoding,
                                           DiskGeometry *physical, DiskGeometry *bios,
                                           uint32_t *logical, uint32_t *physicalSize,
                                           RuveDodCreateParam **out);
}
