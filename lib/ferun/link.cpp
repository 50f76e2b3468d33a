/*
 * Resolves a link by walking the objects under a root, depth first, until one of the wanted type
 * carries the wanted key. Visit recurses through forEachObject, and a single LinkSearch carries
 * the query, the result and the current depth.
 */
#include "ferun/codec.h"

namespace Ferun {

namespace {

struct LinkSearch {
   const DataObjectType *type;
   const std::string *key;
   const DataObject *found = nullptr;
   int depth = 0;
};

void Visit(const DataObject &object, void *arg)
{
   auto *search = static_cast<LinkSearch *>(arg);
   // Visit returns nothing and so cannot stop forEachObject; once found is set, later calls fall
   // out here.
   if (search->found != nullptr || search->depth > 64) {
      return;
   }
   const DataObjectType &type = object.GetDataType();
   if (type.IsA(*search->type)) {
      if (const MemberInfo *key = type.FindMember("key")) {
         const std::string *text = key->text(object);
         if (text != nullptr && *text == *search->key) {
            search->found = &object;
            return;
         }
      }
   }
   search->depth++;
   for (const MemberInfo *member : type.GetMembers()) {
      member->forEachObject(object, Visit, search);
      if (search->found != nullptr) {
         break;
      }
   }
   search->depth--;
}

} // namespace

Pendrix::Ref<DataObject> ResolveLinkObject(const DataObject &root, const DataObjectType &type,
                                           const std::string &key)
{
   LinkSearch search{&type, &key};
   // The root itself is not tested, and no match gives a null reference.
   for (const MemberInfo *member : root.GetDataType().GetMembers()) {
      member->forEachObject(root, Visit, &search);
      if (search.found != nullptr) {
         break;
      }
   }
   return Pendrix::Ref<DataObject>(const_cast<DataObject *>(search.found));
}

} // namespace Ferun
