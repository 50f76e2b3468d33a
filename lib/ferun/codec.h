/*
 * The codec of the binding runtime: how values of the type libraries are written into SOAP
 * requests and read from replies. Included by the generated type libraries and the runtime;
 * callers of the stubs never need it.
 *
 * Wire form (document/literal):
 *  - a member or argument is an element named after it; an array is the element repeated;
 *  - a primitive is the element's text (booleans "true"/"false", decimal numbers, enumeration
 *    values by name);
 *  - a data object is an element whose children are its members, with xsi:type naming its
 *    type; a reader takes xsi:type to pick a subtype of the declared type and refuses a type
 *    that is known but not the declared one or derived from it;
 *  - a managed-object reference is <name type="HostSystem">host-12</name>.
 * A reader ignores members it does not know and refuses a reply that lacks a required member.
 */
#pragma once

#include <charconv>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "ferun/dataObject.h"
#include "ferun/enumTraits.h"
#include "ferun/moRef.h"
#include "ferun/soapException.h"
#include "ferun/type.h"
#include "ferun/xmlTree.h"
#include "ferun/xmlWriter.h"

namespace Ferun {

inline constexpr const char kSoapEnvNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char kXsdNs[] = "http://www.w3.org/2001/XMLSchema";

struct DecodeContext {
   const TypeRegistry *types;
};

namespace Detail {

/* The element's text: its text children joined (one child: no copy needed by callers). */
std::string NodeText(const XmlNode *node);
/* The first element child, the next element sibling (text, comments skipped). */
XmlNode *FirstElement(XmlNode *node);
XmlNode *NextElement(XmlNode *node);
/* The local name of xsi:type ("xsd:string" gives "string"); empty when there is none. */
std::string XsiType(const XmlNode *node);
std::string_view Name(const XmlNode *node);

[[noreturn]] void BadValue(const XmlNode *node, std::string_view what, std::string_view text);

int64_t ParseInteger(const XmlNode *node, int64_t min, int64_t max);
double ParseDouble(const XmlNode *node);
bool ParseBool(const XmlNode *node);
int ParseEnum(const XmlNode *node, const char *const *names, int count, const char *enumName);

void WriteInteger(XmlWriter &w, const char *name, int64_t value);
void WriteDouble(XmlWriter &w, const char *name, double value);

void WriteMoRef(XmlWriter &w, const char *name, const MoRef &ref);
Pendrix::Ref<MoRef> ReadMoRef(const XmlNode *node, DecodeContext &ctx);

/* A data object element with its xsi:type and members. */
void WriteDataObject(XmlWriter &w, const char *name, const DataObject &object);
/* Reads a data object whose declared type is declared (xsi:type may name a subtype). */
Pendrix::Ref<DataObject> ReadDataObject(XmlNode *node, const DataObjectType &declared,
                                        DecodeContext &ctx);
/* Reads the members of node into object (of type type); checks required members. */
void ReadMembers(XmlNode *node, DataObject &object, const DataObjectType &type,
                 DecodeContext &ctx);
/* Writes the members of object in declaration order, base members first. */
void WriteMembers(XmlWriter &w, const DataObject &object);

template <class T>
struct IsRef : std::false_type {};
template <class T>
struct IsRef<Pendrix::Ref<T>> : std::true_type {};

} // namespace Detail

/*
 * ValueCodec<T> for every member type T:
 *   Write(w, name, v)       writes the value (one element; an array: one per item);
 *   Read(node, ctx)         reads one element (an array: its element children);
 *   EncodeMember(w, name, v) writes a member when it is set;
 *   DecodeMember(node, ctx, v) takes one occurrence of a member element;
 *   IsSet(v)                whether a member holds a value.
 */
template <class T, class Enable = void>
struct ValueCodec;

template <class T>
struct ScalarCodecBase {
   static constexpr bool kArray = false;
   static void EncodeMember(XmlWriter &w, const char *name, const T &v)
   {
      ValueCodec<T>::Write(w, name, v);
   }
   static void DecodeMember(XmlNode *node, DecodeContext &ctx, T &v)
   {
      v = ValueCodec<T>::Read(node, ctx);
   }
   static bool IsSet(const T &) { return true; }
};

template <>
struct ValueCodec<std::string> : ScalarCodecBase<std::string> {
   static void Write(XmlWriter &w, const char *name, const std::string &v) { w.Element(name, v); }
   static std::string Read(XmlNode *node, DecodeContext &) { return Detail::NodeText(node); }
};

template <>
struct ValueCodec<bool> : ScalarCodecBase<bool> {
   static void Write(XmlWriter &w, const char *name, bool v)
   {
      w.Element(name, v ? "true" : "false");
   }
   static bool Read(XmlNode *node, DecodeContext &) { return Detail::ParseBool(node); }
};

template <class T>
struct ValueCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
   : ScalarCodecBase<T> {
   static void Write(XmlWriter &w, const char *name, T v)
   {
      Detail::WriteInteger(w, name, static_cast<int64_t>(v));
   }
   static T Read(XmlNode *node, DecodeContext &)
   {
      return static_cast<T>(Detail::ParseInteger(node, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
   }
};

template <>
struct ValueCodec<double> : ScalarCodecBase<double> {
   static void Write(XmlWriter &w, const char *name, double v) { Detail::WriteDouble(w, name, v); }
   static double Read(XmlNode *node, DecodeContext &) { return Detail::ParseDouble(node); }
};

template <class E>
struct ValueCodec<E, std::enable_if_t<std::is_enum_v<E>>> : ScalarCodecBase<E> {
   static void Write(XmlWriter &w, const char *name, E v)
   {
      int i = static_cast<int>(v);
      if (i < 0 || i >= EnumTraits<E>::kCount) {
         throw SoapException(std::string("A value of ") + EnumTraits<E>::kName +
                             " is out of range.");
      }
      w.Element(name, EnumTraits<E>::kNames[i]);
   }
   static E Read(XmlNode *node, DecodeContext &)
   {
      return static_cast<E>(Detail::ParseEnum(node, EnumTraits<E>::kNames, EnumTraits<E>::kCount,
                                              EnumTraits<E>::kName));
   }
};

template <class T>
struct ValueCodec<std::optional<T>> {
   static constexpr bool kArray = false;
   static void Write(XmlWriter &w, const char *name, const std::optional<T> &v)
   {
      if (v) {
         ValueCodec<T>::Write(w, name, *v);
      }
   }
   static std::optional<T> Read(XmlNode *node, DecodeContext &ctx)
   {
      return ValueCodec<T>::Read(node, ctx);
   }
   static void EncodeMember(XmlWriter &w, const char *name, const std::optional<T> &v)
   {
      Write(w, name, v);
   }
   static void DecodeMember(XmlNode *node, DecodeContext &ctx, std::optional<T> &v)
   {
      v = ValueCodec<T>::Read(node, ctx);
   }
   static bool IsSet(const std::optional<T> &v) { return v.has_value(); }
};

template <class P>
struct RefCodecBase {
   static constexpr bool kArray = false;
   static void EncodeMember(XmlWriter &w, const char *name, const Pendrix::Ref<P> &v)
   {
      if (v) {
         ValueCodec<Pendrix::Ref<P>>::Write(w, name, v);
      }
   }
   static void DecodeMember(XmlNode *node, DecodeContext &ctx, Pendrix::Ref<P> &v)
   {
      v = ValueCodec<Pendrix::Ref<P>>::Read(node, ctx);
   }
   static bool IsSet(const Pendrix::Ref<P> &v) { return static_cast<bool>(v); }
};

template <>
struct ValueCodec<Pendrix::Ref<MoRef>> : RefCodecBase<MoRef> {
   static void Write(XmlWriter &w, const char *name, const Pendrix::Ref<MoRef> &v)
   {
      if (!v) {
         throw SoapException(std::string("The reference ") + name + " is not set.");
      }
      Detail::WriteMoRef(w, name, *v);
   }
   static Pendrix::Ref<MoRef> Read(XmlNode *node, DecodeContext &ctx)
   {
      return Detail::ReadMoRef(node, ctx);
   }
};

template <class D>
struct ValueCodec<Pendrix::Ref<D>, std::enable_if_t<std::is_base_of_v<DataObject, D>>>
   : RefCodecBase<D> {
   static void Write(XmlWriter &w, const char *name, const Pendrix::Ref<D> &v)
   {
      if (!v) {
         throw SoapException(std::string("The value ") + name + " is not set.");
      }
      Detail::WriteDataObject(w, name, *v);
   }
   static Pendrix::Ref<D> Read(XmlNode *node, DecodeContext &ctx)
   {
      Pendrix::Ref<DataObject> object = Detail::ReadDataObject(node, D::StaticType(), ctx);
      return Pendrix::Ref<D>(static_cast<D *>(object.get()));
   }
};

template <class E>
struct ValueCodec<Pendrix::Ref<DataArray<E>>> {
   using Array = DataArray<E>;
   using Element = typename Array::Element;
   static constexpr bool kArray = true;

   static void Write(XmlWriter &w, const char *name, const Pendrix::Ref<Array> &v)
   {
      if (v) {
         for (const Element &item : *v) {
            ValueCodec<Element>::Write(w, name, item);
         }
      }
   }
   /* An element whose element children are the items (a property value). */
   static Pendrix::Ref<Array> Read(XmlNode *node, DecodeContext &ctx)
   {
      Pendrix::Ref<Array> array(new Array());
      for (XmlNode *child = Detail::FirstElement(node); child != nullptr;
           child = Detail::NextElement(child)) {
         array->Append(ValueCodec<Element>::Read(child, ctx));
      }
      return array;
   }
   static void EncodeMember(XmlWriter &w, const char *name, const Pendrix::Ref<Array> &v)
   {
      Write(w, name, v);
   }
   static void DecodeMember(XmlNode *node, DecodeContext &ctx, Pendrix::Ref<Array> &v)
   {
      if (!v) {
         v = Pendrix::Ref<Array>(new Array());
      }
      v->Append(ValueCodec<Element>::Read(node, ctx));
   }
   static bool IsSet(const Pendrix::Ref<Array> &v) { return v && !v->empty(); }
};

/*
 * A member of a data object type, as the codec sees it. Made by MakeMember from a pointer to
 * the member field, so each generated class only lists its fields.
 */
struct MemberInfo {
   const char *name;
   bool required;
   bool array;
   void (*encode)(const DataObject &object, XmlWriter &w, const char *name);
   void (*decode)(DataObject &object, XmlNode *node, DecodeContext &ctx);
   bool (*isSet)(const DataObject &object);
   /* The member's value as text when it is a text member (for links); null otherwise. */
   const std::string *(*text)(const DataObject &object);
   /* Calls visit for each data object the member holds (for links). */
   void (*forEachObject)(const DataObject &object, void (*visit)(const DataObject &, void *),
                         void *arg);
};

namespace Detail {

template <class>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
   using Class = C;
   using Type = T;
};

template <class T>
struct ObjectVisitor {
   static void Visit(const T &, void (*)(const DataObject &, void *), void *) {}
};
template <class D>
struct ObjectVisitor<Pendrix::Ref<D>> {
   static void Visit(const Pendrix::Ref<D> &v, void (*visit)(const DataObject &, void *), void *arg)
   {
      if constexpr (std::is_base_of_v<DataObject, D>) {
         if (v) {
            visit(*v, arg);
         }
      } else if constexpr (std::is_base_of_v<Pendrix::Object, D> && !std::is_same_v<D, MoRef>) {
         if (v) {
            for (const auto &item : *v) {
               ObjectVisitor<std::decay_t<decltype(item)>>::Visit(item, visit, arg);
            }
         }
      }
   }
};

} // namespace Detail

template <auto Field>
MemberInfo MakeMember(const char *name, bool required)
{
   using Class = typename Detail::MemberPointer<decltype(Field)>::Class;
   using T = typename Detail::MemberPointer<decltype(Field)>::Type;
   MemberInfo info{};
   info.name = name;
   info.required = required;
   info.array = ValueCodec<T>::kArray;
   info.encode = [](const DataObject &o, XmlWriter &w, const char *n) {
      ValueCodec<T>::EncodeMember(w, n, static_cast<const Class &>(o).*Field);
   };
   info.decode = [](DataObject &o, XmlNode *node, DecodeContext &ctx) {
      ValueCodec<T>::DecodeMember(node, ctx, static_cast<Class &>(o).*Field);
   };
   info.isSet = [](const DataObject &o) {
      return ValueCodec<T>::IsSet(static_cast<const Class &>(o).*Field);
   };
   info.text = [](const DataObject &o) -> const std::string * {
      const T &v = static_cast<const Class &>(o).*Field;
      if constexpr (std::is_same_v<T, std::string>) {
         return &v;
      } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
         return v ? &*v : nullptr;
      } else {
         return nullptr;
      }
   };
   info.forEachObject = [](const DataObject &o, void (*visit)(const DataObject &, void *),
                           void *arg) {
      Detail::ObjectVisitor<T>::Visit(static_cast<const Class &>(o).*Field, visit, arg);
   };
   return info;
}

} // namespace Ferun
