/*
 * The element tree of a parsed reply: what the decoder reads, and nothing else.
 *
 * libxml2 parses (its SAX2 callbacks feed an XmlTreeBuilder); the tree keeps per element its
 * namespace and local name, its attributes, its element children and, for an element without
 * element children, the text of its text children joined. Comments, processing instructions
 * and the white space between child elements are not kept: an element with element children
 * has no text to read. Names are libxml2's interned strings (the tree holds a reference to the
 * parser's dictionary); nodes, attributes and texts live in the tree's arenas, so a tree costs
 * a few dozen bytes per element instead of a libxml2 document's several hundred.
 *
 * A tree is immutable once built and may be read from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libxml/xmlstring.h>
#include <libxml/dict.h>

namespace Ferun {

struct XmlAttribute {
   const char *name;   /* local name */
   const char *nsHref; /* namespace URI, null for none */
   const char *value;
   uint32_t length;
};

struct XmlQName {
   const char *name;
   const char *nsHref;
};

class XmlNode {
public:
   std::string_view Name() const { return mQName->name; }
   /* The namespace URI, null when the element has none. */
   const char *NamespaceHref() const { return mQName->nsHref; }
   XmlNode *FirstChild() const { return mFirstChild; }
   XmlNode *Next() const { return mNext; }
   /* The joined text of the text children; empty for an element with element children. */
   std::string_view Text() const
   {
      return {mTextLength <= sizeof mText ? mText.inlined : mText.pointer, mTextLength};
   }
   /* The attribute of that namespace (null: none) and local name; null when there is none. */
   const XmlAttribute *FindAttribute(const char *nsHref, std::string_view name) const;

private:
   friend class XmlTreeBuilder;

   const XmlQName *mQName = nullptr;
   XmlNode *mFirstChild = nullptr;
   XmlNode *mNext = nullptr;
   union {
      const char *pointer;
      char inlined[sizeof(const char *)];
   } mText{};
   uint32_t mTextLength = 0;
   uint32_t mAttributeCount = 0; /* the attributes follow the node in its arena */
};

/* The storage of one tree: arenas for nodes and texts, the interned names. */
class XmlTree {
public:
   XmlTree() = default;
   ~XmlTree();
   XmlTree(const XmlTree &) = delete;
   XmlTree &operator=(const XmlTree &) = delete;

   XmlNode *Root() const { return mRoot; }

private:
   friend class XmlTreeBuilder;

   struct Arena {
      std::vector<std::unique_ptr<char[]>> chunks;
      char *next = nullptr;
      size_t left = 0;
      char *Allocate(size_t bytes, size_t align);
   };

   Arena mNodes;
   Arena mTexts;
   std::vector<std::unique_ptr<XmlQName>> mQNames;
   xmlDictPtr mDict = nullptr;
   XmlNode *mRoot = nullptr;
};

/*
 * Builds a tree from the SAX2 events of one parse. An element nested deeper than the depth
 * limit, a text longer than the text limit (libxml2's own limits without its "huge" mode) or
 * a failed allocation stops the build: the call returns false, Error() tells why, and the
 * caller stops the parser.
 */
class XmlTreeBuilder {
public:
   static constexpr size_t kMaxTextLength = 10000000;

   /* dict: the parser's dictionary, which the tree keeps; maxDepth: open elements allowed. */
   XmlTreeBuilder(xmlDictPtr dict, size_t maxDepth);

   bool StartElement(const char *name, const char *nsHref, int attributeCount,
                     const char **attributes);
   bool EndElement();
   bool Characters(const char *text, size_t length);

   const std::string &Error() const { return mError; }
   /* The finished tree (null before any element). */
   std::shared_ptr<XmlTree> Finish();

private:
   const XmlQName *Intern(const char *name, const char *nsHref);
   void AddElement(const char *name, const char *nsHref, int attributeCount,
                   const char **attributes);
   void CloseElement();
   bool Fail(std::string error);

   std::shared_ptr<XmlTree> mTree;
   std::vector<XmlNode *> mOpen;       /* the open elements, innermost last */
   std::vector<XmlNode *> mLastChild;  /* per open element, its last child so far */
   std::unordered_map<const char *, std::vector<const XmlQName *>> mQNameIndex;
   std::string mPendingText;           /* text of the innermost element while it has no child */
   bool mPendingOpen = false;
   size_t mMaxDepth;
   std::string mError;
};

} // namespace Ferun
