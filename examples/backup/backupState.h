/*
 * The state a backup leaves for the next one, kept in the file "backup-state" of the machine's
 * directory OUTDIR/<machine>: one record per disk with the change id the server gave for the
 * backed-up contents, the local disk that holds them (the top of the local chain) and the
 * generation number of that disk.
 *
 *    # grixzyl-backup state
 *    disk<TAB>[ds] vm/vm.tvdk<TAB>52 b3 .../7<TAB>vm/ds_vm_vm-2.tvdk<TAB>2
 *
 * The local disk's path is written relative to OUTDIR, so a copied output directory builds on
 * its own disks; an absolute path (as older runs wrote) is read too, and one inside OUTDIR is
 * written back in the relative form. In memory the path is always absolute.
 *
 * The file is replaced whole (a temporary beside it, then a rename), so a crash leaves the old
 * state or the new, never half of one. A disk that failed keeps its previous record. Threads
 * that back up disks of the same machine save through UpdateState, which merges the one
 * record into what the file holds at that moment.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Backup {

struct DiskState {
   std::string changeId;
   std::string localPath;
   uint32_t generation = 0;
};

/* Disk path -> its last backup. */
using BackupState = std::map<std::string, DiskState>;

/* The state file's path in dir. */
std::string StateFilePath(const std::string &dir);

/*
 * Reads the state file of dir, a directory under outputDir; a missing file is an empty
 * state. False with a message in *error for a file that cannot be read or holds a malformed
 * line.
 */
bool LoadState(const std::string &dir, const std::string &outputDir, BackupState *state,
               std::string *error);

/* Replaces the state file of dir; false with a message in *error. */
bool SaveState(const std::string &dir, const std::string &outputDir, const BackupState &state,
               std::string *error);

/*
 * Reads the state file again, sets the record of diskPath and replaces the file, all under
 * one lock of the process; false with a message in *error.
 */
bool UpdateState(const std::string &dir, const std::string &outputDir,
                 const std::string &diskPath, const DiskState &disk, std::string *error);

/* A text may stand in the file when it holds no tab, carriage return or line feed. */
bool IsStorableText(const std::string &text);

} // namespace Backup
