/*
 * The state a backup leaves for the next one, kept in the file "backup-state" of the output
 * directory: per disk the change id the server gave for the backed-up contents, the local disk
 * that holds them (the top of the local chain) and the generation number of that disk.
 *
 *    # grixzyl-backup state
 *    disk<TAB>[ds] vm/vm.tvdk<TAB>52 b3 .../7<TAB>/backups/vm/ds_vm_vm-2.tvdk<TAB>2
 *
 * The file is replaced whole (a temporary beside it, then a rename), so a crash leaves the old
 * state or the new, never half of one. A disk that failed keeps its previous entry.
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
 * Reads the state file of dir; a missing file is an empty state. False with a message in
 * *error for a file that cannot be read or holds a malformed line.
 */
bool LoadState(const std::string &dir, BackupState *state, std::string *error);

/* Replaces the state file of dir; false with a message in *error. */
bool SaveState(const std::string &dir, const BackupState &state, std::string *error);

/* A text may stand in the file when it holds no tab, carriage return or line feed. */
bool IsStorableText(const std::string &text);

} // namespace Backup
