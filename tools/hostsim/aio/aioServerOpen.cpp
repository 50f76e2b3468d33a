/*
 * Opening a file for the AIO server: the back-end table of the requested file type, the open
 * parameters from the request and the session, and the reply from the back-end's Stat (and a
 * disk's geometry entries).
 *
 * Disks are opened as whole chains (a child with its parents) and locked unless the client
 * asks for no I/O, whatever other disk open flags it names: the server reads and writes the
 * disk as its clients see it, never one link alone.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "file/fileIO.h"
#include "nfclib/disk/nfcFileDelta.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcFileObjDesc.h"
#include "nfclib/nfcFileRaw.h"
#include "nfclib/nfcFileTxt.h"
#include "nfclib/nfcSession.h"
#include "ruveDod.h"
#include "tools/hostsim/aio/aioServerInt.h"

namespace HostSim {

namespace {

constexpr uint32_t kSectorSize = 512;
/* The geometry of a disk whose entries do not name one. */
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSectors = 63;
/* Open-reply flags: a raw file or object that may be written, a disk that may not. */
constexpr uint32_t kRawWritable = 0x2;
constexpr uint32_t kDiskReadOnly = 0x4;

bool
IsDisk(uint32_t fileType)
{
   return fileType == NFC_FILE_TYPE_DISK || fileType == NFC_FILE_TYPE_RDM_DISK ||
          fileType == NFC_FILE_TYPE_DELTA_DISK;
}

/* A decimal disk-database entry of handle; fallback when it is missing or not a number. */
uint32_t
DiskEntry(const NfcFileOps *ops, void *handle, const char *key, uint32_t fallback)
{
   char *value = nullptr;
   uint32_t result = fallback;
   if (ops->DBGet(handle, key, &value, nullptr) == NFC_SUCCESS && value != nullptr) {
      char *end = nullptr;
      unsigned long parsed = strtoul(value, &end, 10);
      if (end != value && *end == '\0' && parsed > 0 && parsed <= UINT32_MAX) {
         result = static_cast<uint32_t>(parsed);
      }
   }
   free(value);
   return result;
}

/* The type-specific part of the reply: +20 flags, +28 onwards the sizes or the geometry. */
void
FillOpenReply(const NfcFileOps *ops, void *backend, uint32_t fileType, bool writable,
              uint64_t size, uint64_t second, uint8_t *r)
{
   if (IsDisk(fileType)) {
      uint32_t heads = DiskEntry(ops, backend, "geometry.heads", kHeads);
      uint32_t sectors = DiskEntry(ops, backend, "geometry.sectors", kSectors);
      uint64_t computed = size / kSectorSize / (uint64_t{heads} * sectors);
      uint32_t cylinders = DiskEntry(ops, backend, "geometry.cylinders",
                                     static_cast<uint32_t>(computed));
      NfcAioPut32(r, NfcAioOff::kOpenFlags, writable ? 0 : kDiskReadOnly);
      NfcAioPut64(r, NfcAioOff::kOpenCapacity, size);
      NfcAioPut32(r, NfcAioOff::kOpenSectorSize, kSectorSize);
      NfcAioPut32(r, NfcAioOff::kOpenCylinders, cylinders);
      NfcAioPut32(r, NfcAioOff::kOpenHeads, heads);
      NfcAioPut32(r, NfcAioOff::kOpenSectors, sectors);
   } else if (fileType == NFC_FILE_TYPE_OBJDESC || fileType == NFC_FILE_TYPE_OBJECT) {
      /* +28: the object's size and Stat's second value; +44 stays zero. */
      NfcAioPut64(r, NfcAioOff::kOpenFlags64, writable ? kRawWritable : 0);
      NfcAioPut64(r, NfcAioOff::kOpenObjId, size);
      NfcAioPut64(r, NfcAioOff::kOpenObjId + 8, second);
   } else {
      NfcAioPut64(r, NfcAioOff::kOpenFlags64, writable ? kRawWritable : 0);
      NfcAioPut64(r, NfcAioOff::kOpenRawValue, size);
   }
}

/* What the back-end is told: the request's flags in the form its type reads. */
struct OpenRequest {
   uint32_t fileType;
   uint32_t flags;  /* +20 */
   uint32_t action; /* +24: FileIO open action of raw files and objects */
   bool writable;
   uint32_t diskFlags;
   uint64_t rawFlags;
   NfcFileOpenParams params;
};

void
PrepareOpen(NfcSession *session, OpenRequest *o)
{
   NfcFileOpenParams &p = o->params;
   p = NfcFileOpenParams{};
   p.session = session;
   if (IsDisk(o->fileType)) {
      /* Disk open flags: 0x4 read-only, 0x1 no I/O. */
      o->writable = (o->flags & RUVEDOD_OPEN_RDONLY) == 0;
      p.noIO = (o->flags & RUVEDOD_OPEN_NOIO) != 0 ? 1 : 0;
      p.secureConnection = session->useSsl != 0 ? 1 : 0;
      o->diskFlags = o->flags | RUVEDOD_OPEN_PARENT;
      p.deltaOpenFlag = 1; /* a delta disk takes its own flags: those with its parents */
      if (p.noIO == 0) {
         o->diskFlags |= RUVEDOD_OPEN_LOCK;
      }
      p.openFlags = &o->diskFlags;
   } else if (o->fileType == NFC_FILE_TYPE_TEXT) {
      o->writable = (o->flags & FILEIO_OPEN_ACCESS_WRITE) != 0;
      p.openFlags = o->writable ? "w" : "r";
   } else {
      /* Raw files and objects: +20 FileIO access, +24 the open action. */
      o->writable = (o->flags & FILEIO_OPEN_ACCESS_WRITE) != 0;
      o->rawFlags = uint64_t{o->flags} | (uint64_t{o->action} << 32);
      p.openFlags = &o->rawFlags;
   }
   p.readOnly = o->writable ? 0 : 1;
}

} // namespace

const NfcFileOps *
ServedFileOps(const AioServerOptions &options, uint32_t fileType)
{
   switch (fileType) {
   case NFC_FILE_TYPE_RAW:
      return options.rawOps != nullptr ? options.rawOps : &NfcFileRawOps;
   case NFC_FILE_TYPE_TEXT:
      return &NfcFileTxtOps;
   case NFC_FILE_TYPE_DISK:
   case NFC_FILE_TYPE_RDM_DISK:
      return options.diskOps != nullptr ? options.diskOps : &NfcFileDskOps;
   case NFC_FILE_TYPE_DELTA_DISK:
      return &NfcFileDeltaDskOps;
   case NFC_FILE_TYPE_OBJDESC:
   case NFC_FILE_TYPE_OBJECT:
      return &NfcFileObjDescOps;
   default:
      return nullptr; /* digests are not served */
   }
}

void
DropHandle(NfcSession *session, NfcFileHandle *handle)
{
   (void)NfcAioCloseFileHandle(handle, nullptr);
   NfcFile_DestroyHandle(handle);
   void *p = handle;
   NfcAioFree(session, &p, sizeof(NfcFileHandle));
}

void
OpenFile(Connection *conn, NfcAioServerRequest *request, uint8_t *reply)
{
   NfcSession *session = conn->session;
   const uint8_t *b = NfcAioBody(request->message);
   uint8_t *r = NfcAioBody(reply);
   uint32_t pathLength = NfcAioGet32(b, NfcAioOff::kOpenPathLen);
   std::string name(RequestStrings(request), pathLength);
   OpenRequest o{};
   o.fileType = NfcAioGet32(b, NfcAioOff::kOpenFileType);
   o.flags = NfcAioGet32(b, NfcAioOff::kOpenFlags);
   o.action = NfcAioGet32(b, NfcAioOff::kOpenSpecific);
   uint32_t opId = NfcAioParseHeader(request->message).opId;
   std::string path = LocalPath(conn, name.c_str());
   const NfcFileOps *ops = ServedFileOps(*conn->options, o.fileType);
   if (ops == nullptr || path.empty()) {
      SendErrorAndReply(conn, opId, ops == nullptr ? NFC_NOT_SUPPORTED : NFC_INVALID_ARGUMENT, 0,
                        reply);
      return;
   }
   PrepareOpen(session, &o);
   auto *handle =
      static_cast<NfcFileHandle *>(NfcAioCalloc(session, 1, sizeof(NfcFileHandle), true));
   if (handle == nullptr) {
      SendErrorAndReply(conn, opId, NFC_NO_MEMORY, 0, reply);
      return;
   }
   handle->ops = ops;
   uint64_t detail = 0;
   uint64_t size = 0;
   uint64_t second = 0;
   NfcErrorCode result;
   {
      std::lock_guard<std::mutex> backend(conn->backendLock);
      result = ops->Open(path.c_str(), 0, nullptr, &handle->backendHandle, &o.params, nullptr,
                         &detail);
      if (result == NFC_SUCCESS && o.fileType == NFC_FILE_TYPE_RAW) {
         /* What the file holds now, also for a writable one (Stat gives its size on create). */
         int64_t measured = FileIO_GetSize(
            static_cast<FileIODescriptor *>(ops->GetNativeHandle(handle->backendHandle)));
         size = measured > 0 ? static_cast<uint64_t>(measured) : 0;
      } else if (result == NFC_SUCCESS) {
         result = ops->Stat(handle->backendHandle, &size, &second, &detail);
      }
      if (result == NFC_SUCCESS) {
         FillOpenReply(ops, handle->backendHandle, o.fileType, o.writable, size, second, r);
      }
   }
   void *record = result == NFC_SUCCESS ? NfcAioCalloc(session, 1, sizeof(NfcAioFile), false)
                                        : nullptr;
   if (result == NFC_SUCCESS && record == nullptr) {
      result = NFC_NO_MEMORY;
   }
   if (result != NFC_SUCCESS) {
      /* A failed disk or text open leaves a handle that its Close releases. */
      DropHandle(session, handle);
      SendErrorAndReply(conn, opId, result, detail, reply);
      return;
   }
   NfcAioFile *file = new (record) NfcAioFile{};
   file->session = session;
   file->path = NfcAioStrdup(session, path.c_str());
   file->fileType = o.fileType;
   file->backendHandle = handle;
   file->readOnly = o.writable ? 0 : 1;
   NfcAioLock(session);
   file->serverHandle = conn->nextHandle++;
   bool listed = NfcAioListAppend(session, &session->aioContext->openFiles, file);
   NfcAioUnlock(session);
   if (!listed) {
      DropHandle(session, handle);
      NfcAioFreeFile(session, file);
      SendErrorAndReply(conn, opId, NFC_NO_MEMORY, 0, reply);
      return;
   }
   NfcAioPut64(r, NfcAioOff::kOpenHandle, file->serverHandle);
   NfcAioPut32(r, NfcAioOff::kOpenFileType, o.fileType);
   SendFrame(conn, reply, nullptr, 0);
}

} // namespace HostSim
