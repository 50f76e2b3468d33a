/*
 * Reading SOAP replies.
 *
 * A reply is parsed whole with libxml2 into the decoder's compact element tree (xmlTree.h),
 * with the limits a reply from the network needs: a size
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

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ferun/codec.h"
#include "ferun/type.h"
#include "ferun/xmlTree.h"

namespace Ferun {

inline constexpr size_t kDefaultMaxReplySize = 256u * 1024 * 1024;

/* A parsed XML document (shared by copies). */
class XmlDocument {
public:
   /*
    * Parses text with the limits above; raises SoapException naming what is wrong. what names
    * the document in messages ("SOAP reply"). The parser reads the text in place.
    */
   static XmlDocument Parse(const std::string &text, size_t maxSize, const char *what);

   XmlNode *Root() const { return mTree ? mTree->Root() : nullptr; }
   explicit operator bool() const { return static_cast<bool>(mTree); }

private:
   std::shared_ptr<XmlTree> mTree;
};

class SoapReply {
public:
   /*
    * Parses a reply body. Raises the fault's exception for a fault body (its types looked up in
    * types), SoapException for anything unreadable.
    */
   static SoapReply Parse(const std::string &body, const TypeRegistry &types,
                          size_t maxSize = kDefaultMaxReplySize);

   /* The element inside the body, which must be named "<operation>Response". */
   XmlNode *ExpectResponse(std::string_view operation) const;
   /* The first returnval child of the response (null when there is none). */
   XmlNode *ReturnValue(XmlNode *response) const;

   DecodeContext &Context() { return mCtx; }
   XmlNode *Body() const { return mBody; }

   /* Reads the fault in a Fault element and raises it. */
   [[noreturn]] static void RaiseFault(XmlNode *fault, DecodeContext &ctx);

private:
   XmlDocument mDoc;
   XmlNode *mBody = nullptr;
   DecodeContext mCtx{};
};

} // namespace Ferun
