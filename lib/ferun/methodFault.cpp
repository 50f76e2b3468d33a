/*
 * Gives faults their type descriptions and turns a fault object into a C++ exception. Throw goes
 * through the fault's data type to the thrower registered in StaticType, which wraps the object in
 * the Exception class. The exception keeps the fault alive and takes its text from it.
 */
#include "ferun/methodFault.h"

#include "ferun/codec.h"

namespace Ferun {

LocalizableMessage::LocalizableMessage() = default;
LocalizableMessage::LocalizableMessage(const LocalizableMessage &) = default;
LocalizableMessage::~LocalizableMessage() = default;

void LocalizableMessage::SetKey(std::string key)
{
   mKey = std::move(key);
}

void LocalizableMessage::SetMessage(std::optional<std::string> message)
{
   mMessage = std::move(message);
}

DataObject *LocalizableMessage::CloneImpl() const
{
   return new LocalizableMessage(*this);
}

const DataObjectType &LocalizableMessage::GetDataType() const
{
   return StaticType();
}

const DataObjectType &LocalizableMessage::StaticType()
{
   // Built on the first call and kept for the program's life, since the type below is made from
   // this array.
   static const MemberInfo members[] = {
      MakeMember<&LocalizableMessage::mKey>("key", true),
      MakeMember<&LocalizableMessage::mMessage>("message", false),
   };
   static const DataObjectType type(
      kFerunNamespace, "LocalizableMessage", "Ferun::LocalizableMessage", nullptr,
      []() -> DataObject * { return new LocalizableMessage(); }, members, std::size(members));
   return type;
}

MethodFault::MethodFault() = default;
MethodFault::MethodFault(const MethodFault &) = default;
MethodFault::~MethodFault() = default;

void MethodFault::SetMsg(std::string msg)
{
   mMsg = std::move(msg);
}

void MethodFault::SetFaultCause(Pendrix::Ref<MethodFault> cause)
{
   mFaultCause = std::move(cause);
}

void MethodFault::SetFaultMessage(Pendrix::Ref<DataArray<LocalizableMessage>> messages)
{
   mFaultMessage = std::move(messages);
}

DataObject *MethodFault::CloneImpl() const
{
   return new MethodFault(*this);
}

const DataObjectType &MethodFault::GetDataType() const
{
   return StaticType();
}

void MethodFault::Throw() const
{
   // GetDataType is virtual, so a fault held as its base still reaches the thrower of its own
   // type. The cast is needed because the reference holds a non-const fault.
   GetDataType().ThrowFault(Pendrix::Ref<MethodFault>(const_cast<MethodFault *>(this)));
}

const DataObjectType &MethodFault::StaticType()
{
   // The message text is left out, as it does not travel as a member.
   static const MemberInfo members[] = {
      MakeMember<&MethodFault::mFaultCause>("faultCause", false),
      MakeMember<&MethodFault::mFaultMessage>("faultMessage", false),
   };
   static const DataObjectType type(
      kFerunNamespace, "MethodFault", "Ferun::MethodFault", nullptr,
      []() -> DataObject * { return new MethodFault(); }, members, std::size(members),
      [](const Pendrix::Ref<MethodFault> &fault) { throw MethodFault::Exception(fault); });
   return type;
}

std::string MethodFault::Exception::TextOf(const MethodFault &fault)
{
   return fault.GetMsg().empty() ? fault.GetDataType().GetName() : fault.GetMsg();
}

MethodFault::Exception::Exception() : Exception(Pendrix::MakeRef<MethodFault>()) {}

// The lambda sets the message before the delegated constructor runs, because that constructor
// reads the fault to make the exception's text.
MethodFault::Exception::Exception(std::string message)
   : Exception([&] {
        auto fault = Pendrix::MakeRef<MethodFault>();
        fault->SetMsg(std::move(message));
        return fault;
     }())
{
}

// The base is initialised first, so TextOf reads the fault before it is moved into mFault. A null
// fault is replaced by a fresh one, so handlers need no null check on GetFault.
MethodFault::Exception::Exception(Pendrix::Ref<MethodFault> fault)
   : Pendrix::Exception(fault ? TextOf(*fault) : std::string("MethodFault")),
     mFault(fault ? std::move(fault) : Pendrix::MakeRef<MethodFault>())
{
}

} // namespace Ferun
