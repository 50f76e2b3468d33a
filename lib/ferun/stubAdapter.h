/*
 * Stub adapters: what a stub's method calls go through.
 *
 * A stub adapter belongs to one SOAP service (one path on one server, at one API version) and
 * turns a method call on a managed object into one SOAP request and its reply. Its shutdown
 * operation ends its use: later calls raise SoapException. Adapters may be shared by threads;
 * each call is one request on the adapter's HTTP user agent, which serialises them.
 */
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ferun/moRef.h"
#include "ferun/namespace.h"
#include "ferun/soapReply.h"
#include "pendrix/object.h"

namespace Ferun {

class StubAdapter : public Pendrix::ObjectImpl {
public:
   /* The API version of every request (references made for this adapter carry it). */
   virtual const PublicVersion &GetVersion() const = 0;
   const std::string GetVersionText() const { return GetVersion().version; }
   virtual const NamespaceId &GetNamespace() const = 0;

   /*
    * Sends operation on the object with the arguments (already written elements) and returns
    * the reply positioned at its "<operation>Response" element. Faults are raised as their
    * exceptions; transport failures as Pendrix::Exception.
    */
   virtual SoapReply Invoke(const MoRef &object, std::string_view operation,
                            const std::string &arguments) = 0;

   /*
    * Reads one property of an object: the reply and its value element (null when the server
    * reports the property unset).
    */
   virtual SoapReply ReadProperty(const MoRef &object, std::string_view path,
                                  XmlNode **value) = 0;

   /* The largest reply body accepted (kDefaultMaxReplySize at first); larger ones are refused. */
   virtual void SetMaxReplySize(size_t bytes) = 0;

   /* Ends the adapter's use. Idempotent. */
   virtual void Shutdown() = 0;
   virtual bool IsShutDown() const = 0;
};

class KestuService;

/*
 * The SOAP stub adapter of a service at its selected version; a service without a selected
 * version raises SoapException. The result filter is not used (pass null).
 */
Pendrix::Ref<StubAdapter> CreateSoapStubAdapter(const Pendrix::Ref<KestuService> &service,
                                                const void *resultFilter = nullptr);

} // namespace Ferun
