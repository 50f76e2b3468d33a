/*
 * Appends XML markup to one growing string, strictly in the order of the calls. Names go out
 * exactly as given, while attribute values and element text pass through one shared escaping
 * routine. Open elements are not tracked, so the caller has to finish each start tag and match it
 * with an end tag.
 */
#include "ferun/xmlWriter.h"

#include "ferun/soapException.h"

namespace Ferun {

void XmlWriter::Escape(std::string &out, std::string_view text, bool attribute)
{
   for (char ch : text) {
      unsigned char c = static_cast<unsigned char>(ch);
      switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
         if (attribute) {
            out += "&quot;";
         } else {
            out += ch;
         }
         break;
      case '\t':
      case '\n':
      case '\r':
         /* Attribute values are normalised by the reader: keep these as references there. */
         if (attribute) {
            out += ch == '\t' ? "&#9;" : ch == '\n' ? "&#10;" : "&#13;";
         } else if (ch == '\r') {
            // An XML reader turns a bare carriage return into a line feed, so even in text it goes
            // out as a reference.
            out += "&#13;";
         } else {
            out += ch;
         }
         break;
      default:
         // The unsigned copy matters: where char is signed, a UTF-8 byte such as 0xC3 would be
         // negative and be rejected here; as 195 it passes.
         if (c < 0x20) {
            throw SoapException("A text holds the control character " + std::to_string(c) +
                                ", which XML cannot carry.");
         }
         out += ch;
      }
   }
}

void XmlWriter::StartTag(std::string_view name)
{
   mOut += '<';
   mOut += name;
}

void XmlWriter::Attribute(std::string_view name, std::string_view value)
{
   mOut += ' ';
   mOut += name;
   mOut += "=\"";
   Escape(mOut, value, true);
   mOut += '"';
}

void XmlWriter::EndTag(std::string_view name)
{
   mOut += "</";
   mOut += name;
   mOut += '>';
}

void XmlWriter::Text(std::string_view text)
{
   Escape(mOut, text, false);
}

void XmlWriter::Element(std::string_view name, std::string_view text)
{
   StartTag(name);
   EndStart();
   Text(text);
   EndTag(name);
}

} // namespace Ferun
