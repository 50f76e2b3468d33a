/*
 * The calls this system makes into other vendors' image libraries, as it makes them: the
 * entry point names and the shape of each call, and what it reads back. Entry points that
 * are resolved (their presence is required) but never called have no type here.
 *
 * Results: the ShadowProtect and Qolma calls answer 0 for success; the V2I calls answer a
 * nonzero value for success, except OpenImage (a handle, 0 when it failed) and GetLastResult
 * (the last failure's code).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* ---- ShadowProtect ("sbimageapi"), in resolution order ---- */
enum {
   SPF_FILES_OPEN,
   SPF_FILES_CLOSE,
   SPF_FILES_READ,
   SPF_FILES_WRITE,
   SPF_FILE_GET_INFO,
   SPF_FILE_TEST_PASSWORD,
   SPF_SPARSE_OPEN,
   SPF_SPARSE_CLOSE,
   SPF_SPARSE_READ,
   SPF_SPARSE_WRITE,
   SPF_SPARSE_GET_NUM_DATA_BYTES,
   SPF_RUN_TESTS,
   SPF_CONVERT_SPARSE_TO_INCREMENTAL,
   SPF_ENTRY_COUNT,
};

/* What SBImageFileGetInfo reports of one image file. */
struct SBImageFileInfo {
   uint64_t imageBytes;
   uint32_t sectorSize;
   uint32_t reserved;
};

/* paths: one file, or an image and its incremental files separated by '|'. */
typedef uint32_t (*SBImageFilesOpenFn)(const char16_t *paths, const char16_t *password,
                                       uint32_t flags, void **handle);
typedef uint32_t (*SBImageFilesCloseFn)(void *handle, uint32_t arg1, uint32_t arg2,
                                        uint32_t arg3);
typedef uint32_t (*SBImageFilesReadFn)(void *handle, uint64_t offset, void *buffer,
                                       uint64_t length, uint64_t *bytesRead);
typedef uint32_t (*SBImageFileGetInfoFn)(const char16_t *file, SBImageFileInfo *info);

/* ---- V2I ("V2iRuveDod"); the names hold "::" as they stand ---- */
enum {
   V2I_OPEN_IMAGE,
   V2I_CLOSE_IMAGE,
   V2I_GET_IMAGE_PROPERTIES,
   V2I_READ_SECTORS,
   V2I_GET_LAST_RESULT,
   V2I_GET_ACTIVE_STATE_LIST,
   V2I_READ_MBR,
   V2I_ENTRY_COUNT,
};

/* The property record GetImageProperties fills; the first two words are what is read. */
constexpr size_t kV2iPropertyRecordSize = 840;
/* GetLastResult's code for a handle the library has lost: the image is reopened. */
constexpr uint32_t kV2iResultReopen = 6;
/* The characters of GetLastResult's text, terminator included. */
constexpr uint32_t kV2iResultTextSize = 256;

typedef uint32_t (*V2iOpenImageFn)(const char16_t *path, const char16_t *password);
typedef uint32_t (*V2iCloseImageFn)(uint32_t handle);
typedef uint32_t (*V2iGetImagePropertiesFn)(uint32_t handle, void *record);
typedef uint32_t (*V2iReadSectorsFn)(uint32_t handle, void *buffer, uint64_t first,
                                     uint64_t end);
typedef uint32_t (*V2iGetLastResultFn)(char16_t *text, uint32_t capacity);

/* ---- Qolma, the image-library interface the TIB library implements ---- */
enum {
   QOLMA_GET_BACKUP_SYSTEM_INFO,
   QOLMA_FREE_BACKUP_SYSTEM_INFO,
   QOLMA_OPEN_IMAGE,
   QOLMA_IS_FORMAT_SUPPORTED,
   QOLMA_READ_IMAGE,
   QOLMA_WRITE_IMAGE,
   QOLMA_READ_WRITE_IOV,
   QOLMA_CLOSE_IMAGE,
   QOLMA_ERROR_TO_STRING,
   QOLMA_FREE_RESULT_STR,
   QOLMA_GET_SUPPORTED_FORMATS,
   QOLMA_FREE_SUPPORTED_FORMATS,
   QOLMA_GET_API_VERSION,
   QOLMA_GET_LIBRARY_VERSION,
   QOLMA_GET_LIBRARY_CAPABILITIES,
   QOLMA_GET_VOLUME_SIZE,
   QOLMA_ENTRY_COUNT,
};

/* A volume of a point in time: the disk it lies on and the identifier it is opened by. */
struct QolmaVolumeInfo {
   uint32_t diskIndex;
   const char *id;
};

struct QolmaDiskInfo {
   uint64_t bytes;
};

struct QolmaPointInTime {
   uint32_t numDisks;
   const QolmaDiskInfo *disks;
   uint32_t numVolumes;
   const QolmaVolumeInfo *volumes;
};

struct QolmaBackupSystemInfo {
   uint32_t numPointsInTime;
   const QolmaPointInTime *pointsInTime;
};

typedef int32_t (*QolmaGetBackupSystemInfoFn)(const char *file, const char *password,
                                              QolmaBackupSystemInfo **info);
typedef void (*QolmaFreeBackupSystemInfoFn)(QolmaBackupSystemInfo *info);
typedef int32_t (*QolmaOpenImageFn)(const char16_t *directory, const char *volumeId,
                                    const char *password, uint32_t flags, void **handle);
typedef int32_t (*QolmaReadImageFn)(void *handle, void *buffer, uint64_t firstSector,
                                    uint64_t numSectors);
typedef int32_t (*QolmaCloseImageFn)(void *handle);
typedef int32_t (*QolmaGetVolumeSizeFn)(void *handle, uint64_t *bytes, int64_t *usedSectors);
