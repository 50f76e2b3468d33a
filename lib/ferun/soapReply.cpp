#include "ferun/soapReply.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <mutex>
#include <string>

#include "ferun/methodFault.h"

namespace Ferun {

namespace {

struct ParseState {
   bool dtd = false;
   std::string error;
};

void OnInternalSubset(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
   auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
   static_cast<ParseState *>(parser->_private)->dtd = true;
   xmlStopParser(parser);
}

void OnStructuredError(void *userData, xmlErrorPtr error)
{
   auto *parser = static_cast<xmlParserCtxtPtr>(userData);
   auto *state = parser != nullptr ? static_cast<ParseState *>(parser->_private) : nullptr;
   if (state == nullptr || error == nullptr || error->level < XML_ERR_ERROR ||
       !state->error.empty()) {
      return;
   }
   std::string message = error->message ? error->message : "unknown error";
   while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
   }
   state->error = message + " (line " + std::to_string(error->line) + ")";
}

bool IsSoapEnv(const xmlNode *node, const char *name)
{
   return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
          node->ns->href != nullptr &&
          std::strcmp(reinterpret_cast<const char *>(node->ns->href), kSoapEnvNs) == 0 &&
          std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

xmlNode *ChildNamed(xmlNode *node, std::string_view name)
{
   for (xmlNode *c = Detail::FirstElement(node); c != nullptr; c = Detail::NextElement(c)) {
      if (Detail::Name(c) == name) {
         return c;
      }
   }
   return nullptr;
}

} // namespace

XmlDocument XmlDocument::Parse(std::string_view text, size_t maxSize, const char *what)
{
   static std::once_flag init;
   std::call_once(init, [] { xmlInitParser(); });

   if (text.size() > maxSize) {
      throw SoapException(std::string(what) + " of " + std::to_string(text.size()) +
                          " bytes exceeds the limit of " + std::to_string(maxSize) + " bytes.");
   }
   if (text.size() > static_cast<size_t>(INT32_MAX)) {
      throw SoapException(std::string(what) + " is too large to parse.");
   }
   if (text.empty()) {
      throw SoapException(std::string(what) + " is empty.");
   }
   xmlParserCtxtPtr parser = xmlNewParserCtxt();
   if (parser == nullptr) {
      throw SoapException("Cannot make an XML parser.");
   }
   ParseState state;
   parser->_private = &state;
   parser->sax->internalSubset = OnInternalSubset;
   parser->sax->serror = OnStructuredError;
   parser->sax->error = nullptr;
   parser->sax->warning = nullptr;
   parser->vctxt.error = nullptr;
   parser->vctxt.warning = nullptr;
   xmlDocPtr doc = xmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()),
                                     "reply.xml", nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOWARNING);
   bool wellFormed = parser->wellFormed != 0;
   xmlFreeParserCtxt(parser);
   XmlDocument result;
   result.mDoc.reset(doc, [](xmlDoc *d) { xmlFreeDoc(d); });
   if (state.dtd) {
      throw SoapException(std::string(what) + " declares a DTD, which is not accepted.");
   }
   if (doc == nullptr || !wellFormed) {
      throw SoapException(std::string(what) + " is not well-formed XML: " +
                          (state.error.empty() ? "parse error" : state.error) + ".");
   }
   if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
      throw SoapException(std::string(what) + " declares a DTD, which is not accepted.");
   }
   if (result.Root() == nullptr) {
      throw SoapException(std::string(what) + " has no root element.");
   }
   return result;
}

SoapReply SoapReply::Parse(std::string_view text, const TypeRegistry &types, size_t maxSize)
{
   SoapReply reply;
   reply.mDoc = XmlDocument::Parse(text, maxSize, "SOAP reply");
   reply.mCtx.types = &types;
   xmlNode *envelope = reply.mDoc.Root();
   if (!IsSoapEnv(envelope, "Envelope")) {
      throw SoapException("The SOAP reply is not a SOAP 1.1 envelope (its root element is " +
                          std::string(Detail::Name(envelope)) + ").");
   }
   xmlNode *body = nullptr;
   for (xmlNode *c = Detail::FirstElement(envelope); c != nullptr; c = Detail::NextElement(c)) {
      if (IsSoapEnv(c, "Body")) {
         body = c;
         break;
      }
   }
   if (body == nullptr) {
      throw SoapException("The SOAP reply has no Body.");
   }
   xmlNode *first = Detail::FirstElement(body);
   if (first == nullptr) {
      throw SoapException("The SOAP reply's Body is empty.");
   }
   if (IsSoapEnv(first, "Fault")) {
      RaiseFault(first, reply.mCtx);
   }
   reply.mBody = body;
   return reply;
}

xmlNode *SoapReply::ExpectResponse(std::string_view operation) const
{
   xmlNode *response = Detail::FirstElement(mBody);
   std::string expected = std::string(operation) + "Response";
   if (response == nullptr || Detail::Name(response) != expected) {
      throw SoapException("The SOAP reply to " + std::string(operation) + " holds " +
                          (response ? std::string(Detail::Name(response)) : "nothing") +
                          " where " + expected + " was expected.");
   }
   return response;
}

xmlNode *SoapReply::ReturnValue(xmlNode *response) const
{
   return ChildNamed(response, "returnval");
}

void SoapReply::RaiseFault(xmlNode *fault, DecodeContext &ctx)
{
   xmlNode *faultString = ChildNamed(fault, "faultstring");
   std::string message = faultString ? Detail::NodeText(faultString) : std::string();
   xmlNode *detail = ChildNamed(fault, "detail");
   xmlNode *content = detail ? Detail::FirstElement(detail) : nullptr;

   const DataObjectType *type = &MethodFault::StaticType();
   if (content != nullptr) {
      std::string typeName = Detail::XsiType(content);
      if (typeName.empty()) {
         std::string_view element = Detail::Name(content);
         if (element.size() > 5 && element.substr(element.size() - 5) == "Fault") {
            element.remove_suffix(5);
         }
         typeName = std::string(element);
      }
      const DataObjectType *named = ctx.types->FindDataType(typeName);
      if (named != nullptr && named->IsFault()) {
         type = named;
      }
   }
   Pendrix::Ref<DataObject> object = type->Create();
   if (content != nullptr) {
      Detail::ReadMembers(content, *object, *type, ctx);
   }
   Pendrix::Ref<MethodFault> methodFault(static_cast<MethodFault *>(object.get()));
   methodFault->SetMsg(std::move(message));
   type->ThrowFault(methodFault);
}

} // namespace Ferun
