/*
 * Faults of the management API.
 *
 * A server error arrives as a fault: a data object of a fault type (derived from MethodFault)
 * with the server's message text. The stub raises it as the exception class of its type,
 * `X::Exception`, whose bases mirror the fault types' bases, so a handler of a base fault
 * catches its subtypes, and every fault exception is a Ferun::MethodFault::Exception and a
 * Pendrix::Exception:
 *
 *    try {
 *       sessionManager->Login(user, password, std::nullopt);
 *    } catch (const Zyl::Fault::InvalidLogin::Exception &e) {
 *       log->Log(kLogError, "%1", e.GetFault()->GetMsg());
 *    } catch (const Ferun::MethodFault::Exception &e) {
 *       ...                        // any other fault, e.g. one of a type unknown here
 *    }
 */
#pragma once

#include <optional>
#include <string>

#include "ferun/dataObject.h"
#include "pendrix/exception.h"

namespace Ferun {

/* One message of a fault: a message key and, optionally, its text. */
class LocalizableMessage : public DataObject {
public:
   static const DataObjectType &StaticType();
   const DataObjectType &GetDataType() const override;
   LocalizableMessage();
   LocalizableMessage(const LocalizableMessage &);
   ~LocalizableMessage() override;

   const std::string &GetKey() const { return mKey; }
   void SetKey(std::string key);
   const std::optional<std::string> &GetMessage() const { return mMessage; }
   void SetMessage(std::optional<std::string> message);

protected:
   DataObject *CloneImpl() const override;

private:
   std::string mKey;
   std::optional<std::string> mMessage;
};

class MethodFault : public DataObject {
public:
   class Exception;

   static const DataObjectType &StaticType();
   const DataObjectType &GetDataType() const override;
   MethodFault();
   MethodFault(const MethodFault &);
   ~MethodFault() override;

   /* The server's message (the fault string of the reply); empty when none was sent. */
   const std::string &GetMsg() const { return mMsg; }
   void SetMsg(std::string msg);

   const Pendrix::Ref<MethodFault> &GetFaultCause() const { return mFaultCause; }
   void SetFaultCause(Pendrix::Ref<MethodFault> cause);
   const Pendrix::Ref<DataArray<LocalizableMessage>> &GetFaultMessage() const
   {
      return mFaultMessage;
   }
   void SetFaultMessage(Pendrix::Ref<DataArray<LocalizableMessage>> messages);

   /* Raises this fault as the exception class of its type. */
   [[noreturn]] void Throw() const;

protected:
   DataObject *CloneImpl() const override;

private:
   std::string mMsg; /* not a member on the wire: the reply's fault string */
   Pendrix::Ref<MethodFault> mFaultCause;
   Pendrix::Ref<DataArray<LocalizableMessage>> mFaultMessage;
};

class MethodFault::Exception : public Pendrix::Exception {
public:
   /* A fresh fault of the type without message. */
   Exception();
   explicit Exception(Pendrix::Ref<MethodFault> fault);
   /* A fresh fault of the type with that message. */
   explicit Exception(std::string message);
   /* The exception's text is the fault's message, or its type name when it has none. */
   static std::string TextOf(const MethodFault &fault);

   MethodFault *GetFault() const { return mFault.get(); }
   const Pendrix::Ref<MethodFault> &GetFaultRef() const { return mFault; }

protected:
   Pendrix::Ref<MethodFault> mFault;
};

/* Registers the runtime's own fault types (generated) into its registry. */
void RegisterFerunFaultTypes(TypeRegistry &registry);

} // namespace Ferun
