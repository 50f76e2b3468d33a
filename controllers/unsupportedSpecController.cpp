/*
 * Answers every call of the spec controller interface with the same exception, raised by one
 * shared helper. Arguments are never looked at, so CreateDiskSpec leaves its output pointer as it
 * was. The methods that return a value have no return statement, so they depend on the helper
 * never coming back; if it did, their behaviour would be undefined.
 */
#include "controllers/unsupportedSpecController.h"

#include "controllers/diskSpec.h"
#include "controllers/notSupported.h"

namespace YoxRuveDodCommon::Controller {

std::string UnsupportedSpecController::GetObjectId()
{
   ThrowNotSupportedOperation();
}

std::string UnsupportedSpecController::GetSnapshotId()
{
   ThrowNotSupportedOperation();
}

std::string UnsupportedSpecController::GetUniqueKey()
{
   ThrowNotSupportedOperation();
}

bool UnsupportedSpecController::CanUseAdvancedTransports()
{
   ThrowNotSupportedOperation();
}

bool UnsupportedSpecController::ContainsDisk(const std::string &)
{
   ThrowNotSupportedOperation();
}

void UnsupportedSpecController::CreateDiskSpec(std::unique_ptr<DiskSpec> &, const std::string &,
                                               bool, const Pendrix::Ref<Ferun::MoRef> &)
{
   ThrowNotSupportedOperation();
}

std::vector<std::string> UnsupportedSpecController::GetVmUuids()
{
   ThrowNotSupportedOperation();
}

const YoxRuveDodSpec *UnsupportedSpecController::GetSpec()
{
   ThrowNotSupportedOperation();
}

int32_t UnsupportedSpecController::GetSpecType()
{
   ThrowNotSupportedOperation();
}

void UnsupportedSpecController::AllowZindle(const std::string &, bool)
{
   ThrowNotSupportedOperation();
}

} // namespace YoxRuveDodCommon::Controller
