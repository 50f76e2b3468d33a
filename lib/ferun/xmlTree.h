/*
 * The element tree of a parsed reply: what the decoder reads, and nothing else.
 *
 * libxml2 parses (its SAX2 callbacks feed an XmlTreeBuilder); the tree keeps per element its
 * namespace and local name, its attributes, its element children and, for an element without
 * element children, the text of its text children joined. Comments, processing instructions
 * and the white space between child elements are not kept: an element with element children
 * has no text to read. Names are libxml2's interned strings (the tree holds a reference to the
 * parser's dictionary).
 *
 * A reply may be nothing but tiny elements ("<a/>" is four bytes), so the cost of an element
 * bounds the decoder's memory: an element is 24 bytes plus its attributes. The nodes are laid
 * out in document order in the tree's node arena, and what follows a node and its attributes
 * there is its first child or, for a leaf, its text; so neither needs a pointer. Where a chunk
 * of the arena ends, the arena leaves a jump (a null word, then the next chunk's address),
 * which a reader follows. A node starts with a non-null name pointer and a text cannot start
 * with a NUL (XML has no such character), so a jump is never mistaken for either.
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

struct XmlQName {
   const char *name;
   const char *nsHref;
};

struct XmlAttribute {
   const XmlQName *qname; /* local name and namespace URI (null for none) */
   const char *value;
   uint32_t length;
};

class XmlNode {
public:
   std::string_view Name() const { return mQName->name; }
   /* The namespace URI, null when the element has none. */
   const char *NamespaceHref() const { return mQName->nsHref; }
   XmlNode *FirstChild() const;
   XmlNode *Next() const { return mNext; }
   /* The joined text of the text children; empty for an element with element children. */
   std::string_view Text() const;
   /* The attribute of that namespace (null: none) and local name; null when there is none. */
   const XmlAttribute *FindAttribute(const char *nsHref, std::string_view name) const;

private:
   friend class XmlTreeBuilder;

   const XmlAttribute *Attributes() const
   {
      return reinterpret_cast<const XmlAttribute *>(this + 1);
   }
   /* Where the first child or the text starts: after the attributes, or where a jump leads. */
   const char *Following(bool text) const;

   const XmlQName *mQName = nullptr;
   XmlNode *mNext = nullptr;
   uint32_t mTextLength = 0;
   uint32_t mAttributeCount : 31 = 0; /* the attributes follow the node in its arena */
   uint32_t mHasChildren : 1 = 0;
};

/* The storage of one tree: arenas for nodes and texts, the interned names. */
class XmlTree {
public:
   XmlTree() = default;
   ~XmlTree();
   XmlTree(const XmlTree &) = delete;
   XmlTree &operator=(const XmlTree &) = delete;

   XmlNode *Root() const { return mRoot; }

   /* What a chunk of an arena ends with when the arena goes on in another chunk. */
   struct Jump {
      uintptr_t zero;
      char *to;
   };

private:
   friend class XmlTreeBuilder;

   /*
    * Chunks filled in order; every allocation leaves room for a Jump behind it, so that the
    * allocation after it can always say where it went.
    */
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
