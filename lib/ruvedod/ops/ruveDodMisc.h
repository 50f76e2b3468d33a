/*
 * Smaller services of the disk library over an open disk: keys, allocation queries, hints and
 * the disk database. The helpers it once also held have headers of their own, included here.
 */
#pragma once

#include <cstdint>

#include "diskgeo/diskGeometry.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodAdapterType.h"
#include "ruvedod/base/ruveDodObjType.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/base/ruveDodRelativeName.h"
#include "ruvedod/base/ruveDodUuid.h"

struct BitVector;
struct HashTable;
struct RuveDodCreateParam;
struct CryptoCipher;
struct DiskChainInfo;
struct CryptoKey;
struct KeySafeUserRing;
struct ObjLibExtParams;

extern "C" {
/*
 * The key safe of an open disk as text (NULL when it has none; release with
 * Crypto_ZeroFreeText) and its key id.
 */
RuveDodError RuveDod_GetEncryptionKey(DiskHandle handle, char **keySafeText, uint32_t *keyId);
RuveDodError RuveDod_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                      uint32_t keyId);
/* A new user key ring holding the key. */
RuveDodError RuveDodCreateUserRingFromCipherCtx(CryptoKey *key, KeySafeUserRing **ring);
RuveDodError RuveDodGetRingCipher(const KeySafeUserRing *ring, const CryptoCipher **cipher);

RuveDodError RuveDod_SetPerformanceHint(DiskHandle handle, uint32_t hint);
/* Live-migration hints act only on the hypervisor host: here both succeed at once. */
RuveDodError RuveDod_ZindleHintBegin(const char *path, uint32_t a, uint32_t b);
RuveDodError RuveDod_ZindleHintComplete(const char *path);
RuveDodError RuveDod_ReencryptDescriptor(DiskHandle handle, void *arg);
RuveDodError RuveDodPostCreateHook(DiskHandle handle, void *createParam);
/* Called once per extent: (clientData, extent file name, number of extents, index). */
typedef void (*RuveDodEnumExtentsFn)(void *clientData, const char *extentFileName,
                                     int32_t numExtents, int32_t index);
/*
 * The extents of a one-link disk, in order; with onlyFileBacked a link on another object
 * back-end than plain files calls nothing.
 */
RuveDodError RuveDodEnumExtents(const char *path, void *openParams, uint8_t onlyFileBacked,
                                RuveDodEnumExtentsFn callback, void *clientData);
RuveDodError RuveDod_EnumExtents(const char *path, void *openParams,
                                 RuveDodEnumExtentsFn callback, void *clientData);
RuveDodError RuveDodEnumExtentsFromInfo(const DiskChainInfo *chainInfo, uint8_t onlyFileBacked,
                                        RuveDodEnumExtentsFn callback, void *clientData);
/* The single extent's file name (the object id on object back-ends), allocated. */
RuveDodError RuveDod_GetObjectId(DiskHandle handle, char **id);
/* The object URI of a native-snapshot-capable parent; SUCCESS and NULL without a hint. */
RuveDodError RuveDodGetParentObjectUri(const char *childPath, const char *parentFileNameHint,
                                       void *openParams, char **uri);

/*
 * The work of RuveDod_GetAllocatedSectorChunksInRange (ruveDod.h), which the wrapper table
 * reaches directly: a bit vector of the chunks of chunkSectors sectors from startSector on that hold data in the links
 * asked for; *nbBits is the most bits wanted on entry and the bits returned on exit.
 */
RuveDodError RuveDodGetAllocatedSectorChunksInRangeInt(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, uint32_t flags, RuveDodAllocProgressFn progressFn, void *progressData,
   uint64_t *nbBits, BitVector **bitVector);
uint64_t RuveDodMinGrainSize(DiskHandle handle, const DiskChainInfo *chainInfo,
                             uint32_t lastLink, uint32_t firstLink);
/*
 * Matches an I/O-filter configuration with the handle: an I/O-filter policy cannot be read
 * here (FILTLIB systemError); any other configuration matches and is copied out.
 */
RuveDodError RuveDod_MatchFilterConfigWithHandle(DiskHandle handle, const char *config,
                                                 const char *policy, char **configCopy,
                                                 void *passThrough, uint8_t *matched);
/* Reads "logicalSectorSize" of the whole chain; always SUCCESS. */
RuveDodError RuveDodCheckLogicalSectorSize(DiskHandle handle, void *unused);

/*
 * The disk database through a handle. A get answers SUCCESS and NULL for a missing key. A set
 * of a key or value that would not read back as written is refused with INVAL.
 */
RuveDodError RuveDodDBGet(DiskHandle handle, const char *key, uint8_t requireFullChain,
                          char **value);
RuveDodError RuveDodDBSet(DiskHandle handle, const char *key, const char *value,
                          uint8_t requireFullChain, uint8_t noWrite);
RuveDodError RuveDodDBRemove(DiskHandle handle, const char *key, uint8_t noWrite);
/* True only when the key exists (full chain) and its whole value is a decimal number. */
bool RuveDodDBGetU32(DiskHandle handle, const char *key, uint32_t *out);
/* Whether a bulk copy leaves the key behind under these copy flags. */
bool RuveDodDBCopySkip(const char *key, uint32_t copyFlags);
/* Copies the source's keys that the flags let through; the destination is written once. */
RuveDodError RuveDodDBCopy(DiskHandle source, DiskHandle destination, uint8_t noWrite,
                           uint32_t copyFlags);
RuveDodError RuveDodDBCopyEntry(DiskHandle source, DiskHandle destination, const char *key,
                                uint8_t requireFullChain, uint8_t noWrite);
/* The two sector-size keys, without the full chain and without writing the destination. */
RuveDodError RuveDodDBCopySectorSizes(DiskHandle source, DiskHandle destination);
/* The trimmed, non-empty items of a delimited text as the keys of a 64-bucket set. */
HashTable *RuveDodParseList(const char *text, char delimiter, uint8_t stripSpif);
/* Adds an item to, or removes it from, a delimited key; an empty result removes the key. */
RuveDodError RuveDod_DBSetDelimited(DiskHandle handle, uint8_t add, const char *key,
                                    char delimiter, const char *item);

/* The name of allocation type 1, 3 or 5; any other type stops the process. */
const char *RuveDodAllocTypeName(uint32_t type);
/* The disk's adapter into param->adapterType: 5 without the key, INVAL for an unknown name. */
RuveDodError RuveDodGetAdapterType(DiskHandle handle, RuveDodCreateParam *param);
/* The three geometry keys (or the BIOS ones); only the last follows noWrite. */
RuveDodError RuveDodSetGeometryDDB(DiskHandle handle, const DiskGeometry *geometry, uint8_t bios,
                                   uint8_t requireFullChain, uint8_t noWrite);
RuveDodError RuveDod_GetContentID(DiskHandle handle, uint32_t *cid);
/* The cipher of the top link's data key; 0 when the disk is not encrypted. */
RuveDodError RuveDodGetKeyCipher(DiskHandle handle, uint64_t *cipher);
RuveDodError RuveDodIsDigest(DiskHandle handle, uint8_t *isDigest);
/* True unless "deletable" is "false"; any other text than "true" gives INVALIDDISK. */
RuveDodError RuveDodIsDeletable(DiskHandle handle, uint8_t requireFullChain, uint8_t *deletable);
RuveDodError RuveDodIsDirty(DiskHandle handle, uint8_t *dirty);
/*
 * "nativeDeltaBytes" (unless deltaBytes is all ones) and "nativeDeltaBytesIsEstimate"; a redo
 * log (a parent hint without a native parent hint) is refused with INVAL.
 */
RuveDodError RuveDod_SetDeltaBytes(DiskHandle handle, uint64_t deltaBytes, uint8_t isEstimate);
}
