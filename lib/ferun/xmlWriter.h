/*
 * A small XML writer for SOAP requests: elements, attributes and escaped text appended to one
 * string. Texts must be XML characters: control characters other than tab, line feed and
 * carriage return cannot be written and raise SoapException.
 */
#pragma once

#include <string>
#include <string_view>

namespace Ferun {

class XmlWriter {
public:
   /* "<name" ; finish the start tag with EndStart() or EndEmpty(). */
   void StartTag(std::string_view name);
   void Attribute(std::string_view name, std::string_view value);
   void EndStart() { mOut += '>'; }
   void EndEmpty() { mOut += "/>"; }
   void EndTag(std::string_view name);
   void Text(std::string_view text);
   /* <name>text</name> */
   void Element(std::string_view name, std::string_view text);
   void Raw(std::string_view xml) { mOut += xml; }

   const std::string &Str() const { return mOut; }
   std::string Take() { return std::move(mOut); }

   static void Escape(std::string &out, std::string_view text, bool attribute);

private:
   std::string mOut;
};

} // namespace Ferun
