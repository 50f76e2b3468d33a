/*
 * The SOAP reply decoder on arbitrary bytes: it must refuse what it cannot read with a core
 * runtime exception (faults included) and never crash; a result that it reads must write and
 * read back to the same encoding.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ferun/call.h"
#include "ferun/soapReply.h"
#include "zyl/zylTypes.h"

namespace {

template <class T>
void DecodeAs(const std::string &text, const char *op)
{
   Ferun::SoapReply reply = Ferun::SoapReply::Parse(text, Ferun::GetTypes(Zyl::kestuNamespaceId),
                                                    1 << 20);
   Ferun::XmlNode *response = reply.ExpectResponse(op);
   T value = Ferun::Call::ReadResult<T>(reply, response, op, false);
   if (!value) {
      return;
   }
   Ferun::XmlWriter first;
   Ferun::ValueCodec<T>::EncodeMember(first, "returnval", value);
   std::string again = "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
                       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body><" +
                       std::string(op) + "Response>" + first.Str() + "</" + op +
                       "Response></soapenv:Body></soapenv:Envelope>";
   Ferun::SoapReply reply2 = Ferun::SoapReply::Parse(again, Ferun::GetTypes(Zyl::kestuNamespaceId));
   T value2 = Ferun::Call::ReadResult<T>(reply2, reply2.ExpectResponse(op), op, true);
   Ferun::XmlWriter second;
   Ferun::ValueCodec<T>::EncodeMember(second, "returnval", value2);
   if (first.Str() != second.Str()) {
      abort();
   }
}

template <class T>
void TryDecode(const std::string &text, const char *op)
{
   try {
      DecodeAs<T>(text, op);
   } catch (const Pendrix::Exception &) {
      /* refused cleanly (a malformed reply, or a fault raised as its exception) */
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);
   TryDecode<Pendrix::Ref<Zyl::VirtualMachine::DiskChangeInfo>>(text, "QueryChangedDiskAreas");
   TryDecode<Pendrix::Ref<Zyl::Vm::ConfigInfo>>(text, "Get");
   TryDecode<Pendrix::Ref<Zyl::ServiceContent>>(text, "RetrieveServiceContent");
   TryDecode<Pendrix::Ref<Ferun::DataArray<Ferun::MoRef>>>(text, "FindAllByIp");
   return 0;
}
