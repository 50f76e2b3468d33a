/*
 * Data objects and arrays of the binding runtime.
 *
 * A data object is a typed record held by counted references. Members are plain C++ values:
 * required members are values, optional primitive members std::optional, and members holding
 * data objects, references or arrays counted references that are null when unset. The classes
 * are generated from the type libraries' tables; their StaticType() lists the members so that
 * the codec can read and write any of them.
 */
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "ferun/type.h"
#include "pendrix/object.h"

namespace Ferun {

class DataObject : public Pendrix::ObjectImpl {
public:
   DataObject() = default;
   DataObject(const DataObject &) = default;
   ~DataObject() override = default;

   virtual const DataObjectType &GetDataType() const = 0;
   /* A copy of this object (its members are copied; members that are objects are shared). */
   Pendrix::Ref<DataObject> CloneObject() const { return Pendrix::Ref<DataObject>(CloneImpl()); }

protected:
   virtual DataObject *CloneImpl() const = 0;
};

namespace Detail {
template <class T>
struct ArrayElement {
   using Type = std::conditional_t<std::is_class_v<T> && std::is_base_of_v<Pendrix::Object, T>,
                                   Pendrix::Ref<T>, T>;
};
} // namespace Detail

/*
 * An array of a type library: of data objects or references (held as Ref<T>) or of primitive
 * values (held as T).
 */
template <class T>
class DataArray : public Pendrix::ObjectImpl {
public:
   using Element = typename Detail::ArrayElement<T>::Type;

   DataArray() = default;
   explicit DataArray(std::vector<Element> items) : mItems(std::move(items)) {}

   size_t GetLength() const { return mItems.size(); }
   size_t size() const { return mItems.size(); }
   bool empty() const { return mItems.empty(); }
   const Element &Get(size_t i) const { return mItems.at(i); }
   const Element &operator[](size_t i) const { return mItems[i]; }
   Element &operator[](size_t i) { return mItems[i]; }
   void Append(Element item) { mItems.push_back(std::move(item)); }
   void Clear() { mItems.clear(); }
   void Reserve(size_t n) { mItems.reserve(n); }

   auto begin() const { return mItems.begin(); }
   auto end() const { return mItems.end(); }
   auto begin() { return mItems.begin(); }
   auto end() { return mItems.end(); }

   const std::vector<Element> &Items() const { return mItems; }

private:
   std::vector<Element> mItems;
};

/* The object as T when its type is T or derived from it; null otherwise (and for null). */
template <class T>
T *DynamicCast(DataObject *object)
{
   if (object == nullptr || !object->GetDataType().IsA(T::StaticType())) {
      return nullptr;
   }
   return static_cast<T *>(object);
}

template <class T, class U>
Pendrix::Ref<T> DynamicCast(const Pendrix::Ref<U> &object)
{
   return Pendrix::Ref<T>(DynamicCast<T>(static_cast<DataObject *>(object.get())));
}

/*
 * Resolves a link: the first data object of type T (or derived) reachable from root through
 * its members whose member "key" is the text key; null when none is. Used for members that
 * name another object of the same record by its key.
 */
Pendrix::Ref<DataObject> ResolveLinkObject(const DataObject &root, const DataObjectType &type,
                                           const std::string &key);

template <class T>
Pendrix::Ref<T> ResolveLink(const DataObject &root, const std::string &key)
{
   Pendrix::Ref<DataObject> found = ResolveLinkObject(root, T::StaticType(), key);
   return Pendrix::Ref<T>(static_cast<T *>(found.get()));
}

} // namespace Ferun
