/*
 * The "SanMp" I/O manager: name, private sizes and an Init that finds no devices.
 */
#include "blockListFerun/sanMp.h"

namespace {

void SanMpGetPrivateSizes(uint64_t *managerPrivateSize, uint64_t *handlePrivateSize) {
   *managerPrivateSize = SANMP_PRIVATE_SIZE;
   *handlePrivateSize = SANMP_HANDLE_PRIVATE_SIZE;
}

bool SanMpInit(void) {
   return false;
}

void SanMpExit(AIOMgrManager *) {}

} // namespace

const AIOMgrOps aioMgrSanMpOps = {
   .name = "SanMp",
   .GetPrivateSizes = SanMpGetPrivateSizes,
   .Init = SanMpInit,
   .Exit = SanMpExit,
};
