/*
 * Plays the server for the stub and fault tests by answering requests from a queue filled in
 * advance. Reply and its wrappers Response and Fault append to the queue; Send records what it was
 * given and takes the oldest reply, without looking at the request. Tests therefore queue replies
 * in the order of the requests they expect, and then inspect the recorded requests. The free
 * functions build the XML texts, and MakeZylAdapter connects a real adapter to the fake transport.
 * Texts passed in are pasted into the XML unescaped, so callers supply them ready-made.
 */
#include "lib/zyl/tests/support/fakeServer.h"

#include <strings.h>

#include "pendrix/exception.h"
#include "zyl/zylTypes.h"

namespace ZylTest {

// HTTP header names ignore case, hence strcasecmp. The first match wins, and a missing header
// gives an empty string, just as one with an empty value does.
std::string SentRequest::Header(const std::string &name) const
{
   for (const auto &[n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) {
         return v;
      }
   }
   return {};
}

Ferun::HttpReply FakeTransport::Send(Pendrix::Http::Method method, const std::string &path,
                                     const Pendrix::Http::HeaderList &headers,
                                     const std::string &body)
{
   // Recorded before the queue is checked, so a request that finds no reply can still be seen by
   // the test.
   requests.push_back({method, path, headers, body});
   if (mReplies.empty()) {
      throw Pendrix::Exception("fake transport: no reply queued for " + path);
   }
   // The reply is moved out first because pop_front destroys the element that front refers to.
   Ferun::HttpReply reply = std::move(mReplies.front());
   mReplies.pop_front();
   return reply;
}

Ferun::HttpReply FakeTransport::SendLimited(Pendrix::Http::Method method, const std::string &path,
                                            const Pendrix::Http::HeaderList &headers,
                                            const std::string &body, size_t maxReplyBytes)
{
   // Send does the recording, so the request appears once, and the limit is then added to that
   // entry. The limit is noted but not applied: a longer body is returned whole, which leaves the
   // check to the adapter.
   Ferun::HttpReply reply = Send(method, path, headers, body);
   requests.back().maxReply = maxReplyBytes;
   return reply;
}

void FakeTransport::Reply(int status, std::string body, std::string reason)
{
   Ferun::HttpReply reply;
   reply.status = status;
   reply.reason = std::move(reason);
   reply.body = std::move(body);
   mReplies.push_back(std::move(reply));
}

void FakeTransport::Response(const std::string &op, const std::string &inner)
{
   Reply(200, Envelope("<" + op + "Response xmlns=\"urn:zyl\">" + inner + "</" + op +
                       "Response>"));
}

void FakeTransport::Fault(const std::string &type, const std::string &message,
                          const std::string &members)
{
   // The detail element is the type name plus Fault, with the bare type in xsi:type: InvalidLogin
   // gives InvalidLoginFault. The status is 500, which a SOAP fault uses over HTTP, and the
   // members go inside the detail element.
   Reply(500, Envelope("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" +
                       message + "</faultstring><detail><" + type +
                       "Fault xmlns=\"urn:zyl\" xsi:type=\"" + type + "\">" + members + "</" +
                       type + "Fault></detail></soapenv:Fault>"),
         "Internal Server Error");
}

// Declares the prefixes soapenv, xsd and xsi once, so fixtures can use xsi:type or xsd:string
// without declarations of their own.
std::string Envelope(const std::string &body)
{
   return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n<soapenv:Body>\n" +
          body + "\n</soapenv:Body>\n</soapenv:Envelope>\n";
}

std::string VersionDocument(const std::string &uri, const std::vector<std::string> &versions)
{
   std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<namespaces version=\"1.0\">"
                      "<namespace><name>" + uri + "</name>";
   if (!versions.empty()) {
      text += "<version>" + versions[0] + "</version><priorVersions>";
      for (size_t i = 1; i < versions.size(); i++) {
         text += "<version>" + versions[i] + "</version>";
      }
      text += "</priorVersions>";
   }
   return text + "</namespace></namespaces>\n";
}

Pendrix::Ref<Ferun::StubAdapter> MakeZylAdapter(const Pendrix::Ref<FakeTransport> &transport)
{
   // Has to be queued before the service is created, since that step asks the server for its
   // versions and the fake transport throws on an empty queue.
   transport->Reply(200, VersionDocument("urn:zyl", {"8.0.0.1", "8.0"}));
   auto ua = Pendrix::MakeRef<Ferun::ServiceUserAgent>(Pendrix::Ref<Ferun::HttpTransport>(transport),
                                                       "/sdk");
   Pendrix::Ref<Ferun::KestuService> service =
      Ferun::CreateKestuService(Zyl::kestuNamespaceId, ua, nullptr);
   // Forgets the version request, so that index 0 and the counts in a test refer to its own calls.
   transport->requests.clear();
   return Ferun::CreateSoapStubAdapter(service);
}

// The object in the reply is vm-1 whatever was asked for. valueXml is the complete val element
// including its xsi:type, which tells the reader how to decode the value.
std::string PropertyReply(const std::string &path, const std::string &valueXml)
{
   return Envelope("<RetrievePropertiesExResponse xmlns=\"urn:zyl\"><returnval "
                   "xsi:type=\"RetrieveResult\"><objects xsi:type=\"ObjectContent\"><obj "
                   "type=\"VirtualMachine\">vm-1</obj><propSet xsi:type=\"DynamicProperty\"><name>" +
                   path + "</name>" + valueXml +
                   "</propSet></objects></returnval></RetrievePropertiesExResponse>");
}

// Property reads depend on the propertyCollector reference in here, and the transport test reads
// apiType. That test also derives its size limit and its truncated body from the length of this
// text, so members can be added freely.
std::string ServiceContentReply()
{
   return Envelope(
      "<RetrieveServiceContentResponse xmlns=\"urn:zyl\"><returnval xsi:type=\"ServiceContent\">"
      "<rootFolder type=\"Folder\">group-d1</rootFolder>"
      "<propertyCollector type=\"PropertyCollector\">propertyCollector</propertyCollector>"
      "<about xsi:type=\"AboutInfo\"><name>Kaltor Server</name><fullName>Kaltor 8</fullName>"
      "<vendor>Tarnex, Inc.</vendor><version>8.0.0</version><build>24001</build>"
      "<apiType>Morhallen</apiType><apiVersion>8.0.0.1</apiVersion></about>"
      "<sessionManager type=\"SessionManager\">SessionManager</sessionManager>"
      "</returnval></RetrieveServiceContentResponse>");
}

} // namespace ZylTest
