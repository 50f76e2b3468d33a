/*
 * The encryption key of an open disk, and user key rings made from a key.
 */
#include "ruvedod/ops/ruveDodMisc.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/ops/ruveDodInt.h"

extern "C" {

// Works in two steps: the chain's key safe is exported to text, then the key id is read from the
// chain info. *keySafeText is cleared early, and both results are stored only once both steps have
// succeeded.
RuveDodError RuveDod_GetEncryptionKey(DiskHandle handle, char **keySafeText, uint32_t *keyId) {
   static const char fn[] = "RuveDod_GetEncryptionKey";
   if (handle == nullptr || keySafeText == nullptr || keyId == nullptr) {
      Log("RUVEDOD-LIB_MISC   : %s: Invalid handle.\n", fn);
      return RUVEDOD_INVAL;
   }
   *keySafeText = nullptr;
   DiskChain *chain = handle->chain;
   KeySafe *safe = nullptr;
   // A chain without a GetKeySafe operation answers NOTSUPPORTED, which stays distinct from a disk
   // that simply has no key safe.
   RuveDodError err = chain->ops->GetKeySafe != nullptr ? chain->ops->GetKeySafe(chain, &safe)
                                                        : RUVEDOD_NOTSUPPORTED;
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: Failed to get keySafe, %s.\n", fn, RuveDod_Err2String(err));
      return err;
   }
   // Success with a NULL text means no key safe. *keyId is not written here, so callers must test
   // the text before using the id.
   if (safe == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   char *text = nullptr;
   size_t size = 0;
   const KeySafeError ksErr = KeySafe_Export(safe, &text, &size);
   // Destroyed before the export result is checked, so success and failure both release it.
   KeySafe_Destroy(safe);
   if (ksErr != KEYSAFE_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(ksErr));
   }
   DiskChainInfo *info = nullptr;
   err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: Failed to get chain info, %s.\n", fn,
          RuveDod_Err2String(err));
      // The exported text is still owned here, and the caller's pointer is still NULL, so it must
      // be released before leaving.
      Crypto_ZeroFreeText(text);
      return err;
   }
   *keyId = info->linkInfo[0]->keyId;
   // The id was copied out first because info may not be read after this call.
   chain->ops->FreeInfo(info);
   *keySafeText = text;
   return RUVEDOD_SUCCESS;
}

// All arguments are checked before the chain is touched: an empty text and key id 0 are refused
// with INVAL. The chain's own error is logged and returned unchanged.
RuveDodError RuveDod_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                      uint32_t keyId) {
   static const char fn[] = "RuveDod_SetEncryptionKey";
   if (handle == nullptr) {
      Log("RUVEDOD-LIB_MISC   : %s: Invalid handle.\n", fn);
      return RUVEDOD_INVAL;
   }
   if (keySafeText == nullptr || keySafeText[0] == '\0') {
      Log("RUVEDOD-LIB_MISC   : %s: Invalid keySafe.\n", fn);
      return RUVEDOD_INVAL;
   }
   if (keyId == 0) {
      Log("RUVEDOD-LIB_MISC   : %s: Invalid keyId %u.\n", fn, keyId);
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   const RuveDodError err = chain->ops->SetKeySafe != nullptr
                               ? chain->ops->SetKeySafe(chain, keySafeText, keyId)
                               : RUVEDOD_NOTSUPPORTED;
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: Failed to set keySafe and keyId, %s.\n", fn,
          RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError RuveDodCreateUserRingFromCipherCtx(CryptoKey *key, KeySafeUserRing **ring) {
   // Starts as null because the shared failure path below hands it to KeySafeUserRing_Destroy even
   // when the create itself failed.
   KeySafeUserRing *newRing = nullptr;
   KeySafeError ksErr = KeySafeUserRing_Create(&newRing);
   if (ksErr == KEYSAFE_SUCCESS) {
      ksErr = KeySafeUserRing_AddKey(newRing, key);
   }
   if (ksErr != KEYSAFE_SUCCESS) {
      Log("RUVEDOD-LIB_MISC   :%s: Failed to add key to new user ring, %s\n",
          "RuveDodCreateUserRingFromCipherCtx", KeySafe_ErrorMessage(ksErr));
      KeySafeUserRing_Destroy(newRing);
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, static_cast<uint64_t>(ksErr));
   }
   *ring = newRing;
   return RUVEDOD_SUCCESS;
}

// A key safe error is wrapped as the detail of a RUVEDOD_KEYSAFE error, as in the functions above.
RuveDodError RuveDodGetRingCipher(const KeySafeUserRing *ring, const CryptoCipher **cipher) {
   const KeySafeError ksErr = KeySafeUserRing_GetAppropriateCipher(ring, cipher);
   return ksErr == KEYSAFE_SUCCESS ? RUVEDOD_SUCCESS
                                   : RuveDod_MakeError(RUVEDOD_KEYSAFE,
                                                       static_cast<uint64_t>(ksErr));
}

} // extern "C"
