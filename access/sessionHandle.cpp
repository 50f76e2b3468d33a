/*
 * Builds a session from the caller's parameters and later supplies its spec controller. The
 * constructor checks the server name, registers the thumbprint and prepares the credential before
 * it connects, so bad input of those kinds is refused before Connect is called. It then connects,
 * logs in unless a server session is reused, and copies the disk specification. SpecCopy owns
 * those texts, so GetSpecController can use them after the caller's parameters are gone.
 */
#include "access/sessionHandle.h"

#include "access/loginCredential.h"
#include "access/serverNameCheck.h"
#include "access/thumbprintRegistration.h"
#include "access/zylAccessException.h"
#include "base/utilMem.h"
#include "controllers/specControllerRegistry.h"
#include "kltSdkClient/faultMessage.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/app.h"
#include "zyl/zylTypes.h"

namespace GrixZylAccess {

using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace {

constexpr char kConstructor[] = "GrixZylAccess::SessionHandle::SessionHandle";
constexpr char kConnectionLoggerName[] = "zylaccess";

// Used for failures that come before the connection exists; from Connect onwards the constructor
// logs through the connection's own logger.
Pendrix::Ref<Pendrix::Service::Logger> AppLogger()
{
   return Pendrix::Service::GetApp()->GetLogger();
}

} // namespace

SpecCopy::~SpecCopy()
{
   /* Only the texts the spec type says were copied; the others are null anyway. */
   switch (mSpec.specType) {
   case YOXRUVEDOD_SPEC_VM:
      Mem_Free(const_cast<char *>(mSpec.u.vm.vmSpec));
      break;
   case YOXRUVEDOD_SPEC_DATASTORE:
      Mem_Free(const_cast<char *>(mSpec.u.datastore.datastoreId));
      break;
   case YOXRUVEDOD_SPEC_HARBEX_OBJECT:
      Mem_Free(const_cast<char *>(mSpec.u.harbexObject.objectId));
      Mem_Free(const_cast<char *>(mSpec.u.harbexObject.datastoreId));
      Mem_Free(const_cast<char *>(mSpec.u.harbexObject.snapshotId));
      break;
   default:
      break;
   }
}

// The copy is built in a local and stored only at the end, so an unknown type leaves the member as
// it was. Call it once per object, because storing does not free texts from an earlier call.
bool SpecCopy::CopyFrom(const YoxRuveDodSpec &spec, const char *vmSpec)
{
   YoxRuveDodSpec copy{};
   copy.specType = spec.specType;
   switch (spec.specType) {
   case YOXRUVEDOD_SPEC_VM:
      /* The virtual-machine text is the parameters' first field, not part of the union. */
      copy.u.vm.vmSpec = Mem_StrdupOrPanic(vmSpec);
      break;
   case YOXRUVEDOD_SPEC_HARBEX_OBJECT:
      copy.u.harbexObject.objectId = Mem_StrdupOrPanic(spec.u.harbexObject.objectId);
      copy.u.harbexObject.datastoreId = Mem_StrdupOrPanic(spec.u.harbexObject.datastoreId);
      copy.u.harbexObject.snapshotId = Mem_StrdupOrPanic(spec.u.harbexObject.snapshotId);
      break;
   case YOXRUVEDOD_SPEC_DATASTORE:
      copy.u.datastore.datastoreId = Mem_StrdupOrPanic(spec.u.datastore.datastoreId);
      break;
   default:
      return false;
   }
   mSpec = copy;
   return true;
}

SessionHandle::SessionHandle(const ConnectParams *params, const std::string &snapshotRef)
{
   if (params == nullptr) {
      AppLogger()->Log(kLogWarning, "%1: Invalid connection parameter at %2.\n", kConstructor,
                       __LINE__);
      throw ZylAccessException(YOX_E_INVALID_ARG, "Invalid connection parameter.");
   }
   /* Before anything uses the name: the thumbprint store's host buffer holds 127 characters. */
   try {
      CheckServerName(params->serverName);
   } catch (const ZylAccessException &) {
      AppLogger()->Log(kLogWarning, "%1: Invalid server name at %2.\n", kConstructor, __LINE__);
      throw;
   }

   // A null thumbprint is allowed and simply skips registration; one that is given must be
   // accepted before the connection is attempted.
   if (params->thumbprint != nullptr) {
      try {
         YoxRuveDodCommon::RegisterThumbprint(*params);
      } catch (const ZylAccessException &) {
         AppLogger()->Log(kLogWarning, "%1: Invalid server SSL thumbprint at %2.\n", kConstructor,
                          __LINE__);
         throw;
      }
   }

   YoxRuveDodCommon::LoginCredential credential;
   // Only credential errors are turned into an invalid-argument error, since they stem from the
   // parameters. Connect and Login stand outside this block, so their exceptions reach the caller
   // with their own type.
   try {
      YoxRuveDodCommon::MakeLoginCredential(*params, credential);
   } catch (const KltSdkClient::KltSdkException &e) {
      AppLogger()->Log(kLogWarning, "%1: Error when convert credentials at %2.\n", kConstructor,
                       __LINE__);
      std::string message;
      KltSdkClient::ExceptionToMessage(e, message);
      throw ZylAccessException(YOX_E_INVALID_ARG, message);
   }

   mPort = YoxRuveDodCommon::EffectivePort(*params);

   KltSdkClient::Connect(mConnection, credential.serverAddress, kConnectionLoggerName,
                         credential.sessionCookieValue);
   const Pendrix::Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();

   // The cookie value was already handed to Connect, which is why this kind needs no user name or
   // password.
   if (params->credType == GRIXZYLACCESS_CRED_SESSION_ID) {
      logger->Log(kLogVerbose, "%1: Use the existing server session; no login.\n", kConstructor);
   } else {
      mConnection->Login(credential.userName, credential.password);
   }
   // Login is the last use of the password, so the wipe must stay after it; the steps below need
   // nothing from the credential.
   credential.Wipe();

   // This refusal comes after the login, so the throw also releases the connection made above.
   if (!mSpec.CopyFrom(params->spec, params->vmSpec)) {
      throw ZylAccessException(YOX_E_INVALID_ARG, "Unknown spec type.");
   }

   // An empty id leaves the reference null, which is how the rest of the session recognises work
   // without a snapshot.
   if (!snapshotRef.empty()) {
      mSnapshotRef = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::Vm::Snapshot>(), snapshotRef);
   }
   if (!mSnapshotRef) {
      logger->Log(kLogInfo, "%1: set up session without snapshot info.\n", kConstructor);
   }
}

YoxRuveDodCommon::Controller::SpecController &SessionHandle::GetSpecController()
{
   static const char kMethod[] = "GrixZylAccess::SessionHandle::GetSpecController";
   // The test and the assignment are separate steps and rely on the application lock; without it
   // two threads could each make a controller, and the second would destroy the one the first had
   // returned.
   if (!mSpecController) {
      namespace Controller = YoxRuveDodCommon::Controller;
      mSpecController = Controller::CreateSpecController(
         Controller::GetSpecControllerRegistry(), mSpec.Get().specType, mSpec.Get(),
         mConnection.get(), mSnapshotRef.get());
      if (!mSpecController) {
         mConnection->GetLogger()->Log(kLogWarning, "%1: Fail to create spec controller at %2.\n",
                                       kMethod, __LINE__);
         throw ZylAccessException(YOX_E_FAIL, "Fail to create spec controller.");
      }
   }
   // The reference points into the session and must not be kept beyond it.
   return *mSpecController;
}

} // namespace GrixZylAccess
