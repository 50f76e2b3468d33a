/*
 * A spec controller whose every slot raises KltSdkClient::KltSdkException "Not supported
 * operation.": the common body of the controller kinds this build does not carry yet.
 */
#pragma once

#include "controllers/specController.h"

namespace YoxRuveDodCommon::Controller {

class UnsupportedSpecController : public SpecController {
public:
   std::string GetObjectId() override;
   std::string GetSnapshotId() override;
   std::string GetUniqueKey() override;
   bool CanUseAdvancedTransports() override;
   bool ContainsDisk(const std::string &diskPath) override;
   void CreateDiskSpec(std::unique_ptr<DiskSpec> &out, const std::string &diskPath,
                       bool readOnly, const Pendrix::Ref<Ferun::MoRef> &snapshot) override;
   std::vector<std::string> GetVmUuids() override;
   const YoxRuveDodSpec *GetSpec() override;
   int32_t GetSpecType() override;
   void AllowZindle(const std::string &requester, bool allow) override;
};

} // namespace YoxRuveDodCommon::Controller
