/*
 * Changes a disk's metadata entries by downloading, editing and uploading its descriptor through
 * one DatastoreFileAccess. An exception before the upload leaves the file on the datastore
 * untouched.
 */
#include "controllers/descriptorUpdate.h"

#include "controllers/datastoreFileAccess.h"
#include "controllers/tvdkDescriptor.h"

namespace YoxRuveDodCommon::Util {

void UpdateDescriptorDDB(KltSdkClient::RpcConnection *connection, const std::string &fileName,
                         Pendrix::Ref<Zyl::Datacenter> datacenter, int32_t encodingMode,
                         const Controller::DiskDB &changes)
{
   DatastoreFileAccess file(connection, fileName, std::move(datacenter), encodingMode);
   std::string text;
   file.Download(text);
   TvdkDescriptor descriptor(std::move(text));
   descriptor.ParseDDB();
   descriptor.ApplyDDBChanges(changes);
   // The downloaded text was moved into the descriptor, so the edited version comes from there.
   file.Upload(descriptor.GetText());
}

} // namespace YoxRuveDodCommon::Util
