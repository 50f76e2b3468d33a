/*
 * Turns XML elements of a SOAP reply into C++ values and writes values back as elements, for the
 * ValueCodec templates. Scalars are trimmed, parsed strictly and refused through BadValue. Data
 * objects are recursive: ReadDataObject picks the concrete type, creates the object and hands it
 * to ReadMembers, whose decode callbacks lead back here for nested values. Writing mirrors this
 * through WriteDataObject and WriteMembers. Failures surface as SoapException, and DecodeContext
 * carries the type registry used to look up type names.
 */
#include "ferun/codec.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Ferun::Detail {

namespace {

// Exactly the four characters XML counts as white space; isspace would also accept form feed and
// vertical tab.
bool IsXmlSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view Trim(std::string_view text)
{
   while (!text.empty() && IsXmlSpace(text.front())) {
      text.remove_prefix(1);
   }
   while (!text.empty() && IsXmlSpace(text.back())) {
      text.remove_suffix(1);
   }
   return text;
}

/* The text of a node without a copy; an element with element children raises. */
class TextOf {
public:
   // The check comes first, so mixed content is refused rather than read as partial text. The view
   // points into the node's text and must not outlive the tree.
   explicit TextOf(const XmlNode *node)
   {
      CheckNoElementChild(node);
      mView = node->Text();
   }
   std::string_view View() const { return mView; }

   static void CheckNoElementChild(const XmlNode *node)
   {
      if (const XmlNode *child = node->FirstChild()) {
         throw SoapException("The element " + std::string(Name(node)) + " holds the element " +
                             std::string(Name(child)) + " where a text was expected.");
      }
   }

private:
   std::string_view mView;
};

} // namespace

// Not trimmed, unlike the number, boolean and enumeration parsers: white space in a string member
// is part of its value.
std::string NodeText(const XmlNode *node)
{
   return std::string(TextOf(node).View());
}

XmlNode *FirstElement(XmlNode *node)
{
   return node->FirstChild();
}

XmlNode *NextElement(XmlNode *node)
{
   return node->Next();
}

std::string_view Name(const XmlNode *node)
{
   return node->Name();
}

std::string XsiType(const XmlNode *node)
{
   const XmlAttribute *attr = node->FindAttribute(kXsiNs, "type");
   if (attr == nullptr) {
      return {};
   }
   std::string_view v = Trim(std::string_view(attr->value, attr->length));
   size_t colon = v.rfind(':');
   // The prefix is dropped without resolving its namespace, so types are matched by local name
   // alone.
   if (colon != std::string_view::npos) {
      v.remove_prefix(colon + 1);
   }
   return std::string(v);
}

void BadValue(const XmlNode *node, std::string_view what, std::string_view text)
{
   // Caps the quoted text at 64 bytes so that a huge value does not flood the message; substr
   // accepts shorter text.
   std::string shown(text.substr(0, 64));
   throw SoapException("The element " + std::string(Name(node)) + " holds \"" + shown +
                       "\", which is not " + std::string(what) + ".");
}

int64_t ParseInteger(const XmlNode *node, int64_t min, int64_t max)
{
   TextOf text(node);
   std::string_view v = Trim(text.View());
   std::string_view digits = v;
   // from_chars takes a leading minus but not a plus, so the plus is removed here. A lone "+"
   // leaves no digits and is refused below.
   if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
   }
   int64_t value = 0;
   auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
   // The end check refuses trailing characters, as in "12x". The range check protects the caller's
   // narrowing cast: for an int8_t, "300" parses but exceeds 127 and is refused.
   if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
       value < min || value > max) {
      BadValue(node, "an integer in range", v);
   }
   return value;
}

double ParseDouble(const XmlNode *node)
{
   // Copied into a string because strtod needs a terminating null, which a view does not promise.
   std::string v(Trim(TextOf(node).View()));
   if (v == "INF") {
      return HUGE_VAL;
   }
   if (v == "-INF") {
      return -HUGE_VAL;
   }
   if (v == "NaN") {
      return std::nan("");
   }
   char *end = nullptr;
   double d = v.empty() ? 0 : std::strtod(v.c_str(), &end);
   // strtod also accepts spellings such as "inf" and "nan", and returns infinity for "1e999";
   // these are refused here, since the accepted special names have already returned above.
   if (v.empty() || end != v.c_str() + v.size() || std::isnan(d) || std::isinf(d)) {
      BadValue(node, "a number", v);
   }
   return d;
}

bool ParseBool(const XmlNode *node)
{
   TextOf text(node);
   std::string_view v = Trim(text.View());
   if (v == "true" || v == "1") {
      return true;
   }
   if (v == "false" || v == "0") {
      return false;
   }
   BadValue(node, "a boolean", v);
}

int ParseEnum(const XmlNode *node, const char *const *names, int count, const char *enumName)
{
   TextOf text(node);
   std::string_view v = Trim(text.View());
   for (int i = 0; i < count; i++) {
      if (v == names[i]) {
         // The position in names becomes the enumerator's value in ValueCodec, so the table must
         // follow the enumerators' order, from 0.
         return i;
      }
   }
   BadValue(node, std::string("a value of ") + enumName, v);
}

void WriteInteger(XmlWriter &w, const char *name, int64_t value)
{
   // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
   // room and ec needs no check.
   char buf[24];
   auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
   (void)ec;
   w.Element(name, std::string_view(buf, end - buf));
}

void WriteDouble(XmlWriter &w, const char *name, double value)
{
   if (std::isnan(value)) {
      w.Element(name, "NaN");
      return;
   }
   if (std::isinf(value)) {
      w.Element(name, value > 0 ? "INF" : "-INF");
      return;
   }
   char buf[40];
   // 17 significant digits bring back the same double when parsed; 0.1 is written as
   // 0.10000000000000001.
   std::snprintf(buf, sizeof buf, "%.17g", value);
   w.Element(name, buf);
}

void WriteMoRef(XmlWriter &w, const char *name, const MoRef &ref)
{
   w.StartTag(name);
   w.Attribute("type", ref.GetTypeName());
   w.EndStart();
   w.Text(ref.GetId());
   w.EndTag(name);
}

Pendrix::Ref<MoRef> ReadMoRef(const XmlNode *node, DecodeContext &ctx)
{
   // This is the plain type attribute without a namespace, not xsi:type.
   const XmlAttribute *type = node->FindAttribute(nullptr, "type");
   if (type == nullptr) {
      throw SoapException("The reference " + std::string(Name(node)) + " has no type.");
   }
   std::string typeName(Trim(std::string_view(type->value, type->length)));
   if (typeName.empty()) {
      throw SoapException("The reference " + std::string(Name(node)) + " has no type.");
   }
   std::string id(Trim(TextOf(node).View()));
   if (id.empty()) {
      throw SoapException("The reference " + std::string(Name(node)) + " has no identifier.");
   }
   return Pendrix::Ref<MoRef>(new MoRef(ctx.types->FindOrAddManagedType(typeName), id));
}

void WriteMembers(XmlWriter &w, const DataObject &object)
{
   // Each encode callback leaves out an unset optional, a null reference or an empty array; a
   // missing required member is not reported here.
   for (const MemberInfo *member : object.GetDataType().GetMembers()) {
      member->encode(object, w, member->name);
   }
}

void WriteDataObject(XmlWriter &w, const char *name, const DataObject &object)
{
   w.StartTag(name);
   // The name comes from the object's own type, so a subtype held in a base-typed member keeps its
   // identity. The xsi prefix must be declared by an enclosing element.
   w.Attribute("xsi:type", object.GetDataType().GetName());
   w.EndStart();
   WriteMembers(w, object);
   w.EndTag(name);
}

void ReadMembers(XmlNode *node, DataObject &object, const DataObjectType &type,
                 DecodeContext &ctx)
{
   const auto &members = type.GetMembers();
   uint64_t seenBits = 0;
   std::vector<char> seenMore;
   // Up to 64 members are tracked in one word, without an allocation; larger types use the vector.
   // Whether seenMore is empty selects the scheme below, and keeps the shift under 64.
   if (members.size() > 64) {
      seenMore.assign(members.size(), 0);
   }
   for (XmlNode *child = FirstElement(node); child != nullptr; child = NextElement(child)) {
      int index = type.FindMemberIndex(Name(child));
      if (index < 0) {
         continue; /* a member this library does not know: newer servers add members */
      }
      const MemberInfo *member = members[index];
      if (seenMore.empty()) {
         uint64_t bit = uint64_t(1) << index;
         // Only arrays may repeat, each occurrence appending one item. For index 3 the bit is 8,
         // and a second such element finds it set.
         if ((seenBits & bit) && !member->array) {
            throw SoapException("The member " + std::string(member->name) + " of " +
                                type.GetName() + " occurs more than once.");
         }
         seenBits |= bit;
      } else {
         if (seenMore[index] && !member->array) {
            throw SoapException("The member " + std::string(member->name) + " of " +
                                type.GetName() + " occurs more than once.");
         }
         seenMore[index] = 1;
      }
      member->decode(object, child, ctx);
   }
   // Checked after the loop because children may come in any order. A required array with no
   // element at all also counts as missing.
   for (size_t i = 0; i < members.size(); i++) {
      bool seen = seenMore.empty() ? ((seenBits >> i) & 1) != 0 : seenMore[i] != 0;
      if (members[i]->required && !seen) {
         throw SoapException("The required member " + std::string(members[i]->name) + " of " +
                             type.GetName() + " is missing.");
      }
   }
}

Pendrix::Ref<DataObject> ReadDataObject(XmlNode *node, const DataObjectType &declared,
                                        DecodeContext &ctx)
{
   const DataObjectType *type = &declared;
   std::string xsiType = XsiType(node);
   if (!xsiType.empty() && xsiType != declared.GetName()) {
      const Type *named = ctx.types->Find(xsiType);
      if (named != nullptr) {
         // Managed types are ruled out before the cast, which is valid only for data object types.
         const DataObjectType *dataType =
            named->GetKind() == Type::Kind::Managed ? nullptr
                                                    : static_cast<const DataObjectType *>(named);
         // Callers cast the result to the declared class without a further check, so this test is
         // what makes that cast valid.
         if (dataType == nullptr || !dataType->IsA(declared)) {
            throw SoapException("The element " + std::string(Name(node)) + " is of type " +
                                xsiType + ", which is not a " + declared.GetName() + ".");
         }
         type = dataType;
      }
      /* An unknown type name is read as the declared type: a newer server's subtype. */
   }
   Pendrix::Ref<DataObject> object = type->Create();
   ReadMembers(node, *object, *type, ctx);
   return object;
}

} // namespace Ferun::Detail
