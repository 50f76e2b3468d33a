/*
 * Filling the backup information of a virtual machine from the server.
 */
#include "kltSdkClient/snapshotInfo.h"

#include "ferun/ferunFaults.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/stubs.h"

namespace KltSdkClient::Snapshot {

using Pendrix::Ref;

namespace {

// Collects what a backup of one machine needs into a BackupInfo. CreateBackupInfo takes the
// configuration from the snapshot if one is named and otherwise from the machine, then has
// FillFileLayout copy the paths and file lists and ListVirtualDevices fill the disk map. AppendAll
// treats an absent list as empty.
void AppendAll(const Ref<Ferun::DataArray<std::string>> &from, std::vector<std::string> &to)
{
   if (!from) {
      return;
   }
   for (const std::string &text : *from) {
      to.push_back(text);
   }
}

} // namespace

void FillFileLayout(const Ref<Zyl::Vm::FileInfo> &files, const Ref<Zyl::Vm::FileLayout> &layout,
                    const Ref<Pendrix::Service::Logger> & /* logger */, BackupInfo &info)
{
   // The configuration path is the one value that must be present.
   if (!files || !files->GetVmPathName()) {
      throw KltSdkException("No path to wyv file");
   }
   info.configPath = *files->GetVmPathName();
   // An unset directory keeps what the info already holds, which is empty text for a new object.
   info.logDirectory = files->GetLogDirectory().value_or(info.logDirectory);
   info.suspendDirectory = files->GetSuspendDirectory().value_or(info.suspendDirectory);
   info.snapshotDirectory = files->GetSnapshotDirectory().value_or(info.snapshotDirectory);
   if (layout) {
      AppendAll(layout->GetConfigFile(), info.configFiles);
      AppendAll(layout->GetLogFile(), info.logFiles);
   }
}

void CreateBackupInfo(const Ref<RpcConnection> &connection, const Ref<Zyl::VirtualMachine> &vm,
                      const Ref<Ferun::MoRef> &snapshotRef, bool checkDiskModes,
                      Ref<BackupInfo> &info)
{
   info = Pendrix::MakeRef<BackupInfo>();
   Ref<Zyl::Vm::Snapshot> snapshot;
   Ref<Zyl::Vm::ConfigInfo> config;
   // Without a reference the snapshot member stays null, which marks the current state.
   if (snapshotRef) {
      snapshot = Util::MakeStub<Zyl::Vm::Snapshot>(*connection, snapshotRef);
      if (!snapshot) {
         throw KltSdkException("Could not create snapshot stub (server communication error?).");
      }
      try {
         // A missing snapshot shows when its configuration is read; other exceptions pass through
         // unchanged.
         config = snapshot->GetConfig();
      } catch (const Ferun::Fault::ManagedObjectNotFound::Exception &) {
         throw KltSdkException("Specified snapshot does not exist.");
      }
   } else {
      config = vm->GetConfig();
   }
   info->vm = vm;
   info->snapshot = snapshot;

   // Read from the machine even when a snapshot is given, so vm is needed in both cases.
   Ref<Zyl::Vm::FileLayout> layout = vm->GetLayout();
   if (!config || !config->GetFiles()) {
      throw KltSdkException("Could not get file info");
   }
   FillFileLayout(config->GetFiles(), layout, connection->GetLogger(), *info);
   // Comes last, so a disk that throws leaves the paths and file lists filled.
   ListVirtualDevices(config, connection->GetLogger(), checkDiskModes, info->disks, connection);
}

} // namespace KltSdkClient::Snapshot
