/*
 * The wrapper table itself, the wrappers that only forward, and the error accessors.
 */
#include "ruvedod/ops/ruveDodWrap.h"

#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodSidecar.h"

/* Each used slot sits at its number in pointers; the server indexes the table by number. */
#define RUVEDOD_WRAP_SLOT(member, slot)                                                   \
   static_assert(offsetof(RuveDodWrapTable, member) == (slot) * sizeof(void *),          \
                 "wrapper table slot " #slot " is out of place")

// A member added or removed without adjusting the fillers moves the members behind it, and these
// asserts turn that into a compile error. With 8-byte pointers CreateKravo has to sit at 4 * 8 =
// 32 bytes. Numbers missing from the list, such as 0 to 3, 20 and 22, belong to unusedN members,
// whose presence is checked through the next named slot. The asserts compare offsets and say
// nothing about which function the table below puts into a slot.
RUVEDOD_WRAP_SLOT(CreateKravo, 4);
RUVEDOD_WRAP_SLOT(CreateKravoEx, 5);
RUVEDOD_WRAP_SLOT(CreateType8, 6);
RUVEDOD_WRAP_SLOT(CreateType7, 7);
RUVEDOD_WRAP_SLOT(CreateType3, 8);
RUVEDOD_WRAP_SLOT(CreateType2, 9);
RUVEDOD_WRAP_SLOT(CreateType22, 10);
RUVEDOD_WRAP_SLOT(CreateChild, 11);
RUVEDOD_WRAP_SLOT(CreateChildEx, 12);
RUVEDOD_WRAP_SLOT(CreateRDM, 13);
RUVEDOD_WRAP_SLOT(CreateSESparse, 14);
RUVEDOD_WRAP_SLOT(FinalizeCopiedChild, 15);
RUVEDOD_WRAP_SLOT(Open, 16);
RUVEDOD_WRAP_SLOT(Close, 17);
RUVEDOD_WRAP_SLOT(Read, 18);
RUVEDOD_WRAP_SLOT(Write, 19);
RUVEDOD_WRAP_SLOT(Sync, 21);
RUVEDOD_WRAP_SLOT(CloneKravo, 23);
RUVEDOD_WRAP_SLOT(CloneKravoEx, 24);
RUVEDOD_WRAP_SLOT(CloneSESparse, 25);
RUVEDOD_WRAP_SLOT(CloneChild, 26);
RUVEDOD_WRAP_SLOT(CloneChildEx, 27);
RUVEDOD_WRAP_SLOT(CloneType8, 28);
RUVEDOD_WRAP_SLOT(CloneType7, 29);
RUVEDOD_WRAP_SLOT(DBGet, 31);
RUVEDOD_WRAP_SLOT(DBSet, 32);
RUVEDOD_WRAP_SLOT(DBEnum, 34);
RUVEDOD_WRAP_SLOT(GetSparseDiskInfo, 35);
RUVEDOD_WRAP_SLOT(GetType, 36);
RUVEDOD_WRAP_SLOT(GetContentID, 38);
RUVEDOD_WRAP_SLOT(SetContentID, 39);
RUVEDOD_WRAP_SLOT(GetParentContentID, 40);
RUVEDOD_WRAP_SLOT(GetSectorChunkSize, 43);
RUVEDOD_WRAP_SLOT(GetAllocatedSectorChunksInRange, 44);
RUVEDOD_WRAP_SLOT(GetInfo, 46);
RUVEDOD_WRAP_SLOT(IsSparse, 47);
RUVEDOD_WRAP_SLOT(FreeInfo, 50);
RUVEDOD_WRAP_SLOT(BlockTrackFileName, 52);
RUVEDOD_WRAP_SLOT(BlockTrackSetFileName, 53);
RUVEDOD_WRAP_SLOT(BlockTrackRdmClone, 55);
RUVEDOD_WRAP_SLOT(SidecarUpdateDDB, 58);
RUVEDOD_WRAP_SLOT(PostCloneRDM, 59);
RUVEDOD_WRAP_SLOT(GetEncryptionKey, 60);
RUVEDOD_WRAP_SLOT(SetEncryptionKey, 61);
RUVEDOD_WRAP_SLOT(CreateCryptoParam, 62);
RUVEDOD_WRAP_SLOT(FreeCryptoParam, 63);
RUVEDOD_WRAP_SLOT(Err2String, 65);
RUVEDOD_WRAP_SLOT(IsSuccess, 66);
RUVEDOD_WRAP_SLOT(GetErrorCode, 67);
RUVEDOD_WRAP_SLOT(GetFileIOError, 68);
RUVEDOD_WRAP_SLOT(GetSystemError, 69);
RUVEDOD_WRAP_SLOT(Unlink, 71);
RUVEDOD_WRAP_SLOT(ZindleHintBegin, 76);
RUVEDOD_WRAP_SLOT(ZindleHintComplete, 77);
// The offset checks stop at slot 77, so a member appended behind ZindleHintComplete would pass
// them. The size check catches it: 78 slots of 8 bytes make 624 bytes, and one more pointer would
// give 632.
static_assert(sizeof(RuveDodWrapTable) == RUVEDOD_WRAP_TABLE_SLOTS * sizeof(void *),
              "the wrapper table has exactly its slots");

extern "C" {

// Designated initializers have to follow the declaration order of RuveDodWrapTable. The unusedN
// members are left out and get nullptr from their default initializers. A named slot left out here
// would also become null without a compile error, and the server would then call through a null
// pointer, so a new slot needs its member, its slot check and its entry here. The extern
// declaration in the header gives this const object external linkage.
const RuveDodWrapTable RuveDodWrapTableDefault = {
   .CreateKravo = RuveDodWrap_CreateKravo,
   .CreateKravoEx = RuveDodWrap_CreateKravoEx,
   .CreateType8 = RuveDodWrap_CreateType8,
   .CreateType7 = RuveDodWrap_CreateType7,
   .CreateType3 = RuveDodWrap_CreateType3,
   .CreateType2 = RuveDodWrap_CreateType2,
   .CreateType22 = RuveDodWrap_CreateType22,
   .CreateChild = RuveDodWrap_CreateChild,
   .CreateChildEx = RuveDodWrap_CreateChildEx,
   .CreateRDM = RuveDodWrap_CreateRDM,
   .CreateSESparse = RuveDodWrap_CreateSESparse,
   .FinalizeCopiedChild = RuveDodWrap_FinalizeCopiedChild,
   .Open = RuveDodWrap_Open,
   .Close = RuveDodWrap_Close,
   .Read = RuveDodWrap_Read,
   .Write = RuveDodWrap_Write,
   .Sync = RuveDodWrap_Sync,
   .CloneKravo = RuveDodWrap_CloneKravo,
   .CloneKravoEx = RuveDodWrap_CloneKravoEx,
   .CloneSESparse = RuveDodWrap_CloneSESparse,
   .CloneChild = RuveDodWrap_CloneChild,
   .CloneChildEx = RuveDodWrap_CloneChildEx,
   .CloneType8 = RuveDodWrap_CloneType8,
   .CloneType7 = RuveDodWrap_CloneType7,
   .DBGet = RuveDodWrap_DBGet,
   .DBSet = RuveDodWrap_DBSet,
   .DBEnum = RuveDodWrap_DBEnum,
   .GetSparseDiskInfo = RuveDodWrap_GetSparseDiskInfo,
   .GetType = RuveDodWrap_GetType,
   .GetContentID = RuveDodWrap_GetContentID,
   .SetContentID = RuveDodWrap_SetContentID,
   .GetParentContentID = RuveDodWrap_GetParentContentID,
   .GetSectorChunkSize = RuveDodWrap_GetSectorChunkSize,
   .GetAllocatedSectorChunksInRange = RuveDodWrap_GetAllocatedSectorChunksInRange,
   .GetInfo = RuveDodWrap_GetInfo,
   .IsSparse = RuveDodWrap_IsSparse,
   .FreeInfo = RuveDodWrap_FreeInfo,
   .BlockTrackFileName = RuveDodWrap_BlockTrackFileName,
   .BlockTrackSetFileName = RuveDodWrap_BlockTrackSetFileName,
   .BlockTrackRdmClone = RuveDodWrap_BlockTrackRdmClone,
   .SidecarUpdateDDB = RuveDodWrap_SidecarUpdateDDB,
   .PostCloneRDM = RuveDodWrap_PostCloneRDM,
   .GetEncryptionKey = RuveDodWrap_GetEncryptionKey,
   .SetEncryptionKey = RuveDodWrap_SetEncryptionKey,
   .CreateCryptoParam = RuveDodWrap_CreateCryptoParam,
   .FreeCryptoParam = RuveDodWrap_FreeCryptoParam,
   .Err2String = RuveDodWrap_Err2String,
   .IsSuccess = RuveDodWrap_IsSuccess,
   .GetErrorCode = RuveDodWrap_GetErrorCode,
   .GetFileIOError = RuveDodWrap_GetFileIOError,
   .GetSystemError = RuveDodWrap_GetSystemError,
   .Unlink = RuveDodWrap_Unlink,
   .ZindleHintBegin = RuveDodWrap_ZindleHintBegin,
   .ZindleHintComplete = RuveDodWrap_ZindleHintComplete,
};

// The real entry points behind the create and clone wrappers. The forwarding wrappers below call
// the disk library directly, so replacing the target set does not redirect them.
const RuveDodWrapTargetOps RuveDodWrapTargetsDefault = {
   .Create = RuveDod_Create,
   .CreateChild = RuveDod_CreateChild,
   .Clone = RuveDod_Clone,
   .CloneChild = RuveDod_CloneChild,
};

// The set is const but this pointer is not, so one assignment redirects the four calls together.
// It is a plain process-wide global without a lock, so change it while no create or clone is
// running. It starts at the default set and can be pointed back to it.
const RuveDodWrapTargetOps *RuveDodWrapTargets = &RuveDodWrapTargetsDefault;

RuveDodError RuveDodWrap_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                             void *progressData) {
   return RuveDod_FinalizeCopiedChild(handle, progressFn, progressData);
}

// The handle delivered through out is what the handle-taking wrappers expect. The untyped
// openParams goes through unread, so its real type is a matter between the server and
// RuveDod_Open.
RuveDodError RuveDodWrap_Open(const char *path, uint32_t flags, void *openParams,
                              DiskHandle *out) {
   return RuveDod_Open(path, flags, openParams, out);
}

RuveDodError RuveDodWrap_Close(DiskHandle handle) {
   return RuveDod_Close(handle);
}

// The range is counted in sectors, not bytes. Unlike in Sync, clientData travels on together with
// the callback.
RuveDodError RuveDodWrap_Read(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, RuveDodCallback callback, void *clientData) {
   return RuveDod_Read(handle, startSector, numSectors, buffer, callback, clientData);
}

RuveDodError RuveDodWrap_Write(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, RuveDodCallback callback, void *clientData) {
   return RuveDod_Write(handle, startSector, numSectors, buffer, callback, clientData);
}

RuveDodError RuveDodWrap_Sync(DiskHandle handle, RuveDodCallback callback, void *clientData) {
   (void)clientData;
   // RuveDod_Sync has no parameter for clientData, so it is dropped. The callback is still handed
   // on instead of being filtered here, which leaves the verdict on a non-null one to the disk
   // library.
   return RuveDod_Sync(handle, callback);
}

RuveDodError RuveDodWrap_DBGet(DiskHandle handle, const char *key, char **value) {
   return RuveDod_DBGet(handle, key, value);
}

RuveDodError RuveDodWrap_DBSet(DiskHandle handle, const char *key, const char *value) {
   return RuveDod_DBSet(handle, key, value);
}

// There is no RuveDodError here, so a failure can show only in the returned pointer, which is
// passed on without a copy.
char **RuveDodWrap_DBEnum(DiskHandle handle) {
   return RuveDod_DBEnum(handle);
}

RuveDodError RuveDodWrap_GetContentID(DiskHandle handle, uint32_t *cid) {
   return RuveDod_GetContentID(handle, cid);
}

RuveDodError RuveDodWrap_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t *chunkSectors) {
   return RuveDod_GetSectorChunkSize(handle, linkOffset, numLinks, chunkSectors);
}

RuveDodError RuveDodWrap_GetAllocatedSectorChunksInRange(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, RuveDodProgressFn progressFn, void *progressData, uint64_t *nbBits,
   BitVector **bitVector) {
   // The entry point takes one argument more than the slot offers. It is fixed to 0 between
   // startSector and progressFn, so the server has no way to set it. Keep its place when editing
   // the call, because a literal 0 also converts to a null pointer and a shifted list may be
   // harder to spot.
   return RuveDodGetAllocatedSectorChunksInRangeInt(handle, linkOffset, numLinks, chunkSectors,
                                                    startSector, 0, progressFn, progressData,
                                                    nbBits, bitVector);
}

RuveDodError RuveDodWrap_GetInfo(DiskHandle handle, RuveDodInfo **info) {
   return RuveDod_GetInfo(handle, info);
}

// The answer is constant and the handle is never looked at. A caller that reads grainSectors
// afterwards finds whatever it had stored there itself, so it should initialize the variable
// before the call.
RuveDodError RuveDodWrap_IsSparse(DiskHandle handle, uint8_t *isSparse, uint64_t *unused,
                                  uint64_t *grainSectors) {
   (void)handle;
   (void)unused;
   (void)grainSectors;
   // A null isSparse is allowed and still gives success.
   if (isSparse != nullptr) {
      *isSparse = 0;
   }
   return RUVEDOD_SUCCESS;
}

// Takes back what GetInfo delivered, so that the server can release it through the same table.
void RuveDodWrap_FreeInfo(RuveDodInfo *info) {
   RuveDod_FreeInfo(info);
}

char *RuveDodWrap_BlockTrackFileName(DiskHandle handle) {
   return RuveDod_BlockTrackFileName(handle);
}

RuveDodError RuveDodWrap_BlockTrackSetFileName(DiskHandle handle) {
   return RuveDod_BlockTrackSetFileName(handle);
}

RuveDodError RuveDodWrap_BlockTrackRdmClone(const char *changeTrackPath, DiskHandle dst) {
   return RuveDod_BlockTrackRdmClone(changeTrackPath, dst);
}

RuveDodError RuveDodWrap_SidecarUpdateDDB(DiskHandle handle) {
   return RuveDod_SidecarUpdateDDB(handle);
}

RuveDodError RuveDodWrap_PostCloneRDM(const char *srcPath, const char *dstPath,
                                      RuveDodProgressFn progressFn, void *progressData) {
   // RuveDod_PostCloneRDM takes the progress function as an untyped pointer. Converting a function
   // pointer to void * is only conditionally supported in C++, though POSIX platforms allow it,
   // and the receiver has to cast back to exactly RuveDodProgressFn before calling it.
   return RuveDod_PostCloneRDM(srcPath, dstPath, reinterpret_cast<void *>(progressFn),
                               progressData);
}

RuveDodError RuveDodWrap_GetEncryptionKey(DiskHandle handle, char **keySafeText,
                                          uint32_t *keyId) {
   return RuveDod_GetEncryptionKey(handle, keySafeText, keyId);
}

RuveDodError RuveDodWrap_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                          uint32_t keyId) {
   return RuveDod_SetEncryptionKey(handle, keySafeText, keyId);
}

const char *RuveDodWrap_Err2String(RuveDodError error) {
   return RuveDod_Err2String(error);
}

bool RuveDodWrap_IsSuccess(RuveDodError error) {
   return RuveDod_IsSuccess(error);
}

// The code is extracted by the disk library, while the next two accessors take their fields out of
// the error right here. A change of the error layout therefore has to reach both places.
uint32_t RuveDodWrap_GetErrorCode(RuveDodError error) {
   return RuveDod_ErrorCode(error);
}

uint32_t RuveDodWrap_GetFileIOError(RuveDodError error) {
   // Takes bits 12 to 15, so the result is 0 to 15. For 0x00053007 the shift gives 0x53 and the
   // mask leaves 3.
   return (error >> 12) & 15;
}

uint32_t RuveDodWrap_GetSystemError(RuveDodError error) {
   // Takes what lies above bit 15, so 0x00053007 gives 5. Nothing checks that the error carries a
   // system error at all, so the caller has to know that from the error code first.
   return error >> 16;
}

RuveDodError RuveDodWrap_Unlink(const char *path, void *openParams) {
   return RuveDod_Unlink(path, openParams);
}

// Begin returns a status but no token, so the path is the one thing that can connect it with a
// later ZindleHintComplete.
RuveDodError RuveDodWrap_ZindleHintBegin(const char *path, uint32_t a, uint32_t b) {
   return RuveDod_ZindleHintBegin(path, a, b);
}

RuveDodError RuveDodWrap_ZindleHintComplete(const char *path) {
   return RuveDod_ZindleHintComplete(path);
}

} // extern "C"
