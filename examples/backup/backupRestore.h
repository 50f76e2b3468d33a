/*
 * Restore: writes one disk of a machine back to the host from a local backup generation.
 *
 *    grixzyl-backup restore [--port N] [--thumbprint T] [--cookie] [--log-level L]
 *                           SERVER USER OUTDIR --vm SPEC [--generation N] DISK
 *
 * The local chain of the chosen generation (the latest one the machine's backup state names,
 * by default) is opened read-only; the host's disk is opened for writing through the NBD
 * extent with a read-write ticket for it. What the restore writes is every chunk that the
 * chain holds data in or the host holds data in, from the chain (so the host's chunks that
 * the backup knows as zeros are zeroed); chunks neither holds are left, since both read as
 * zeros. A host that gives no allocation map is refused before anything is written: what it
 * holds outside the backup's data could not be known, and writing zeros over the whole disk
 * would fill a thin disk. Then the host's disk is synced, every written range is read back
 * and compared with the chain, and the host's disk is closed.
 */
#pragma once

namespace Backup {

/* The restore command; argv[0] is "restore". Exit status 0, 1 on a failure, 2 for bad usage. */
int RestoreMain(int argc, char **argv);

} // namespace Backup
