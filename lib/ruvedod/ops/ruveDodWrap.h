/*
 * The wrapper table of the NFC file server: one slot per disk-library service the server
 * uses, so that the server never calls the disk library by name. Most wrappers forward to one
 * entry point; the create and clone wrappers build the creation parameter block from the
 * server's plain arguments and its conversion flags; a few decode RuveDodError values.
 *
 * The table's layout is fixed by slot number: slot n sits at n pointers from the start, and
 * each slot the server never uses is an unusedN member that stays NULL. RuveDod_Init
 * publishes the table through RuveDodWrapperTable.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "objlib/objLibTypes.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodError.h"

/* The interface passes these types by pointer alone, so forward declarations are enough and the
   header does not pull in their definitions. Code that reads or fills their fields has to include
   the defining headers itself. */
struct BitVector;
struct RuveDodCreateParam;
struct RuveDodCryptoCreateParam;
struct RuveDodInfo;

/* The NFC conversion flags the wrappers read (the NFC client's own bits, not creation flags). */
enum : uint32_t {
   /* The values are separate single bits and may be combined: 0x4010 is RUVEDOD_WRAP_NFC_SESPARSE
      together with RUVEDOD_WRAP_NFC_OVERWRITE. Test them with a mask, not with ==. The fixed
      uint32_t type keeps such a combination unsigned and as wide as the nfcFlags arguments. */
   RUVEDOD_WRAP_NFC_OVERWRITE = 0x10,
   RUVEDOD_WRAP_NFC_SESPARSE = 0x4000,
   RUVEDOD_WRAP_NFC_CLONE_ADAPTER = 0x10000,
   RUVEDOD_WRAP_NFC_NO_DIGEST = 0x20000,
   RUVEDOD_WRAP_NFC_NATIVE_SNAPSHOT = 0x80000,
   RUVEDOD_WRAP_NFC_FIRST_CLASS = 0x200000,
   RUVEDOD_WRAP_NFC_KEEP_FILTERS = 0x400000,
};

/* Creation flags only the wrappers set; the create code itself never reads them. */
enum : uint32_t {
   /* These bits belong to a different flag word than the NFC bits above. Overwrite is 0x10 there
      and 0x2000 here, so an NFC value has to be translated bit by bit and must not be copied into
      the creation flags. */
   RUVEDOD_WRAP_CREATE_FLAG_CLONE = 0x1000,
   RUVEDOD_WRAP_CREATE_FLAG_OVERWRITE = 0x2000,
};

/*
 * The server's options of child and space-efficient creates and clones: the parent a child
 * clone goes under (NULL: the source's own parent) and the space-efficient grain in sectors.
 */
struct RuveDodWrapGrainInfo {
   /* A plain borrowed string, so it has to stay valid for the length of the call. A child create
      receives its parent as an open handle instead, as the first argument of CreateChildEx. */
   const char *parentPath;
   /* It is 32 bits wide, as in CreateSESparse, whereas the hosted sparse creates take a 64-bit
      grain. A value moved from those to here has to fit into 32 bits. */
   uint32_t grainSectors;
};

/*
 * The disk-library calls the create and clone wrappers end in. The wrappers reach them
 * through RuveDodWrapTargets, which a test may point at a recording set.
 */
struct RuveDodWrapTargetOps {
   /* The new disk is described by the parameter block alone. The four members have no default
      initializers, so a replacement set has to fill each one that will be called; a member left
      out of an initializer is null. */
   RuveDodError (*Create)(RuveDodCreateParam *param, RuveDodProgressFn progressFn,
                          void *progressData);
   /* The parent comes as a handle, so it has to be open before the call. */
   RuveDodError (*CreateChild)(DiskHandle parent, RuveDodCreateParam *param,
                               RuveDodProgressFn progressFn, void *progressData);
   /* The source is an open handle, and the destination is described by the parameter block. */
   RuveDodError (*Clone)(DiskHandle src, RuveDodCreateParam *param,
                         RuveDodProgressFn progressFn, void *progressData);
   /* The parent is named by path here, not by handle as in CreateChild, and it stands beside the
      parameter block instead of inside it. A replacement has to accept the trailing reserved
      argument too, or its type will not match. */
   RuveDodError (*CloneChild)(DiskHandle src, const char *parentPath, RuveDodCreateParam *param,
                              RuveDodProgressFn progressFn, void *progressData,
                              uint32_t reserved);
};

/* A create of a hosted disk whose type-specific argument is a byte (3, 8). */
typedef RuveDodError (*RuveDodWrapCreateByteFn)(uint32_t adapter,
                                                RuveDodCryptoCreateParam *crypto,
                                                const char *path, uint64_t capacity,
                                                uint8_t option, RuveDodProgressFn progressFn,
                                                void *progressData);
/* A create of a hosted sparse disk with its grain in sectors (2, 7, 22). */
typedef RuveDodError (*RuveDodWrapCreateGrainFn)(uint32_t adapter,
                                                 RuveDodCryptoCreateParam *crypto,
                                                 const char *path, uint64_t capacity,
                                                 uint64_t grainSectors,
                                                 RuveDodProgressFn progressFn,
                                                 void *progressData);
/* Shared by slots 4 and 5, so a change here alters both. thin and digest are neighbouring bytes of
   the same type, and the compiler will not notice if they are exchanged. RuveDodWrapCreateKravoInt
   has a further byte, zeroed, between them, so an argument list cannot be copied from one to the
   other unchanged. */
typedef RuveDodError (*RuveDodWrapCreateKravoFn)(uint32_t adapter,
                                                 RuveDodCryptoCreateParam *crypto,
                                                 const char *path, uint64_t capacity,
                                                 uint8_t thin, uint8_t digest, uint32_t nfcFlags,
                                                 RuveDodProgressFn progressFn,
                                                 void *progressData, ObjLibObjType objType,
                                                 const char *spifSpecList);
/* A clone without object parameters (hosted 8 with its byte, hosted 7 with its grain). */
typedef RuveDodError (*RuveDodWrapCloneByteFn)(DiskHandle src, uint32_t adapter,
                                               RuveDodCryptoCreateParam *crypto,
                                               const char *path, uint64_t capacity,
                                               uint8_t option, RuveDodProgressFn progressFn,
                                               void *progressData);
/* Apart from the name, this differs from the byte form in the width of one argument. Keep the two
   types apart: a grain of 256 sectors squeezed into the uint8_t option would become 0, while 128
   would still pass and hide the mistake. */
typedef RuveDodError (*RuveDodWrapCloneGrainFn)(DiskHandle src, uint32_t adapter,
                                                RuveDodCryptoCreateParam *crypto,
                                                const char *path, uint64_t capacity,
                                                uint64_t grainSectors,
                                                RuveDodProgressFn progressFn,
                                                void *progressData);
/* A clone whose destination gets object parameters under a policy. */
typedef RuveDodError (*RuveDodWrapClonePolicyFn)(DiskHandle src, uint32_t adapter,
                                                 RuveDodCryptoCreateParam *crypto,
                                                 const char *path, uint64_t capacity,
                                                 RuveDodProgressFn progressFn,
                                                 void *progressData, const char *policy,
                                                 const char *spifSpecList);

/* The type of a slot that nothing fills and the server never calls. */
typedef void (*RuveDodWrapUnusedFn)(void);

/* Slot n at offset n * sizeof(void *). */
struct RuveDodWrapTable {
   /* The null default lets the table's initializer skip the fillers. They look idle but hold the
      numbering: without these four, CreateKravo would move from slot 4 to slot 0. The layout also
      relies on function pointers being as large as void *, which the slot checks in the source
      file confirm at compile time. */
   RuveDodWrapUnusedFn unused0 = nullptr; /* 0: nothing fills it */
   RuveDodWrapUnusedFn unused1 = nullptr; /* 1: nothing fills it */
   RuveDodWrapUnusedFn unused2 = nullptr; /* 2: nothing fills it */
   RuveDodWrapUnusedFn unused3 = nullptr; /* 3: nothing fills it */
   /* Both Kravo creates have the same signature, so the server chooses between them by slot number
      alone. */
   RuveDodWrapCreateKravoFn CreateKravo;                                       /* 4 */
   RuveDodWrapCreateKravoFn CreateKravoEx;                                     /* 5 */
   /* The hosted types do not stand in numeric order: slots 6 to 10 are types 8, 7, 3, 2 and 22.
      Slots 6 and 8 share one function type, as do 7, 9 and 10, so entries exchanged within such a
      group would still compile and pass the offset checks. */
   RuveDodWrapCreateByteFn CreateType8;                                        /* 6 */
   RuveDodWrapCreateGrainFn CreateType7;                                       /* 7 */
   RuveDodWrapCreateByteFn CreateType3;                                        /* 8 */
   RuveDodWrapCreateGrainFn CreateType2;                                       /* 9 */
   RuveDodWrapCreateGrainFn CreateType22;                                      /* 10 */
   /* There is no capacity argument, unlike in the other creates. Flags and a grain can be given
      only through the Ex form in the next slot. */
   RuveDodError (*CreateChild)(DiskHandle parent, uint32_t adapter,
                               RuveDodCryptoCreateParam *crypto, const char *childPath,
                               RuveDodProgressFn progressFn, void *progressData); /* 11 */
   /* Adds the NFC flags and the grain block between the path and the progress function. The
      remaining arguments keep the order of CreateChild. */
   RuveDodError (*CreateChildEx)(DiskHandle parent, uint32_t adapter,
                                 RuveDodCryptoCreateParam *crypto, const char *childPath,
                                 uint32_t nfcFlags, const RuveDodWrapGrainInfo *grainInfo,
                                 RuveDodProgressFn progressFn, void *progressData); /* 12 */
   /* path names the new disk and devicePath the device. The device arguments stand behind the
      progress pair, unlike the type-specific arguments of the other creates, which come before it. */
   RuveDodError (*CreateRDM)(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                             const char *path, uint64_t capacity, RuveDodProgressFn progressFn,
                             void *progressData, uint8_t physical,
                             const char *devicePath);                           /* 13 */
   /* The grain is a plain 32-bit argument here, while the child create and the space-efficient
      clone receive theirs inside RuveDodWrapGrainInfo. */
   RuveDodError (*CreateSESparse)(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                  const char *path, uint64_t capacity, uint32_t grainSectors,
                                  RuveDodProgressFn progressFn, void *progressData); /* 14 */
   /* Works on a handle that is already open, so it belongs between Open and Close. */
   RuveDodError (*FinalizeCopiedChild)(DiskHandle handle, RuveDodProgressFn progressFn,
                                       void *progressData);                     /* 15 */
   /* The result is a status and the handle arrives through out, so check the status before using
      *out. */
   RuveDodError (*Open)(const char *path, uint32_t flags, void *openParams,
                        DiskHandle *out);                                       /* 16 */
   /* Closing can report an error too, so the result should not be dropped. The handle must not be
      used in another slot afterwards. */
   RuveDodError (*Close)(DiskHandle handle);                                    /* 17 */
   /* No buffer length is passed. The caller has to provide room for numSectors whole sectors,
      because a shorter buffer cannot be detected from these arguments. */
   RuveDodError (*Read)(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                        void *buffer, RuveDodCallback callback, void *clientData); /* 18 */
   /* Mirrors Read with a const source buffer, and the same rule holds: it must contain numSectors
      whole sectors. */
   RuveDodError (*Write)(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                         const void *buffer, RuveDodCallback callback,
                         void *clientData);                                     /* 19 */
   /* Without this filler Sync would land in slot 20, which is offset 160 instead of 168 with
      8-byte pointers, and the later slots would shift with it. */
   RuveDodWrapUnusedFn unused20 = nullptr; /* 20: nothing fills it */
   /* Has the callback pair of Read and Write but follows a different rule, given at the
      declaration of RuveDodWrap_Sync below. */
   RuveDodError (*Sync)(DiskHandle handle, RuveDodCallback callback,
                        void *clientData);                                      /* 21 */
   RuveDodWrapUnusedFn unused22 = nullptr; /* 22: nothing fills it */
   /* The last two arguments are both const char *, first the policy and then the spec list.
      Exchanging them compiles, so check the order at each call. */
   RuveDodWrapClonePolicyFn CloneKravo;                                        /* 23 */
   /* The same as slot 23 with one more byte, thin, between the capacity and the progress function. */
   RuveDodError (*CloneKravoEx)(DiskHandle src, uint32_t adapter,
                                RuveDodCryptoCreateParam *crypto, const char *path,
                                uint64_t capacity, uint8_t thin, RuveDodProgressFn progressFn,
                                void *progressData, const char *policy,
                                const char *spifSpecList);                      /* 24 */
   /* allocation and nfcFlags are neighbours of the same uint32_t type, so the compiler accepts
      them in either order. CloneChildEx below has no allocation argument, otherwise its list is
      the same. */
   RuveDodError (*CloneSESparse)(DiskHandle src, uint32_t adapter,
                                 RuveDodCryptoCreateParam *crypto, const char *path,
                                 uint64_t capacity, uint32_t allocation, uint32_t nfcFlags,
                                 const RuveDodWrapGrainInfo *grainInfo,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 const char *policy, const char *spifSpecList); /* 25 */
   /* Shares its signature with CloneKravo, so it has no place for a parent path. A clone that
      needs a particular parent has to go through CloneChildEx and its grain block. */
   RuveDodWrapClonePolicyFn CloneChild;                                        /* 26 */
   /* Here grainInfo carries two separate things, the parent path and the grain, so a caller that
      cares about just one of them still has to give the other a meaningful value. */
   RuveDodError (*CloneChildEx)(DiskHandle src, uint32_t adapter,
                                RuveDodCryptoCreateParam *crypto, const char *path,
                                uint64_t capacity, uint32_t nfcFlags,
                                const RuveDodWrapGrainInfo *grainInfo,
                                RuveDodProgressFn progressFn, void *progressData,
                                const char *policy, const char *spifSpecList);  /* 27 */
   /* Slots 28 and 29 take neither a policy nor a spec list, unlike the clones in slots 23 to 27. */
   RuveDodWrapCloneByteFn CloneType8;                                          /* 28 */
   RuveDodWrapCloneGrainFn CloneType7;                                         /* 29 */
   RuveDodWrapUnusedFn unused30 = nullptr; /* 30: nothing fills it */
   /* The value comes back through a pointer, and the status tells whether there is one. Look at
      *value only after a successful call. */
   RuveDodError (*DBGet)(DiskHandle handle, const char *key, char **value);     /* 31 */
   RuveDodError (*DBSet)(DiskHandle handle, const char *key, const char *value); /* 32 */
   RuveDodWrapUnusedFn unused33 = nullptr; /* 33: nothing fills it */
   /* Returns its result directly, while its neighbours DBGet and DBSet return a status, so the
      RuveDodError helpers cannot be applied to it. */
   char **(*DBEnum)(DiskHandle handle);                                         /* 34 */
   /* Both outputs are uint64_t but differ in unit, sectors for the capacity and bytes for the
      space used. Convert one of them before comparing the two. */
   RuveDodError (*GetSparseDiskInfo)(DiskHandle handle, uint64_t *capacity,
                                     uint64_t *spaceUsed);                      /* 35 */
   RuveDodError (*GetType)(DiskHandle handle, uint32_t *type);                  /* 36 */
   RuveDodWrapUnusedFn unused37 = nullptr; /* 37: nothing fills it */
   /* A content ID is a plain 32-bit value. The disk's own ID has a getter and a setter, but the
      parent's ID in slot 40 can only be read through this table. */
   RuveDodError (*GetContentID)(DiskHandle handle, uint32_t *cid);              /* 38 */
   RuveDodError (*SetContentID)(DiskHandle handle, uint32_t cid);               /* 39 */
   RuveDodError (*GetParentContentID)(DiskHandle handle, uint32_t *cid);        /* 40 */
   RuveDodWrapUnusedFn unused41 = nullptr; /* 41: nothing fills it */
   RuveDodWrapUnusedFn unused42 = nullptr; /* 42: nothing fills it */
   /* Takes the same link range as the next slot and delivers a chunk size of the type that slot
      expects, so a caller can ask here first and pass the answer on with unchanged linkOffset and
      numLinks. */
   RuveDodError (*GetSectorChunkSize)(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                      uint64_t *chunkSectors);                  /* 43 */
   /* The answer has two parts, a bit count and a bit vector, and both pointers are outputs.
      chunkSectors is an input here, whereas in slot 43 it is the result. */
   RuveDodError (*GetAllocatedSectorChunksInRange)(
      DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
      uint64_t startSector, RuveDodProgressFn progressFn, void *progressData, uint64_t *nbBits,
      BitVector **bitVector);                                                   /* 44 */
   RuveDodWrapUnusedFn unused45 = nullptr; /* 45: nothing fills it */
   /* The structure is handed out by pointer and goes back through FreeInfo in slot 50, so the two
      calls come in pairs. */
   RuveDodError (*GetInfo)(DiskHandle handle, RuveDodInfo **info);              /* 46 */
   /* The slot has room for more outputs than its wrapper fills, so a successful status does not
      mean that grainSectors was written. */
   RuveDodError (*IsSparse)(DiskHandle handle, uint8_t *isSparse, uint64_t *unused,
                            uint64_t *grainSectors);                            /* 47 */
   RuveDodWrapUnusedFn unused48 = nullptr; /* 48: nothing fills it */
   RuveDodWrapUnusedFn unused49 = nullptr; /* 49: nothing fills it */
   void (*FreeInfo)(RuveDodInfo *info);                                         /* 50 */
   RuveDodWrapUnusedFn unused51 = nullptr; /* 51: nothing fills it */
   /* Another slot that returns a pointer instead of a status, unlike the setter beside it. */
   char *(*BlockTrackFileName)(DiskHandle handle);                              /* 52 */
   RuveDodError (*BlockTrackSetFileName)(DiskHandle handle);                    /* 53 */
   RuveDodWrapUnusedFn unused54 = nullptr; /* 54: nothing fills it */
   /* The source side is a path while the destination is an open handle, so the destination has to
      be opened before this call. */
   RuveDodError (*BlockTrackRdmClone)(const char *changeTrackPath, DiskHandle dst); /* 55 */
   RuveDodWrapUnusedFn unused56 = nullptr; /* 56: nothing fills it */
   RuveDodWrapUnusedFn unused57 = nullptr; /* 57: nothing fills it */
   RuveDodError (*SidecarUpdateDDB)(DiskHandle handle);                         /* 58 */
   /* Both disks are named by path, so no handles are needed here. The source comes first, and the
      two strings have the same type, so a mix-up would compile. */
   RuveDodError (*PostCloneRDM)(const char *srcPath, const char *dstPath,
                                RuveDodProgressFn progressFn, void *progressData); /* 59 */
   /* Has two outputs, a text and a number. SetEncryptionKey takes the same pair by value in the
      same order. */
   RuveDodError (*GetEncryptionKey)(DiskHandle handle, char **keySafeText,
                                    uint32_t *keyId);                           /* 60 */
   RuveDodError (*SetEncryptionKey)(DiskHandle handle, const char *keySafeText,
                                    uint32_t keyId);                            /* 61 */
   /* The first argument is ignored but still has to be passed to keep the others in place. The
      result is what the crypto argument of the create and clone slots accepts, and it is released
      through slot 63, not with a plain delete or free, because it owns a ring. */
   RuveDodError (*CreateCryptoParam)(uint8_t unused, const char *keyServerId, const char *keyId,
                                     RuveDodCryptoCreateParam **out);           /* 62 */
   void (*FreeCryptoParam)(RuveDodCryptoCreateParam *param);                    /* 63 */
   RuveDodWrapUnusedFn unused64 = nullptr; /* 64: nothing fills it */
   /* Slots 65 to 69 work on the error value alone. They need no handle, so they can be used after
      a failed Open as well. */
   const char *(*Err2String)(RuveDodError error);                               /* 65 */
   bool (*IsSuccess)(RuveDodError error);                                       /* 66 */
   /* This slot and the next two each take one part of the same packed value, so pass them the
      original error and not the result of another accessor. */
   uint32_t (*GetErrorCode)(RuveDodError error);                                /* 67 */
   uint32_t (*GetFileIOError)(RuveDodError error);                              /* 68 */
   uint32_t (*GetSystemError)(RuveDodError error);                              /* 69 */
   RuveDodWrapUnusedFn unused70 = nullptr; /* 70: nothing fills it */
   RuveDodError (*Unlink)(const char *path, void *openParams);                  /* 71 */
   /* Four fillers in a row bridge slots 72 to 75 and keep ZindleHintBegin at number 76. */
   RuveDodWrapUnusedFn unused72 = nullptr; /* 72: nothing fills it */
   RuveDodWrapUnusedFn unused73 = nullptr; /* 73: nothing fills it */
   RuveDodWrapUnusedFn unused74 = nullptr; /* 74: nothing fills it */
   RuveDodWrapUnusedFn unused75 = nullptr; /* 75: nothing fills it */
   RuveDodError (*ZindleHintBegin)(const char *path, uint32_t a, uint32_t b);   /* 76 */
   /* The last slot. A member added behind it also needs a higher RUVEDOD_WRAP_TABLE_SLOTS, while
      one added before it would renumber the slots that the server addresses. */
   RuveDodError (*ZindleHintComplete)(const char *path);                        /* 77 */
};

/* One more than the highest slot number, since counting starts at 0. It feeds the size check in
   the source file and has to grow together with the table. */
#define RUVEDOD_WRAP_TABLE_SLOTS 78

extern "C" {
/* The table RuveDod_Init publishes. */
extern const RuveDodWrapTable RuveDodWrapTableDefault;
/* The disk-library calls of the create and clone wrappers; never NULL. */
extern const RuveDodWrapTargetOps *RuveDodWrapTargets;
/* Exposed by name so that code which redirected RuveDodWrapTargets can point it back here. */
extern const RuveDodWrapTargetOps RuveDodWrapTargetsDefault;

/* Disk types in the NFC numbering, from a create type; 0 for the types NFC has no number for. */
uint32_t RuveDodWrapNfcDiskType(uint32_t createType);

/* Creates. */
RuveDodError RuveDodWrapCreateKravoInt(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                       const char *path, uint64_t capacity, uint8_t thin,
                                       uint8_t zeroed, uint8_t digest, uint32_t nfcFlags,
                                       RuveDodProgressFn progressFn, void *progressData,
                                       ObjLibObjType objType, const char *spifSpecList);
/* The table stores this function without a cast, so its signature has to match
   RuveDodWrapCreateKravoFn exactly. A changed parameter means changing the typedef and with it
   CreateKravoEx. The same bond holds for the other wrappers and their slots. */
RuveDodError RuveDodWrap_CreateKravo(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint8_t thin,
                                     uint8_t digest, uint32_t nfcFlags,
                                     RuveDodProgressFn progressFn, void *progressData,
                                     ObjLibObjType objType, const char *spifSpecList);
/* The Ex suffix is needed because functions with C linkage cannot be overloaded. */
RuveDodError RuveDodWrap_CreateKravoEx(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                       const char *path, uint64_t capacity, uint8_t thin,
                                       uint8_t digest, uint32_t nfcFlags,
                                       RuveDodProgressFn progressFn, void *progressData,
                                       ObjLibObjType objType, const char *spifSpecList);
/* allocate arrives in the option byte of RuveDodWrapCreateByteFn. CreateType3 uses the same byte
   under the name preallocate. */
RuveDodError RuveDodWrap_CreateType8(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint8_t allocate,
                                     RuveDodProgressFn progressFn, void *progressData);
RuveDodError RuveDodWrap_CreateType3(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint8_t preallocate,
                                     RuveDodProgressFn progressFn, void *progressData);
/* Types 2, 7 and 22 have identical parameter lists, so only the function name decides which type
   of disk is made. */
RuveDodError RuveDodWrap_CreateType2(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint64_t grainSectors,
                                     RuveDodProgressFn progressFn, void *progressData);
RuveDodError RuveDodWrap_CreateType7(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                     const char *path, uint64_t capacity, uint64_t grainSectors,
                                     RuveDodProgressFn progressFn, void *progressData);
RuveDodError RuveDodWrap_CreateType22(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                      const char *path, uint64_t capacity,
                                      uint64_t grainSectors, RuveDodProgressFn progressFn,
                                      void *progressData);
RuveDodError RuveDodWrap_CreateRDM(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                   const char *path, uint64_t capacity,
                                   RuveDodProgressFn progressFn, void *progressData,
                                   uint8_t physical, const char *devicePath);
/* grainSectors is 32 bits here but 64 bits in the three creates above, so a larger value would be
   cut off in the conversion. */
RuveDodError RuveDodWrap_CreateSESparse(uint32_t adapter, RuveDodCryptoCreateParam *crypto,
                                        const char *path, uint64_t capacity,
                                        uint32_t grainSectors, RuveDodProgressFn progressFn,
                                        void *progressData);
RuveDodError RuveDodWrap_CreateChild(DiskHandle parent, uint32_t adapter,
                                     RuveDodCryptoCreateParam *crypto, const char *childPath,
                                     RuveDodProgressFn progressFn, void *progressData);
RuveDodError RuveDodWrap_CreateChildEx(DiskHandle parent, uint32_t adapter,
                                       RuveDodCryptoCreateParam *crypto, const char *childPath,
                                       uint32_t nfcFlags, const RuveDodWrapGrainInfo *grainInfo,
                                       RuveDodProgressFn progressFn, void *progressData);

/* Clones. */
RuveDodError RuveDodWrap_CloneKravo(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, RuveDodProgressFn progressFn,
                                    void *progressData, const char *policy,
                                    const char *spifSpecList);
/* thin stands before progressFn. A list written for CloneKravo is one argument short here, and the
   compiler reports that. */
RuveDodError RuveDodWrap_CloneKravoEx(DiskHandle src, uint32_t adapter,
                                      RuveDodCryptoCreateParam *crypto, const char *path,
                                      uint64_t capacity, uint8_t thin,
                                      RuveDodProgressFn progressFn, void *progressData,
                                      const char *policy, const char *spifSpecList);
RuveDodError RuveDodWrap_CloneSESparse(DiskHandle src, uint32_t adapter,
                                       RuveDodCryptoCreateParam *crypto, const char *path,
                                       uint64_t capacity, uint32_t allocation,
                                       uint32_t nfcFlags, const RuveDodWrapGrainInfo *grainInfo,
                                       RuveDodProgressFn progressFn, void *progressData,
                                       const char *policy, const char *spifSpecList);
RuveDodError RuveDodWrap_CloneChild(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, RuveDodProgressFn progressFn,
                                    void *progressData, const char *policy,
                                    const char *spifSpecList);
/* grainInfo is a pointer to const, so the caller keeps ownership of the block and of the path
   string inside it. */
RuveDodError RuveDodWrap_CloneChildEx(DiskHandle src, uint32_t adapter,
                                      RuveDodCryptoCreateParam *crypto, const char *path,
                                      uint64_t capacity, uint32_t nfcFlags,
                                      const RuveDodWrapGrainInfo *grainInfo,
                                      RuveDodProgressFn progressFn, void *progressData,
                                      const char *policy, const char *spifSpecList);
RuveDodError RuveDodWrap_CloneType8(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, uint8_t allocate,
                                    RuveDodProgressFn progressFn, void *progressData);
/* The grain is a 64-bit sector count, whereas CloneType8 has a single byte in the same position. */
RuveDodError RuveDodWrap_CloneType7(DiskHandle src, uint32_t adapter,
                                    RuveDodCryptoCreateParam *crypto, const char *path,
                                    uint64_t capacity, uint64_t grainSectors,
                                    RuveDodProgressFn progressFn, void *progressData);

/* Forwarders and small services. */
RuveDodError RuveDodWrap_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                             void *progressData);
RuveDodError RuveDodWrap_Open(const char *path, uint32_t flags, void *openParams,
                              DiskHandle *out);
RuveDodError RuveDodWrap_Close(DiskHandle handle);
RuveDodError RuveDodWrap_Read(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, RuveDodCallback callback, void *clientData);
RuveDodError RuveDodWrap_Write(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, RuveDodCallback callback, void *clientData);
/* The disk library flushes synchronously only: a callback gives INVAL, clientData is unused. */
RuveDodError RuveDodWrap_Sync(DiskHandle handle, RuveDodCallback callback, void *clientData);
/* The out parameter is a char ** while DBSet takes a const char *, so a value that was read can be
   passed straight to the setter. */
RuveDodError RuveDodWrap_DBGet(DiskHandle handle, const char *key, char **value);
RuveDodError RuveDodWrap_DBSet(DiskHandle handle, const char *key, const char *value);
char **RuveDodWrap_DBEnum(DiskHandle handle);
/* Capacity in sectors and the bottom link's space used in bytes (no digest); either may be NULL. */
RuveDodError RuveDodWrap_GetSparseDiskInfo(DiskHandle handle, uint64_t *capacity,
                                           uint64_t *spaceUsed);
RuveDodError RuveDodWrap_GetType(DiskHandle handle, uint32_t *type);
RuveDodError RuveDodWrap_GetContentID(DiskHandle handle, uint32_t *cid);
RuveDodError RuveDodWrap_SetContentID(DiskHandle handle, uint32_t cid);
RuveDodError RuveDodWrap_GetParentContentID(DiskHandle handle, uint32_t *cid);
RuveDodError RuveDodWrap_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t *chunkSectors);
RuveDodError RuveDodWrap_GetAllocatedSectorChunksInRange(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, RuveDodProgressFn progressFn, void *progressData, uint64_t *nbBits,
   BitVector **bitVector);
RuveDodError RuveDodWrap_GetInfo(DiskHandle handle, RuveDodInfo **info);
/* Sets *isSparse to false and leaves the other outputs alone. */
RuveDodError RuveDodWrap_IsSparse(DiskHandle handle, uint8_t *isSparse, uint64_t *unused,
                                  uint64_t *grainSectors);
void RuveDodWrap_FreeInfo(RuveDodInfo *info);
char *RuveDodWrap_BlockTrackFileName(DiskHandle handle);
RuveDodError RuveDodWrap_BlockTrackSetFileName(DiskHandle handle);
RuveDodError RuveDodWrap_BlockTrackRdmClone(const char *changeTrackPath, DiskHandle dst);
RuveDodError RuveDodWrap_SidecarUpdateDDB(DiskHandle handle);
RuveDodError RuveDodWrap_PostCloneRDM(const char *srcPath, const char *dstPath,
                                      RuveDodProgressFn progressFn, void *progressData);
RuveDodError RuveDodWrap_GetEncryptionKey(DiskHandle handle, char **keySafeText,
                                          uint32_t *keyId);
RuveDodError RuveDodWrap_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                          uint32_t keyId);
/* A crypto parameter with encryption on holding a new user ring with the one key. */
RuveDodError RuveDodWrap_CreateCryptoParam(uint8_t unused, const char *keyServerId,
                                           const char *keyId, RuveDodCryptoCreateParam **out);
/* Destroys the parameter's ring and the parameter; NULL is allowed. */
void RuveDodWrap_FreeCryptoParam(RuveDodCryptoCreateParam *param);
const char *RuveDodWrap_Err2String(RuveDodError error);
bool RuveDodWrap_IsSuccess(RuveDodError error);
/* The three accessors return plain numbers and not RuveDodError values, so do not feed their
   results to IsSuccess or Err2String. */
uint32_t RuveDodWrap_GetErrorCode(RuveDodError error);
uint32_t RuveDodWrap_GetFileIOError(RuveDodError error);
uint32_t RuveDodWrap_GetSystemError(RuveDodError error);
RuveDodError RuveDodWrap_Unlink(const char *path, void *openParams);
RuveDodError RuveDodWrap_ZindleHintBegin(const char *path, uint32_t a, uint32_t b);
RuveDodError RuveDodWrap_ZindleHintComplete(const char *path);
}
