/*
 * Disk file names, file paths and datastore paths ("[ds1] dir/disk.tvdk"), and the thin flag of
 * a disk's backing.
 */
#include "kltSdkClient/diskPaths.h"

namespace KltSdkClient::Util {

using Pendrix::Ref;
using Zyl::Vm::Device::VirtualDisk;

// True only for a FlatVer2 backing whose thin flag is present and set; another backing type fails
// the cast, and an absent flag counts as false.
bool IsFlatBackingFlagSet(const Ref<VirtualDisk> &disk)
{
   if (!disk) {
      return false;
   }
   auto flat = Ferun::DynamicCast<VirtualDisk::FlatVer2BackingInfo>(disk->GetBacking());
   return flat && flat->GetThinProvisioned().value_or(false);
}

namespace {

/* "-", six digits and ".tvdk": the suffix of a snapshot's delta disk. */
constexpr size_t kDeltaSuffixLength = 12;

// The length test comes first and makes the fixed indexes valid: "-" at 0, digits at 1 to 6,
// ".tvdk" at 7 to 11.
bool IsDeltaSuffix(const std::string &suffix)
{
   if (suffix.size() != kDeltaSuffixLength || suffix[0] != '-') {
      return false;
   }
   for (size_t i = 1; i <= 6; i++) {
      if (suffix[i] < '0' || suffix[i] > '9') {
         return false;
      }
   }
   return suffix.compare(7, 5, ".tvdk") == 0;
}

} // namespace

std::string GetBaseDiskFileName(const std::string &fileName)
{
   // "disk-000001.tvdk" has 16 characters, so the first 4 are kept and the result is "disk.tvdk".
   // The strict comparison returns a bare "-000001.tvdk" unchanged instead of producing an empty
   // base name.
   if (fileName.size() > kDeltaSuffixLength &&
       IsDeltaSuffix(fileName.substr(fileName.size() - kDeltaSuffixLength))) {
      return fileName.substr(0, fileName.size() - kDeltaSuffixLength) + ".tvdk";
   }
   return fileName;
}

bool SplitFilePath(const std::string &path, std::string &directory, std::string &fileName)
{
   directory.clear();
   size_t slash = path.rfind('/');
   if (slash == std::string::npos) {
      fileName = path;
      return true;
   }
   // A path ending in a slash names no file: directory keeps the whole path, slash included,
   // whereas a successful split drops the slash.
   if (slash + 1 == path.size()) {
      directory = path;
      fileName.clear();
      return false;
   }
   fileName = path.substr(slash + 1);
   directory = path.substr(0, slash);
   return true;
}

bool SplitDatastorePath(const std::string &path, std::string &datastore,
                        std::string &relativePath)
{
   datastore.clear();
   relativePath.clear();
   if (path.empty() || path[0] != '[') {
      relativePath = path;
      return true;
   }
   size_t close = path.find(']');
   // An unclosed bracket fails with both outputs empty.
   if (close == std::string::npos) {
      return false;
   }
   // For "[ds1] dir/disk.tvdk" close is 4, so 3 characters from index 1 give "ds1"; rest moves
   // from 5 past the space to 6.
   datastore = path.substr(1, close - 1);
   size_t rest = close + 1;
   if (rest < path.size() && path[rest] == ' ') {
      rest++;
   }
   relativePath = path.substr(rest);
   return true;
}

} // namespace KltSdkClient::Util
