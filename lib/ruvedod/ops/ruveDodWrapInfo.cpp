/*
 * Wrappers over the disk information: the NFC disk type, capacity and space used, the content
 * IDs; and the crypto parameter the server builds from a key-server id and a key id.
 */
#include "ruvedod/ops/ruveDodWrap.h"

#include "keyLocator/keySafe.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodSize.h"

extern "C" {

// Types 1 to 6 keep their number, and 7 to 17, 19 to 22 and 26 move up by one, so 7 becomes 8 and
// 22 becomes 23. The mapping can't be reversed, since 12 and 27 both give 13.
uint32_t RuveDodWrapNfcDiskType(uint32_t createType) {
   if (createType >= 1 && createType <= 6) {
      return createType;
   }
   if ((createType >= 7 && createType <= 17) || (createType >= 19 && createType <= 22) ||
       createType == 26) {
      return createType + 1;
   }
   /* The NFC numbering has no number of its own for the nebb sparse type: it reads as a delta. */
   if (createType == 27) {
      return 13;
   }
   // Zero covers every type without a mapping: 0, 18, 23 to 25, and anything above 27.
   return 0;
}

RuveDodError RuveDodWrap_GetType(DiskHandle handle, uint32_t *type) {
   if (type == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *info = nullptr;
   const RuveDodError err = RuveDod_GetInfo(handle, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   *type = RuveDodWrapNfcDiskType(info->createType);
   RuveDod_FreeInfo(info);
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodWrap_GetSparseDiskInfo(DiskHandle handle, uint64_t *capacity,
                                           uint64_t *spaceUsed) {
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDod_GetInfo(handle, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Either output may be null when the caller doesn't want it.
   if (capacity != nullptr) {
      *capacity = info->capacity;
   }
   RuveDod_FreeInfo(info);
   // The space is queried only on request. If that query fails its error is returned, though
   // capacity has already been written.
   if (spaceUsed != nullptr) {
      err = RuveDod_BottomLinkSpaceUsed(handle, 1, spaceUsed);
   }
   return err;
}

RuveDodError RuveDodWrap_SetContentID(DiskHandle handle, uint32_t cid) {
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDod_GetInfo(handle, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // The information is read, changed in this one field and written back whole, so the other
   // fields keep the values just read.
   info->contentID = cid;
   err = RuveDod_SetInfo(handle, info);
   RuveDod_FreeInfo(info);
   return err;
}

RuveDodError RuveDodWrap_GetParentContentID(DiskHandle handle, uint32_t *cid) {
   RuveDodInfo *info = nullptr;
   const RuveDodError err = RuveDod_GetInfo(handle, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // A null cid is accepted and the call still succeeds, whereas RuveDodWrap_GetType rejects a
   // null output.
   if (cid != nullptr) {
      *cid = info->parentContentID;
   }
   RuveDod_FreeInfo(info);
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodWrap_CreateCryptoParam(uint8_t unused, const char *keyServerId,
                                           const char *keyId, RuveDodCryptoCreateParam **out) {
   (void)unused;
   if (out == nullptr) {
      return RUVEDOD_INVAL;
   }
   *out = nullptr;
   KeySafeUserRing *ring = nullptr;
   KeySafeError ksErr = KeySafeUserRing_Create(&ring);
   if (ksErr != KEYSAFE_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint32_t>(ksErr));
   }
   ksErr = KeySafeUserRing_AddFQID(ring, keyServerId, keyId, nullptr);
   if (ksErr != KEYSAFE_SUCCESS) {
      // No parameter holds the ring yet, so this path must destroy it. The output stays null, as
      // set at the start.
      KeySafeUserRing_Destroy(ring);
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint32_t>(ksErr));
   }
   RuveDodCryptoCreateParam *param = RuveDodCryptoCreateParamNew(1);
   // From here the ring goes with the parameter, and RuveDodWrap_FreeCryptoParam releases both.
   RuveDodCryptoCreateParamSetRing(param, ring);
   *out = param;
   return RUVEDOD_SUCCESS;
}

void RuveDodWrap_FreeCryptoParam(RuveDodCryptoCreateParam *param) {
   if (param == nullptr) {
      return;
   }
   KeySafeUserRing_Destroy(param->keyRing);
   // The pointer is cleared before the parameter is freed, so that the free function does not meet
   // a ring already destroyed.
   param->keyRing = nullptr;
   RuveDodCryptoCreateParamFree(param);
}

} // extern "C"
