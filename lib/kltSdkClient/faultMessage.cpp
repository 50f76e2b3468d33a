/*
 * Fault texts.
 *
 * FaultToMessage applies its rules in a fixed order, each applicable rule replacing the text
 * built so far: first the rules on the fault's exact type (a derived type does not match),
 * then the rules on its kind (the type or a type derived from it), so the last applicable
 * rule wins. A fault that no rule names keeps the server's message.
 */
#include "kltSdkClient/faultMessage.h"

#include <optional>
#include <typeinfo>

#include "ferun/ferunFaults.h"
#include "kltSdkClient/kltSdkException.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {

namespace {

using StaticTypeFn = const Ferun::DataObjectType &(*)();

struct ExactTypeText {
   // Holds the function rather than its result, so building the table asks for no type descriptor;
   // each is fetched when a fault is looked up.
   StaticTypeFn type;
   const char *text;
};

const ExactTypeText kExactTypeTexts[] = {
   {&Ferun::Fault::HostCommunication::StaticType, "Host communication error."},
   {&Ferun::Fault::HostNotConnected::StaticType, "No connection to host established."},
   {&Ferun::Fault::HostNotReachable::StaticType, "Host is unreachable."},
   {&Ferun::Fault::InvalidRequest::StaticType, "Invalid request."},
   {&Ferun::Fault::InvalidType::StaticType, "Invalid type."},
   {&Ferun::Fault::NotImplemented::StaticType, "This operation is not implemented."},
   {&Ferun::Fault::NotSupported::StaticType, "This operation is not supported."},
   {&Ferun::Fault::RequestCanceled::StaticType, "The request has been canceled."},
   {&Ferun::Fault::SystemError::StaticType, "System error."},
   {&Zyl::Fault::InvalidLogin::StaticType, "Invalid user name or password."},
   {&Zyl::Fault::NoPermission::StaticType, "No permission to perform this action."},
   {&Zyl::Fault::FilesystemQuiesceFault::StaticType, "Could not quiesce file system."},
   {&Zyl::Fault::ApplicationQuiesceFault::StaticType, "Custom pre-freeze script failed."},
   {&Zyl::Fault::ConcurrentAccess::StaticType, "Resource is locked by another task or process"},
};

const char kQuote[] = "\"";

/* The fault as T when it is of kind T; null otherwise. */
template <class T>
const T *AsKind(const Ferun::MethodFault &fault)
{
   // The cast itself is unchecked and relies on the fault's descriptor agreeing with its C++
   // class. The result points to the caller's fault and is valid only as long as that is.
   return fault.GetDataType().IsA(T::StaticType()) ? static_cast<const T *>(&fault) : nullptr;
}

// Only an absent value gets the placeholder; a present but empty one stays empty and shows as two
// adjacent quotes in the quoted texts.
std::string OrUnknown(const std::optional<std::string> &value)
{
   return value ? *value : std::string("<unknown>");
}

} // namespace

void FaultToMessage(const Ferun::MethodFault &fault, std::string &message)
{
   std::string text;
   const Ferun::DataObjectType &type = fault.GetDataType();

   for (const ExactTypeText &row : kExactTypeTexts) {
      // Compares addresses, which relies on each type having a single descriptor object. A derived
      // type has its own and so misses its base's row, though the kind rules below can still catch
      // it.
      if (&type == &row.type()) {
         text = row.text;
      }
   }

   // The kind rules are separate tests, not an else chain, so their order is their priority: a
   // fault that was both an InvalidDatastore and an InvalidArgument would end with the argument
   // text. Moving a block can change which text wins.
   if (const auto *notFound = AsKind<Ferun::Fault::ManagedObjectNotFound>(fault)) {
      const Pendrix::Ref<Ferun::MoRef> &obj = notFound->GetObj();
      if (obj) {
         text = std::string("The managed object of type ") + kQuote + obj->GetTypeName() +
                kQuote + " identified by the MoRef " + kQuote + obj->GetId() + kQuote +
                " could not be found.";
      } else {
         text = "A managed object (virtual machine/snapshot) could not be found.";
      }
   }
   if (const auto *exists = AsKind<Zyl::Fault::AlreadyExists>(fault)) {
      text = std::string("The object/virtual machine ") + kQuote + OrUnknown(exists->GetName()) +
             kQuote + " already exists.";
   }
   if (const auto *datastore = AsKind<Zyl::Fault::InvalidDatastore>(fault)) {
      text = std::string("The datastore name ") + kQuote + OrUnknown(datastore->GetName()) +
             kQuote + " is invalid.";
   }
   if (const auto *argument = AsKind<Ferun::Fault::InvalidArgument>(fault)) {
      text = "Invalid argument: " + OrUnknown(argument->GetInvalidProperty()) +
             ". (Is the disk part of the snapshot you are trying to mount?)";
   }
   // Only the kind counts here; no detail of the lease fault reaches the text.
   if (AsKind<Zyl::Fault::LeaseFault>(fault) != nullptr) {
      text = "Generic block list error code.";
   }
   if (const auto *file = AsKind<Zyl::Fault::FileNotFound>(fault)) {
      // An absent file name leaves empty quotes, unlike the rules above that go through OrUnknown.
      text = std::string("File not found: ") + kQuote + file->GetFile().value_or("") + kQuote;
   }
   if (const auto *method = AsKind<Ferun::Fault::MethodNotFound>(fault)) {
      const Pendrix::Ref<Ferun::MoRef> &receiver = method->GetReceiver();
      // The receiver may be null; the type name then stays empty between its quotes and the rest
      // of the text is still built.
      text = std::string("Your Morhallen or the Hyx server hosting the virtual ") +
             "machine you are dealing with needs to be upgraded to work " +
             "with this version of DRUSK. " + "(DRUSK attempted to invoke the method " +
             kQuote + method->GetMethod().value_or("") + kQuote +
             " on a remote object of type " + kQuote +
             (receiver ? receiver->GetTypeName() : std::string()) + kQuote +
             ", but this method is unknown to this object type.)";
   }

   // Each rule yields a non-empty text, so an empty one means that none applied. The output is
   // written only here, replacing whatever the caller's string held.
   message = text.empty() ? fault.GetMsg() : text;
}

void ExceptionToMessage(const Pendrix::Exception &exception, std::string &message)
{
   if (const auto *faultException = dynamic_cast<const Ferun::MethodFault::Exception *>(&exception)) {
      // An exception that carries no fault is not an error here: it falls through to the checks
      // below.
      if (const Ferun::MethodFault *fault = faultException->GetFault()) {
         FaultToMessage(*fault, message);
         return;
      }
   }
   // Tests the exact type, so an exception derived from KltSdkException does not match and gets
   // the general prefix. For example, a what() of "timeout" becomes "Other error encountered:
   // timeout".
   if (typeid(exception) == typeid(KltSdkException)) {
      message = exception.GetMessage();
      return;
   }
   message = std::string("Other error encountered: ") + exception.what();
}

} // namespace KltSdkClient
