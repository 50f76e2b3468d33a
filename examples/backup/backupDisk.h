/*
 * One disk's backup: the server's answers for the disk (file name, NFC ticket, change id and,
 * for an incremental, the areas changed since the last backup's change id), the remote disk
 * opened read-only through the disk library's NBD extent over NFC, and a local hosted sparse
 * disk that receives the data: a new disk for a full backup, a child of the last backup's disk
 * for an incremental one.
 *
 *    Backup::DiskJob job{"[ds] vm/vm.tvdk", "/backups/vm", previous, false, &state};
 *    Backup::DiskResult result = Backup::BackUpDisk(session, "snapshot-7", job, nullptr);
 *
 * A full backup reads only what the remote disk's allocation map marks as holding data and
 * writes only the pieces that are not all zero; an incremental one reads and writes every
 * changed area (zeros included, since they replace the parent's data). Memory is the reads in
 * flight (four of 1 MiB) and one window of the allocation map, whatever the disk's size.
 *
 * A disk that fails or is stopped by a signal leaves no local disk behind: what was created is
 * removed, so nothing partial can be mistaken for a backup. A finished local disk carries a
 * mark of its own in its descriptor, so a later run can tell it from one left half-written.
 */
#pragma once

#include <cstdint>
#include <string>

#include "GrixZylAccess.h"
#include "backupState.h"
#include "ruveDod.h"

namespace Backup {

struct DiskJob {
   std::string diskPath;         /* the disk as the server names it */
   std::string outputDir;        /* where the local disk goes */
   const DiskState *previous;    /* the last backup of this disk, or null */
   bool full;                    /* a full backup even when there is a last one */
   const BackupState *known;     /* every disk the machine's state names (never removed) */
};

/* Called after every transfer with the bytes read so far; from the backing-up thread. */
typedef void (*ProgressFn)(void *data, const std::string &diskPath, uint64_t bytesRead);
/* Called once the bytes that the disk's backup will read are known. */
typedef void (*TotalFn)(void *data, const std::string &diskPath, uint64_t bytesToRead);

struct Progress {
   ProgressFn fn;
   TotalFn total;
   void *data;
};

/* Whose error a failure carries: the code's meaning depends on it. */
enum class ErrorSource {
   Program,       /* this program's own check; no library code */
   AccessLibrary, /* a GrixZylAccess_* call: a library error code */
   DiskLibrary,   /* a RuveDod_* call: a disk library error code */
};

struct DiskResult {
   bool ok = false;
   bool incremental = false;
   bool withoutMap = false;      /* full backup: the host gave no allocation map, all was read */
   uint64_t bytesRead = 0;
   uint64_t bytesWritten = 0;
   double seconds = 0;
   DiskState state;              /* the new entry of the state file, when ok */
   /* When not ok: the step that failed, its error's source, code and message. */
   std::string failedStep;
   ErrorSource errorSource = ErrorSource::Program;
   uint64_t errorCode = 0;
   std::string errorMessage;
   bool interrupted = false;     /* stopped by a signal, not by a fault */
};

/* Backs up one disk of the session's machine at snapshotRef (may be NULL). */
DiskResult BackUpDisk(GrixZylAccess_Session *session, const char *snapshotRef,
                      const DiskJob &job, const Progress *progress);

/*
 * The NBD connection string of a ticket for a disk file: the TLS form of the ticket's NFC
 * service as scheme ("qela-nfc" becomes "qela-nfcssl"), the file, the host (the braced form when the ticket names a backup NFC address), the port and
 * the session id as the ticket part.
 */
std::string NbdConnectionString(const GrixZylAccess_NfcTicket &ticket, const std::string &file);

/* A remote disk opened through its ticket, or, with a null handle, why not. */
struct RemoteOpen {
   DiskHandle handle = nullptr;
   const char *step = "NFC ticket";
   uint64_t code = 0;
   bool diskError = false; /* code is the disk library's, else a check of the program's own */
   std::string message;
};

/*
 * Opens the disk file of a ticket through the NBD extent over NFC with the disk library's
 * open flags (RUVEDOD_OPEN_RDONLY for a read-only ticket), the ticket's thumbprint vouching
 * for the host during the connect only.
 */
RemoteOpen OpenTicketDisk(const GrixZylAccess_NfcTicket &ticket, const std::string &file,
                          uint32_t openFlags);

/* The local disk's file name for a disk path and generation: "<safe path>-<generation>.tvdk". */
std::string LocalDiskName(const std::string &diskPath, uint32_t generation);

} // namespace Backup
