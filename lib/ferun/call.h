/*
 * One method call of a generated stub: the arguments written as elements, the request sent
 * through the stub's adapter, and the result read from the reply's returnval element(s).
 *
 *    Ferun::Call call(*this, "Login");
 *    call.Arg("userName", userName);
 *    call.Arg("locale", locale);            // an unset optional argument is left out
 *    return call.Invoke().Result<Pendrix::Ref<Zyl::UserSession>>(true);
 */
#pragma once

#include <optional>
#include <string>

#include "ferun/codec.h"
#include "ferun/soapReply.h"
#include "ferun/stub.h"

namespace Ferun {

class Call {
public:
   Call(Stub &stub, const char *operation) : mStub(stub), mOperation(operation) {}

   template <class T>
   void Arg(const char *name, const T &value)
   {
      ValueCodec<T>::EncodeMember(mArgs, name, value);
   }

   Call &Invoke()
   {
      mReply = mStub.GetStubAdapter()->Invoke(*mStub.GetMoRef(), mOperation, mArgs.Str());
      mResponse = mReply->ExpectResponse(mOperation);
      return *this;
   }

   /*
    * The result as a T. An array is read from every returnval element (null when there is
    * none); another value from the first. A missing value is null or unset, or, when required,
    * a SoapException.
    */
   template <class T>
   T Result(bool required)
   {
      return ReadResult<T>(*mReply, mResponse, mOperation, required);
   }

   template <class T>
   static T ReadResult(SoapReply &reply, XmlNode *parent, const char *what, bool required)
   {
      using Codec = ValueCodec<T>;
      if constexpr (Codec::kArray) {
         T result{};
         for (XmlNode *c = Detail::FirstElement(parent); c != nullptr; c = Detail::NextElement(c)) {
            if (Detail::Name(c) == "returnval") {
               Codec::DecodeMember(c, reply.Context(), result);
            }
         }
         return result;
      } else {
         XmlNode *value = reply.ReturnValue(parent);
         if (value == nullptr) {
            MissingValue(what, required);
            return T{};
         }
         return Codec::Read(value, reply.Context());
      }
   }

   /* Raises SoapException for a missing required value. */
   static void MissingValue(const char *what, bool required);

private:
   Stub &mStub;
   const char *mOperation;
   XmlWriter mArgs;
   std::optional<SoapReply> mReply;
   XmlNode *mResponse = nullptr;
};

/*
 * Reads a property of a stub's object as a T (an array from the value's element children).
 * An unset property is null or unset, or, when required, a SoapException.
 */
template <class T>
T ReadProperty(Stub &stub, const char *path, bool required)
{
   XmlNode *value = nullptr;
   SoapReply reply = stub.GetStubAdapter()->ReadProperty(*stub.GetMoRef(), path, &value);
   if (value == nullptr) {
      Call::MissingValue(path, required);
      return T{};
   }
   if constexpr (ValueCodec<T>::kArray) {
      T array = ValueCodec<T>::Read(value, reply.Context());
      if (array && array->empty()) {
         return T{};
      }
      return array;
   } else {
      return ValueCodec<T>::Read(value, reply.Context());
   }
}

} // namespace Ferun
