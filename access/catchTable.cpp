/*
 * The catch table. Handlers are tried in order and the first whose type is the exception's
 * type or one of its bases wins, so a fault listed here that also derives from a type
 * listed further down (FileNotFound from FileFault, every fault from Pendrix::Exception)
 * gets its own row. Keep the order: moving a base above its subtypes silently changes the
 * codes callers see.
 */
#include "access/catchTable.h"

#include "GrixZylAccess.h"
#include "access/zylAccessException.h"
#include "ferun/ferunFaults.h"
#include "kltSdkClient/faultMessage.h"
#include "pendrix/exception.h"
#include "zyl/zylTypes.h"

namespace GrixZylAccess {

namespace {

CallFailure FromRuntimeException(uint64_t code, const Pendrix::Exception &exception)
{
   CallFailure failure{code, {}};
   KltSdkClient::ExceptionToMessage(exception, failure.message);
   return failure;
}

} // namespace

CallFailure TranslateCurrentException() noexcept
{
   try {
      throw;
   } catch (const Ferun::Fault::NotSupported::Exception &e) {
      return FromRuntimeException(YOX_E_NOT_SUPPORTED, e);
   } catch (const Zyl::Fault::InvalidDatastore::Exception &e) {
      return FromRuntimeException(YOX_E_FILE_NOT_FOUND, e);
   } catch (const Ferun::Fault::InvalidArgument::Exception &e) {
      return FromRuntimeException(YOX_E_INVALID_ARG, e);
   } catch (const Zyl::Fault::InvalidName::Exception &e) {
      return FromRuntimeException(YOX_E_INVALID_ARG, e);
   } catch (const Zyl::Fault::TaskInProgress::Exception &e) {
      return FromRuntimeException(YOX_E_OBJECT_IS_BUSY, e);
   } catch (const Zyl::Fault::InvalidLogin::Exception &e) {
      return FromRuntimeException(YOX_E_HOST_USER_PERMISSIONS, e);
   } catch (const Zyl::Fault::NoPermission::Exception &e) {
      return FromRuntimeException(YOX_E_HOST_USER_PERMISSIONS, e);
   } catch (const Zyl::Fault::FileAlreadyExists::Exception &e) {
      return FromRuntimeException(YOX_E_FILE_ALREADY_EXISTS, e);
   } catch (const Zyl::Fault::FileLocked::Exception &e) {
      return FromRuntimeException(YOX_E_FILE_ALREADY_LOCKED, e);
   } catch (const Zyl::Fault::FileNotFound::Exception &e) {
      return FromRuntimeException(YOX_E_FILE_NOT_FOUND, e);
   } catch (const Zyl::Fault::FileNotWritable::Exception &e) {
      return FromRuntimeException(YOX_E_FILE_READ_ONLY, e);
   } catch (const Zyl::Fault::FileFault::Exception &e) {
      return FromRuntimeException(YOX_E_FILE_ACCESS_ERROR, e);
   } catch (const Zyl::Fault::NotFound::Exception &e) {
      return FromRuntimeException(YOX_E_NOT_FOUND, e);
   } catch (const Zyl::Fault::AlreadyExists::Exception &e) {
      return FromRuntimeException(YOX_E_ALREADY_EXISTS, e);
   } catch (const Zyl::Fault::MethodAlreadyDisabledFault::Exception &e) {
      return FromRuntimeException(YOX_E_OPERATION_DISABLED, e);
   } catch (const Pendrix::Exception &e) {
      return FromRuntimeException(YOX_E_FAIL, e);
   } catch (const VmRootError &e) {
      return {YOX_E_FAIL, e.GetDescription()};
   } catch (const ZylAccessException &e) {
      /* A code of 0 would read as success with no result: report it as a plain failure. */
      return {e.GetCode() != 0 ? e.GetCode() : YOX_E_FAIL, e.what()};
   } catch (...) {
      return {YOX_E_FAIL, "Unknown error occurred."};
   }
}

} // namespace GrixZylAccess
