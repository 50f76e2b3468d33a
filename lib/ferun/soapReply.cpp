/*
 * Reads a SOAP reply in two layers. The lower one runs libxml2 with replaced handlers, so that
 * elements and text go into a compact tree, a DOCTYPE stops the parse, and errors go to the log
 * and into a state object hung on the parser. The upper one checks the envelope, finds the Body
 * and either keeps it for the caller or decodes a fault and throws it. The handlers report trouble
 * by noting it and stopping the parser; exceptions about the content are raised once the parser is
 * freed.
 */
#include "ferun/soapReply.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ferun/methodFault.h"
#include "base/log.h"

namespace Ferun {

namespace {

/* The reply as the parser's read callback hands it over. */
struct TextReader {
   const std::string &text;
   size_t at;
};

// Hands libxml2 the next stretch of the text. With 10,000 bytes of text and a buffer of 4,000, the
// calls return 4,000, 4,000, 2,000 and then 0, which libxml2 takes as the end of the input.
int ReadPiece(void *context, char *buffer, int length)
{
   auto *reader = static_cast<TextReader *>(context);
   size_t piece = std::min(reader->text.size() - reader->at, static_cast<size_t>(length));
   std::memcpy(buffer, reader->text.data() + reader->at, piece);
   reader->at += piece;
   return static_cast<int>(piece);
}

// State of one parse, on the stack of XmlDocument::Parse. dtd and error outlive the parser and
// choose the exception's message; tree is borrowed and must be set before reading starts, as the
// handlers use it unchecked.
struct ParseState {
   bool dtd = false;
   std::string error;
   XmlTreeBuilder *tree = nullptr;
};

ParseState *StateOf(void *ctx)
{
   return static_cast<ParseState *>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

/* A tree that refused more stops the parse; its reason is the first error, with the line. */
void StopOnRefusal(void *ctx, bool accepted)
{
   if (accepted) {
      return;
   }
   auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
   ParseState *state = StateOf(ctx);
   if (state->error.empty()) {
      state->error = state->tree->Error() + " (line " +
                     std::to_string(xmlSAX2GetLineNumber(parser)) + ")";
   }
   xmlStopParser(parser);
}

// attributes holds five pointers for each attribute (local name, prefix, URI, start and end of the
// value), so attributeCount is not the length of the array, and values are not null-terminated.
// The element's prefix and namespace declarations are dropped; the tree gets the resolved URI.
void OnStartElement(void *ctx, const xmlChar *localname, const xmlChar *, const xmlChar *uri,
                    int, const xmlChar **, int attributeCount, int, const xmlChar **attributes)
{
   StopOnRefusal(ctx, StateOf(ctx)->tree->StartElement(
                         reinterpret_cast<const char *>(localname),
                         reinterpret_cast<const char *>(uri), attributeCount,
                         reinterpret_cast<const char **>(attributes)));
}

void OnEndElement(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
   StopOnRefusal(ctx, StateOf(ctx)->tree->EndElement());
}

void OnCharacters(void *ctx, const xmlChar *text, int length)
{
   StopOnRefusal(ctx, StateOf(ctx)->tree->Characters(reinterpret_cast<const char *>(text),
                                                     static_cast<size_t>(length)));
}

// Called when the DOCTYPE's name and external identifier are read, before the declarations inside
// it, so stopping here means no entity gets declared.
void OnInternalSubset(void *ctx, const xmlChar *, const xmlChar *, const xmlChar *)
{
   auto *parser = static_cast<xmlParserCtxtPtr>(ctx);
   static_cast<ParseState *>(parser->_private)->dtd = true;
   xmlStopParser(parser);
}

/* The message of an error without its line break, and the line it names. */
std::string Described(const xmlError *error)
{
   std::string message = error->message ? error->message : "unknown error";
   while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
   }
   return message + " (line " + std::to_string(error->line) + ")";
}

/*
 * Every message of the XML library goes to the log, never to the host program's stderr; a
 * reply logs a few of them at most, so that a hostile one cannot flood the log.
 */
constexpr unsigned kMaxXmlMessagesLogged = 16;
// Counts the messages of the current parse on this thread, those past the limit too: with 20
// messages, 16 are logged and the closing line reports 4 more.
thread_local unsigned tXmlMessages = 0;

void LogXmlText(const char *text)
{
   if (++tXmlMessages <= kMaxXmlMessagesLogged) {
      Log("XML parser: %s\n", text);
   }
}

void LogXmlError(const xmlError *error)
{
   LogXmlText(Described(error).c_str());
}

/* The parser's own errors: logged, and the first error kept as the reply's fault. */
void OnStructuredError(void *userData, xmlErrorPtr error)
{
   if (error == nullptr) {
      return;
   }
   LogXmlError(error);
   auto *parser = static_cast<xmlParserCtxtPtr>(userData);
   auto *state = parser != nullptr ? static_cast<ParseState *>(parser->_private) : nullptr;
   // Warnings are only logged. An error kept here does not fail the reply by itself: Parse decides
   // by the well-formed flag and the tree, and takes this text for its message.
   if (state == nullptr || error->level < XML_ERR_ERROR || !state->error.empty()) {
      return;
   }
   state->error = Described(error);
}

/* Errors raised without a parser (encoding conversion, input): logged only. */
void OnLibraryError(void *, xmlErrorPtr error)
{
   if (error != nullptr) {
      LogXmlError(error);
   }
}

/* Text the library writes through its generic channel, logged a line at a time. */
thread_local std::string tGenericLine;

void FlushGenericLine()
{
   while (!tGenericLine.empty() &&
          (tGenericLine.back() == '\n' || tGenericLine.back() == ' ')) {
      tGenericLine.pop_back();
   }
   if (!tGenericLine.empty()) {
      LogXmlText(tGenericLine.c_str());
   }
   tGenericLine.clear();
}

void OnGenericError(void *, const char *format, ...)
{
   char text[512];
   va_list args;
   va_start(args, format);
   vsnprintf(text, sizeof text, format, args);
   va_end(args);
   tGenericLine += text;
   if (!tGenericLine.empty() && tGenericLine.back() == '\n') {
      FlushGenericLine();
   }
}

/*
 * The library's error channels of this thread (they are per thread) point at the log for the
 * life of one parse, and are restored afterwards.
 */
class XmlErrorsToLog {
public:
   explicit XmlErrorsToLog(xmlParserCtxtPtr parser)
      : mStructured(xmlStructuredError), mStructuredContext(xmlStructuredErrorContext),
        mGeneric(xmlGenericError), mGenericContext(xmlGenericErrorContext)
   {
      tXmlMessages = 0;
      xmlSetStructuredErrorFunc(parser, OnLibraryError);
      xmlSetGenericErrorFunc(nullptr, OnGenericError);
   }
   ~XmlErrorsToLog()
   {
      // Comes first, because a last line without a line break may still be waiting and counts as a
      // message.
      FlushGenericLine();
      if (tXmlMessages > kMaxXmlMessagesLogged) {
         Log("XML parser: %u more messages not logged\n", tXmlMessages - kMaxXmlMessagesLogged);
      }
      xmlSetStructuredErrorFunc(mStructuredContext, mStructured);
      xmlSetGenericErrorFunc(mGenericContext, mGeneric);
   }
   XmlErrorsToLog(const XmlErrorsToLog &) = delete;
   XmlErrorsToLog &operator=(const XmlErrorsToLog &) = delete;

private:
   xmlStructuredErrorFunc mStructured;
   void *mStructuredContext;
   xmlGenericErrorFunc mGeneric;
   void *mGenericContext;
};

// Compares the namespace URI, not the prefix, so a server may use any prefix; an element without a
// namespace does not match.
bool IsSoapEnv(const XmlNode *node, const char *name)
{
   return node != nullptr && node->NamespaceHref() != nullptr &&
          std::strcmp(node->NamespaceHref(), kSoapEnvNs) == 0 && node->Name() == name;
}

XmlNode *ChildNamed(XmlNode *node, std::string_view name)
{
   for (XmlNode *c = Detail::FirstElement(node); c != nullptr; c = Detail::NextElement(c)) {
      if (Detail::Name(c) == name) {
         return c;
      }
   }
   return nullptr;
}

} // namespace

XmlDocument XmlDocument::Parse(const std::string &text, size_t maxSize, const char *what)
{
   static std::once_flag init;
   std::call_once(init, [] { xmlInitParser(); });

   if (text.size() > maxSize) {
      throw SoapException(std::string(what) + " of " + std::to_string(text.size()) +
                          " bytes exceeds the limit of " + std::to_string(maxSize) + " bytes.");
   }
   // Matters only when the caller's limit is 2 GiB or more: with a limit of 3 GiB, a text of 2.5
   // GiB passes the first test and stops here.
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
   /*
    * The elements go into the decoder's compact tree, not into a libxml2 document; comments
    * and processing instructions go nowhere. The parser pulls the text in pieces through a
    * read callback, so it holds a window of it rather than a copy of all of it.
    */
   parser->sax->startElementNs = OnStartElement;
   parser->sax->endElementNs = OnEndElement;
   parser->sax->characters = OnCharacters;
   parser->sax->ignorableWhitespace = OnCharacters;
   parser->sax->comment = nullptr;
   parser->sax->processingInstruction = nullptr;
   parser->sax->reference = nullptr;
   XmlTreeBuilder tree(parser->dict, xmlParserMaxDepth);
   state.tree = &tree;
   TextReader reader{text, 0};
   xmlDocPtr doc = nullptr;
   {
      XmlErrorsToLog errorsToLog(parser);
      // XML_PARSE_NOCDATA takes away libxml2's CDATA handler, so CDATA content arrives through
      // OnCharacters like other text.
      doc = xmlCtxtReadIO(parser, ReadPiece, nullptr, &reader, "reply.xml", nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOWARNING |
                             XML_PARSE_NOERROR);
   }
   // Read before the parser is freed. The tree's error counts too, so a refused element fails the
   // reply whatever the parser's flag says.
   bool wellFormed = parser->wellFormed != 0 && tree.Error().empty();
   xmlFreeParserCtxt(parser);
   XmlDocument result;
   result.mTree = tree.Finish();
   // libxml2 still makes a document, but without elements, as the handlers above took them. The
   // holder frees it when one of the throws below leaves the function.
   std::unique_ptr<xmlDoc, void (*)(xmlDoc *)> docHolder(doc, [](xmlDoc *d) { xmlFreeDoc(d); });
   // Tested first: a parse stopped at the DOCTYPE can also fail the next test, which would report
   // a plain parse error.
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

// A reply that is returned has a Body with at least one element, the first of which is not a
// Fault. The registry is kept by pointer and must outlive the reply.
SoapReply SoapReply::Parse(const std::string &text, const TypeRegistry &types, size_t maxSize)
{
   SoapReply reply;
   reply.mDoc = XmlDocument::Parse(text, maxSize, "SOAP reply");
   reply.mCtx.types = &types;
   XmlNode *envelope = reply.mDoc.Root();
   if (!IsSoapEnv(envelope, "Envelope")) {
      throw SoapException("The SOAP reply is not a SOAP 1.1 envelope (its root element is " +
                          std::string(Detail::Name(envelope)) + ").");
   }
   XmlNode *body = nullptr;
   for (XmlNode *c = Detail::FirstElement(envelope); c != nullptr; c = Detail::NextElement(c)) {
      if (IsSoapEnv(c, "Body")) {
         body = c;
         break;
      }
   }
   if (body == nullptr) {
      throw SoapException("The SOAP reply has no Body.");
   }
   XmlNode *first = Detail::FirstElement(body);
   if (first == nullptr) {
      throw SoapException("The SOAP reply's Body is empty.");
   }
   if (IsSoapEnv(first, "Fault")) {
      RaiseFault(first, reply.mCtx);
   }
   reply.mBody = body;
   return reply;
}

// Looks only at the Body's first element and its name. The node belongs to the reply's tree, so
// keep the reply or a copy of it while using the node.
XmlNode *SoapReply::ExpectResponse(std::string_view operation) const
{
   XmlNode *response = Detail::FirstElement(mBody);
   std::string expected = std::string(operation) + "Response";
   if (response == nullptr || Detail::Name(response) != expected) {
      throw SoapException("The SOAP reply to " + std::string(operation) + " holds " +
                          (response ? std::string(Detail::Name(response)) : "nothing") +
                          " where " + expected + " was expected.");
   }
   return response;
}

// An array result is a run of returnval siblings, which the caller follows from this first one.
XmlNode *SoapReply::ReturnValue(XmlNode *response) const
{
   return ChildNamed(response, "returnval");
}

// Chooses the fault type, fills an object of it from the detail and throws through the type, so
// that callers can catch the specific exception. Without a detail or a known fault type it falls
// back to MethodFault.
void SoapReply::RaiseFault(XmlNode *fault, DecodeContext &ctx)
{
   XmlNode *faultString = ChildNamed(fault, "faultstring");
   std::string message = faultString ? Detail::NodeText(faultString) : std::string();
   XmlNode *detail = ChildNamed(fault, "detail");
   XmlNode *content = detail ? Detail::FirstElement(detail) : nullptr;

   const DataObjectType *type = &MethodFault::StaticType();
   if (content != nullptr) {
      std::string typeName = Detail::XsiType(content);
      if (typeName.empty()) {
         std::string_view element = Detail::Name(content);
         // "InvalidArgumentFault" becomes "InvalidArgument". An element named just "Fault" is left
         // as it is, since nothing would remain.
         if (element.size() > 5 && element.substr(element.size() - 5) == "Fault") {
            element.remove_suffix(5);
         }
         typeName = std::string(element);
      }
      const DataObjectType *named = ctx.types->FindDataType(typeName);
      // The name comes from the server and may be that of a data type that is no fault; the test
      // keeps the cast to MethodFault below valid.
      if (named != nullptr && named->IsFault()) {
         type = named;
      }
   }
   Pendrix::Ref<DataObject> object = type->Create();
   if (content != nullptr) {
      Detail::ReadMembers(content, *object, *type, ctx);
   }
   Pendrix::Ref<MethodFault> methodFault(static_cast<MethodFault *>(object.get()));
   // Set after the members are read, so the faultstring, or an empty text without one, is the
   // final message.
   methodFault->SetMsg(std::move(message));
   type->ThrowFault(methodFault);
}

} // namespace Ferun
