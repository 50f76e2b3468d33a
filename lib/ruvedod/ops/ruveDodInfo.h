/*
 * What callers learn of an open disk: RuveDodInfo (ruveDod.h), built from the chain's
 * per-link information. The public calls are declared there; these are the library's own.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

struct DiskChainInfo;
struct ObjLibExtParams;

extern "C" {
/*
 * The information of an open disk: the chain's link information and a few DDB entries. The
 * partition list (type 10) comes only with wantPartitions; the object parameters are left
 * out with noObjParams. chainInfo, when not NULL, receives the chain information.
 */
RuveDodError RuveDodGetInfoInt(DiskHandle handle, RuveDodInfo **out, uint8_t wantPartitions,
                               uint8_t noObjParams, DiskChainInfo **chainInfo);
/*
 * Writes back the create type, parent file name hint, native parent hint, parent CID, native
 * parent CID and immutable length (bottom link) and the CID and key id (top link). A hint
 * holding a line end is refused with INVAL.
 */
RuveDodError RuveDod_SetInfo(DiskHandle handle, RuveDodInfo *info);
}
