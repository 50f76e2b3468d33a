/*
 * Reading SOAP replies.
 *
 * A reply is parsed whole with libxml2, with the limits a reply from the network needs: a size
 * limit checked before parsing, no network access, no DTD (a reply that declares one is
 * refused before any entity is read, so entity expansion cannot be used against the client),
 * libxml2's own depth and text limits (no "huge" mode). A reply whose body is a SOAP fault is
 * raised as the exception of its fault type; a fault of a type this library does not know is
 * raised as Ferun::MethodFault::Exception with the server's text.
 *
 * Every other problem (not XML, cut short, not an envelope, a reply element of the wrong
 * operation) raises SoapException.
 */
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "ferun/codec.h"
#include "ferun/type.h"

namespace Ferun {

inline constexpr size_t kDefaultMaxReplySize = 256u * 1024 * 1024;

/* A parsed XML document (owned). */
class XmlDocument {
public:
   /*
    * Parses text with the limits above; raises SoapException naming what is wrong. what names
    * the document in messages ("SOAP reply").
    */
   static XmlDocument Parse(std::string_view text, size_t maxSize, const char *what);

   xmlNode *Root() const { return xmlDocGetRootElement(mDoc.get()); }
   explicit operator bool() const { return static_cast<bool>(mDoc); }

private:
   std::shared_ptr<xmlDoc> mDoc;
};

class SoapReply {
public:
   /*
    * Parses a reply body. Raises the fault's exception for a fault body (its types looked up in
    * types), SoapException for anything unreadable.
    */
   static SoapReply Parse(std::string_view body, const TypeRegistry &types,
                          size_t maxSize = kDefaultMaxReplySize);

   /* The element inside the body, which must be named "<operation>Response". */
   xmlNode *ExpectResponse(std::string_view operation) const;
   /* The first returnval child of the response (null when there is none). */
   xmlNode *ReturnValue(xmlNode *response) const;

   DecodeContext &Context() { return mCtx; }
   xmlNode *Body() const { return mBody; }

   /* Reads the fault in a Fault element and raises it. */
   [[noreturn]] static void RaiseFault(xmlNode *fault, DecodeContext &ctx);

private:
   XmlDocument mDoc;
   xmlNode *mBody = nullptr;
   DecodeContext mCtx{};
};

} // namespace Ferun
