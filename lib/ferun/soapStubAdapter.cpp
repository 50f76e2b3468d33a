/*
 * The SOAP stub adapter: one POST of a SOAP 1.1 envelope per call to the service's path, with
 * the SOAPAction naming the namespace and version, and the reply read by SoapReply.
 *
 * Property reads go through the namespace's property collector (RetrievePropertiesEx with one
 * property of one object), whose reference the namespace finds once per adapter.
 */
#include <atomic>
#include <mutex>

#include "ferun/call.h"
#include "ferun/service.h"
#include "ferun/stubAdapter.h"

namespace Ferun {

namespace {

// Declares the xsd and xsi prefixes as well, so that arguments written elsewhere can use them
// without declaring them; kEnvelopeEnd closes the two elements opened here.
const char kEnvelopeStart[] =
   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
   "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
   "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
   "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
const char kEnvelopeEnd[] = "</soapenv:Body></soapenv:Envelope>";

// What changes after construction is two atomics and, under mLock, the property collector; each
// call builds its request and reply in locals. The version and the type registry are held by
// reference and must outlive the adapter.
class SoapStubAdapter : public StubAdapter {
public:
   SoapStubAdapter(Pendrix::Ref<KestuService> service, const PublicVersion &version)
      : mService(std::move(service)), mVersion(version), mTypes(GetTypes(*version.ns))
   {
   }

   const PublicVersion &GetVersion() const override { return mVersion; }
   const NamespaceId &GetNamespace() const override { return *mVersion.ns; }

   SoapReply Invoke(const MoRef &object, std::string_view operation,
                    const std::string &arguments) override
   {
      // Looked at once, at the start: a call already past this point runs on after a Shutdown.
      if (mShutDown.load()) {
         throw SoapException("The stub adapter of " + mService->GetServiceUserAgent()->GetPath() +
                             " was shut down; " + std::string(operation) + " was not sent.");
      }
      XmlWriter w;
      w.Raw(kEnvelopeStart);
      w.StartTag(operation);
      // Makes the API's namespace the default one, so that _this and unprefixed argument elements
      // belong to it.
      w.Attribute("xmlns", mVersion.ns->uri);
      w.EndStart();
      Detail::WriteMoRef(w, "_this", object);
      // Goes in unescaped, so it must already be well-formed elements.
      w.Raw(arguments);
      w.EndTag(operation);
      w.Raw(kEnvelopeEnd);

      const Pendrix::Ref<ServiceUserAgent> &ua = mService->GetServiceUserAgent();
      // Read once, so that the transport and the parser apply the same limit even when another
      // thread changes it during the call.
      const size_t maxReplySize = mMaxReplySize.load();
      HttpReply reply = ua->GetTransport()->SendLimited(
         Pendrix::Http::Method::Post, ua->GetPath(),
         {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", SoapActionFor(mVersion)}},
         w.Str(), maxReplySize);
      // SOAP 1.1 sends faults with status 500, so that body is parsed too; Parse then throws the
      // fault, and only a 500 without one gets past it.
      if (reply.status != 200 && reply.status != 500) {
         throw SoapException("The server answered " + std::string(operation) + " on " +
                             ua->GetPath() + " with HTTP status " + std::to_string(reply.status) +
                             (reply.reason.empty() ? "" : " (" + reply.reason + ")") + ".");
      }
      SoapReply soap = SoapReply::Parse(reply.body, mTypes, maxReplySize);
      if (reply.status == 500) {
         throw SoapException("The server answered " + std::string(operation) +
                             " with HTTP status 500 but without a SOAP fault.");
      }
      return soap;
   }

   // Builds a request for one object and one property, then searches the result for a propSet
   // whose name equals path. *value points into the returned reply's tree, so the reply must be
   // kept while it is used; it stays null when nothing matches.
   SoapReply ReadProperty(const MoRef &object, std::string_view path, XmlNode **value) override
   {
      *value = nullptr;
      Pendrix::Ref<MoRef> collector = PropertyCollector();
      XmlWriter args;
      args.Raw("<specSet><propSet>");
      args.Element("type", object.GetTypeName());
      args.Element("pathSet", path);
      args.Raw("</propSet><objectSet>");
      Detail::WriteMoRef(args, "obj", object);
      args.Raw("</objectSet></specSet><options></options>");
      SoapReply reply = Invoke(*collector, "RetrievePropertiesEx", args.Str());
      XmlNode *result = reply.ReturnValue(reply.ExpectResponse("RetrievePropertiesEx"));
      if (result == nullptr) {
         return reply;
      }
      for (XmlNode *objects = Detail::FirstElement(result); objects != nullptr;
           objects = Detail::NextElement(objects)) {
         if (Detail::Name(objects) != "objects") {
            continue;
         }
         for (XmlNode *prop = Detail::FirstElement(objects); prop != nullptr;
              prop = Detail::NextElement(prop)) {
            if (Detail::Name(prop) != "propSet") {
               continue;
            }
            XmlNode *name = nullptr;
            XmlNode *val = nullptr;
            // Collects both children before comparing, so their order does not matter.
            for (XmlNode *c = Detail::FirstElement(prop); c != nullptr; c = Detail::NextElement(c)) {
               if (Detail::Name(c) == "name") {
                  name = c;
               } else if (Detail::Name(c) == "val") {
                  val = c;
               }
            }
            if (name != nullptr && Detail::NodeText(name) == path) {
               *value = val;
               return reply;
            }
         }
      }
      return reply;
   }

   void SetMaxReplySize(size_t bytes) override { mMaxReplySize.store(bytes); }
   void Shutdown() override { mShutDown.store(true); }
   bool IsShutDown() const override { return mShutDown.load(); }

private:
   // Finds the collector at the first property read and keeps it. mLock is held during the lookup,
   // so the namespace's function may use Invoke on this adapter but not ReadProperty, which would
   // wait for the same lock. A failed lookup stores nothing, and the next read tries again.
   Pendrix::Ref<MoRef> PropertyCollector()
   {
      std::lock_guard<std::mutex> lock(mLock);
      if (!mCollector) {
         if (mVersion.ns->findPropertyCollector == nullptr) {
            throw SoapException(std::string("The namespace ") + mVersion.ns->name +
                                " has no property collector.");
         }
         mCollector = mVersion.ns->findPropertyCollector(Pendrix::Ref<StubAdapter>(this));
         if (!mCollector) {
            throw SoapException("The server names no property collector.");
         }
      }
      return mCollector;
   }

   Pendrix::Ref<KestuService> mService;
   const PublicVersion &mVersion;
   const TypeRegistry &mTypes;
   std::atomic<size_t> mMaxReplySize{kDefaultMaxReplySize};
   std::atomic<bool> mShutDown{false};
   std::mutex mLock;
   Pendrix::Ref<MoRef> mCollector;
};

} // namespace

Pendrix::Ref<StubAdapter> CreateSoapStubAdapter(const Pendrix::Ref<KestuService> &service,
                                                const void *)
{
   // This check must come first, as the selected version is dereferenced for the adapter's
   // constructor.
   if (!service || !service->IsVersionSelected()) {
      throw SoapException("Cannot make a SOAP stub adapter for a service without a selected "
                          "API version.");
   }
   return Pendrix::Ref<StubAdapter>(new SoapStubAdapter(service, *service->GetVersion()));
}

} // namespace Ferun
