/*
 * What a backup of one virtual machine (as it is now, or as of one of its snapshots) needs
 * to know: where its configuration file lies, its log, suspend and snapshot directories, its
 * configuration and log files, and its virtual disks with their backing-file chains.
 */
#pragma once

#include <string>
#include <vector>

#include "ferun/moRef.h"
#include "kltSdkClient/snapshotDiskMap.h"
#include "kltSdkClient/snapshotInfoChain.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient::Snapshot {

/*
 * Filled once by CreateBackupInfo. It holds the machine and snapshot stubs, so their
 * connection must stay open while it is in use.
 */
class BackupInfo : public Pendrix::ObjectImpl {
public:
   Pendrix::Ref<Zyl::VirtualMachine> vm;
   Pendrix::Ref<Zyl::Vm::Snapshot> snapshot; /* null: the machine's current state */
   std::string configPath;
   std::string logDirectory;
   std::string suspendDirectory;
   std::string snapshotDirectory;
   std::vector<std::string> configFiles;
   std::vector<std::string> logFiles;
   DiskMap disks;
};

/*
 * Reads the machine's (or the snapshot's) configuration and the machine's current file
 * layout, and lists its disks. The out reference holds the new object from the start, so
 * after an exception it points to a partly filled one.
 */
void CreateBackupInfo(const Pendrix::Ref<RpcConnection> &connection,
                      const Pendrix::Ref<Zyl::VirtualMachine> &vm,
                      const Pendrix::Ref<Ferun::MoRef> &snapshotRef, bool checkDiskModes,
                      Pendrix::Ref<BackupInfo> &info);

/* The path members and the file lists of the info, from the file information and layout. */
void FillFileLayout(const Pendrix::Ref<Zyl::Vm::FileInfo> &files,
                    const Pendrix::Ref<Zyl::Vm::FileLayout> &layout,
                    const Pendrix::Ref<Pendrix::Service::Logger> &logger, BackupInfo &info);

} // namespace KltSdkClient::Snapshot
