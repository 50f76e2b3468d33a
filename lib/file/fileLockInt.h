/*
 * Inside the lock files: the record of a member, the request of one acquisition, the
 * identities of this host and process, and the steps of the protocol, shared by the files of
 * the lock module and its tests.
 *
 * A lock directory "<file>.lck" holds, for a contender with the random number n:
 *    "D<n>.lck"  an entry directory, while its owner chooses its place in line;
 *    "E<n>.lck"  the entry file, the member record being written;
 *    "M<n>.lck"  the member file, a complete record of exactly 512 bytes.
 * The record is text, then zero bytes up to 512:
 *    <host id> <execution id> <number> <S|X> <creation time> lc=<location> pidns=<namespace>
 *
 * Results are errno values, as everywhere in the file layer.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/* Size of a member file on disk. */
inline constexpr size_t FILELOCK_DATA_SIZE = 512;
/* Records carry 5 to this many tokens. */
inline constexpr uint32_t FILELOCK_MAX_TOKENS = 16;
/* Budget of every retrying file operation of the protocol. */
inline constexpr uint32_t FILELOCK_RETRY_MSEC = 2000;
/* Age at which an entry directory is taken as abandoned, and the time between scans. */
inline constexpr uint32_t FILELOCK_ENTRY_AGE_LIMIT_MSEC = 8000;
inline constexpr uint32_t FILELOCK_SCAN_SLEEP_MSEC = 200;
/* Wait without limit. */
inline constexpr uint32_t FILELOCK_WAIT_INFINITE = 0xFFFFFFFFu;
/* The errno of an unreadable lock directory, as the protocol has always reported it. */
inline constexpr int FILELOCK_SCAN_FAILURE = 33;

/* Values read from a member file (or taken from the own request); texts are not owned. */
struct FileLockMember {
   const char *hostId;
   const char *executionId;
   const char *lockType;          // "S" or "X"
   const char *locationChecksum;  // NULL when the record has none
   const char *pidNamespace;      // NULL when the record has none
   const char *memberName;
   uint32_t lamportNumber;
};

/* A member record split into its tokens; the member values point into it. */
struct FileLockRecord {
   char text[2 * FILELOCK_DATA_SIZE + 2];
   char *argv[FILELOCK_MAX_TOKENS + 1];
   uint32_t argc;
};

/* An entry directory seen while waiting, with the time it has been seen for. */
struct FileLockEntryDirectory {
   std::string name;
   uint32_t age;
   bool marked;  // seen in this scan
};

/* One acquisition. */
struct FileLockRequest {
   const char *machineId;    // host id of this host
   const char *executionId;  // of this process
   const char *lockType;     // "S" or "X"
   char locationChecksum[16];
   char memberName[32];
   uint32_t lamportNumber;
   bool exclusivity;
   uint64_t startTimeMsec;   // monotonic
   uint32_t msecMaxWaitTime;  // 0 no wait, FILELOCK_WAIT_INFINITE no limit
   std::vector<FileLockEntryDirectory> entryDirectories;
};

/* What the scan hands each member: 0 goes on, anything else ends the scan with it. */
typedef int (*FileLockScanCallback)(const char *lockDir, FileLockRequest *request,
                                    const FileLockMember *member);

extern "C" {

/* --- Records and names (pure) --- */

/*
 * djb2 of the path lower-cased in ASCII, each byte taken as a signed 8-bit value, in 32-bit
 * arithmetic.
 */
uint32_t FileLockLocationChecksum(const char *path);

/* Whether a name may stand in a lock directory: [MDE], five digits, ..., ".lck". */
bool FileLockValidName(const char *name);

/*
 * Formats the record into buffer, zero-filled to FILELOCK_DATA_SIZE bytes. False when the text
 * and its NUL do not fit.
 */
bool FileLockFormatRecord(char buffer[FILELOCK_DATA_SIZE], const char *hostId,
                          const char *executionId, uint32_t lamportNumber, const char *lockType,
                          uint64_t creationTime, const char *locationChecksum,
                          uint64_t pidNamespace);

/*
 * Splits the data of a member file (up to its first NUL, at most length bytes) into tokens
 * (record->argv, also for an invalid record, so that it can be shown) and fills the values
 * when the record is valid. The memberName of the values is left alone.
 */
bool FileLockParseRecord(const char *data, size_t length, FileLockRecord *record,
                         FileLockMember *values);

/*
 * The host id of a host whose UUID is hostUuid: "uuid=" and the UUID with white space
 * replaced by "-"; an empty or blank UUID names no host, and the machine id stands instead.
 * A new string.
 */
char *FileLockComputeHostId(const char *hostUuid, uint32_t hostNameHash, uint64_t hardwareId);

/* Base64 of the 12 bytes of the machine id (little-endian), "/" replaced by "-". New. */
char *FileLockEncodeMachineId(uint32_t hostNameHash, uint64_t hardwareId);

/*
 * Whether member host id b names the host whose own host id is a and whose machine id is
 * machineId. An empty UUID after "uuid=" names no host.
 */
bool FileLockHostIdsMatch(const char *a, const char *b, const char *machineId);

/* "%d-%I64u(%s)" with the base name of exePath (white space as "_"), or "%d-%I64u". New. */
char *FileLockComposeExecutionId(int pid, uint64_t creationTime, const char *exePath);

/* --- Identities of this host and process (computed once per process) --- */

const char *FileLockGetHostId(void);
const char *FileLockGetMachineId(void);
const char *FileLockGetExecutionId(void);
/* The inode of this process's pid namespace, 0 when it cannot be read. */
uint64_t FileLockGetPidNamespace(void);
/* The creation time of a process, 100-ns units since 1601; false when it cannot be read. */
bool FileLockGetProcessCreationTime(int pid, uint64_t *creationTime);

bool FileLockSameHost(const char *hostA, const char *hostB);
/* False when the process is gone, or its id now names a later process. */
bool FileLockValidExecutionId(const char *executionId);
/*
 * Whether the member's process can be judged from here: it was written on this host, in this
 * pid namespace (a record without a namespace is taken as written in ours).
 */
bool FileLockProcessIsLocal(const FileLockMember *member);

/* --- The protocol --- */

/*
 * Makes the entry directory for a new member. 0 with the paths and the member name (new
 * strings), or an errno value.
 */
int FileLockCreateEntryDirectory(const char *lockDir, char **entryDirectory, char **entryFile,
                                 char **memberFile, char **memberName);
/* Lists the directory once and hands each member to the callback. */
int FileLockScanDirectory(const char *lockDir, FileLockRequest *request,
                          FileLockScanCallback callback, bool cleanUp);
/* Scans until no entry directory is in the way (when cleanUp tracks them). */
int FileLockScanner(const char *lockDir, FileLockScanCallback callback,
                    FileLockRequest *request, bool cleanUp);
/* Reads a member file: 0, 2 when it is gone or was removed as problematic, or an errno. */
int FileLockMemberValues(const char *lockDir, const char *fileName, FileLockRecord *record,
                         FileLockMember *values);
int FileLockWaitForPossession(const char *lockDir, FileLockRequest *request,
                              const FileLockMember *member);
/* 0 after a sleep, 11 when the request may wait no longer. */
int FileLockSleeper(FileLockRequest *request);
int FileLockRemoveLockingFile(const char *lockDir, const char *fileName);

/*
 * Takes the lock-file lock of the file whose lock directory is lockDir: the member file path
 * (new) on success; NULL with *err 0 when the wait ran out, NULL with an errno otherwise; the
 * implicit-lock marker for a shared lock where nothing can be written.
 */
char *FileLockIntrinsicPortable(const char *lockDir, bool exclusivity,
                                uint32_t msecMaxWaitTime, int *err);
/* Removes the member file and, when it is left empty, the lock directory. */
int FileUnlockIntrinsic(const char *memberFile);

/*
 * The lock path of a file (its full path; a physical drive's lies in the safe temporary
 * directory), to which ".lck" is appended. New, or NULL when it cannot be made.
 */
char *FileLockResolvePath(const char *pathName);

/* The member value of a lock that holds nothing on disk. */
char *FileLockImplicitMarker(void);

/* Test hook: forgets the identities of this host and process, to be computed again. */
void FileLock_ResetIdentityForTest(void);

/* Test hooks: the age of an abandoned entry directory (0 restores the standard 8000 ms). */
void FileLock_SetEntryAgeLimitForTest(uint32_t msec);
uint32_t FileLockEntryAgeLimit(void);
}
