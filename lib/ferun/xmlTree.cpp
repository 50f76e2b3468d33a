/*
 * Builds a compact element tree from parser events and reads it back. StartElement, Characters and
 * EndElement put nodes and leaf texts into one arena in document order, so a first child or a text
 * lies right behind its parent's attributes and needs no pointer; attribute values go to a second
 * arena. When a chunk is full, the arena leaves a jump record in that place, which Following
 * recognizes by its leading zero. Calls must nest as the elements do, and Finish hands the tree
 * over and ends the builder's use. The tree shares the parser's dictionary for as long as it
 * lives.
 */
#include "ferun/xmlTree.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Ferun {

namespace {

/* Large enough that a reply of a few kilobytes needs one chunk, small enough not to waste. */
constexpr size_t kChunkBytes = 64 * 1024;

constexpr std::string_view kEscapedAmpersand = "&#38;";

/*
 * Copies an attribute value as SAX2 hands it over: libxml2 keeps an ampersand that came from
 * "&amp;" or "&#38;" as "&#38;" (every other reference it has already replaced), so that is
 * the one form to turn back. Returns the length written.
 */
size_t CopyAttributeValue(char *to, std::string_view value)
{
   // The output is at most as long as the input, so a buffer of the value's size plus one for the
   // NUL is enough. "A&#38;B" becomes "A&B" and returns 3. What was written is not scanned again:
   // "&#38;#38;" gives "&#38;".
   size_t written = 0;
   for (size_t i = 0; i < value.size();) {
      if (value[i] == '&' && value.substr(i, kEscapedAmpersand.size()) == kEscapedAmpersand) {
         to[written++] = '&';
         i += kEscapedAmpersand.size();
      } else {
         to[written++] = value[i++];
      }
   }
   to[written] = '\0';
   return written;
}

} // namespace

static_assert(sizeof(XmlNode) == 24, "an element's node bounds a dense reply's memory");
// Because of this, a child allocated right after its parent needs no padding, and Following can
// compute its address from the attribute count alone.
static_assert(sizeof(XmlAttribute) % alignof(XmlNode) == 0, "a child follows the attributes");

// Finds what was allocated right behind this node's attributes, following the jump if the chunk
// ended there. Call it only when a child or a text exists; otherwise the bytes there belong to
// something else or were never written.
const char *XmlNode::Following(bool text) const
{
   const char *at = reinterpret_cast<const char *>(Attributes() + mAttributeCount);
   bool jump = false;
   // A jump starts with a zero word. A text is tested by its first byte, since it may be shorter
   // than a word and Characters refuses a leading NUL. A child is tested by its whole first word,
   // so that word of a node must never be zero.
   if (text) {
      jump = *at == '\0';
   } else {
      uintptr_t word;
      std::memcpy(&word, at, sizeof word);
      jump = word == 0;
   }
   if (jump) {
      XmlTree::Jump to;
      std::memcpy(&to, at, sizeof to);
      at = to.to;
   }
   return at;
}

XmlNode *XmlNode::FirstChild() const
{
   return mHasChildren ? reinterpret_cast<XmlNode *>(const_cast<char *>(Following(false)))
                       : nullptr;
}

std::string_view XmlNode::Text() const
{
   return mTextLength == 0 ? std::string_view() : std::string_view(Following(true), mTextLength);
}

const XmlAttribute *XmlNode::FindAttribute(const char *nsHref, std::string_view name) const
{
   const XmlAttribute *attributes = Attributes();
   for (uint32_t i = 0; i < mAttributeCount; i++) {
      const XmlAttribute &a = attributes[i];
      const char *href = a.qname->nsHref;
      // A null namespace matches only attributes without one. URIs are compared by content, so the
      // caller's string need not come from the dictionary.
      bool sameNs = nsHref == nullptr ? href == nullptr
                                      : href != nullptr && std::strcmp(href, nsHref) == 0;
      if (sameNs && name == a.qname->name) {
         return &a;
      }
   }
   return nullptr;
}

// Keeps room for one Jump after each allocation, so a full chunk can still be linked to the next.
// Padding example: with alignment 8 and an address that leaves remainder 5, pad is 3.
char *XmlTree::Arena::Allocate(size_t bytes, size_t align)
{
   size_t pad = reinterpret_cast<uintptr_t>(next) % align == 0
                   ? 0
                   : align - reinterpret_cast<uintptr_t>(next) % align;
   if (next == nullptr || pad + bytes + sizeof(Jump) > left) {
      // A request too large for a normal chunk gets a chunk of its own size, again with room for a
      // jump.
      size_t size = std::max(kChunkBytes, bytes + sizeof(Jump));
      std::unique_ptr<char[]> chunk(new char[size]);
      if (next != nullptr) {
         // The jump goes to the unpadded position, where Following looks. That position may be
         // unaligned after a text, hence the memcpy.
         Jump jump{0, chunk.get()};
         std::memcpy(next, &jump, sizeof jump);
      }
      chunks.push_back(std::move(chunk));
      next = chunks.back().get();
      left = size;
      pad = 0;
   }
   char *result = next + pad;
   next = result + bytes;
   left -= pad + bytes;
   return result;
}

XmlTree::~XmlTree()
{
   if (mDict != nullptr) {
      xmlDictFree(mDict);
   }
}

XmlTreeBuilder::XmlTreeBuilder(xmlDictPtr dict, size_t maxDepth)
   : mTree(std::make_shared<XmlTree>()), mMaxDepth(maxDepth)
{
   // xmlDictReference returns 0 on success. If it fails, mDict stays null and the destructor
   // releases nothing it did not take.
   if (dict != nullptr && xmlDictReference(dict) == 0) {
      mTree->mDict = dict;
   }
}

// Returns one shared XmlQName per name and namespace. Namespaces are compared by pointer here;
// equal URIs at different addresses would only give a second entry, because FindAttribute compares
// the text.
const XmlQName *XmlTreeBuilder::Intern(const char *name, const char *nsHref)
{
   std::vector<const XmlQName *> &same = mQNameIndex[name];
   for (const XmlQName *q : same) {
      if (q->nsHref == nsHref) {
         return q;
      }
   }
   mTree->mQNames.push_back(std::make_unique<XmlQName>(XmlQName{name, nsHref}));
   same.push_back(mTree->mQNames.back().get());
   return same.back();
}

bool XmlTreeBuilder::Fail(std::string error)
{
   // The first error is kept, since later ones may only follow from it. Returning false lets
   // callers fail in a single statement.
   if (mError.empty()) {
      mError = std::move(error);
   }
   return false;
}

bool XmlTreeBuilder::StartElement(const char *name, const char *nsHref, int attributeCount,
                                  const char **attributes)
{
   // mOpen counts the elements already open, not the new one. With a limit of 3, a fourth level is
   // still accepted and a fifth is refused.
   if (mOpen.size() > mMaxDepth) {
      return Fail("Excessive depth in document: " + std::to_string(mMaxDepth) +
                  " use XML_PARSE_HUGE option");
   }
   try {
      AddElement(name, nsHref, attributeCount, attributes);
   } catch (const std::bad_alloc &) {
      return Fail("not enough memory for the elements");
   }
   return true;
}

bool XmlTreeBuilder::EndElement()
{
   try {
      CloseElement();
   } catch (const std::bad_alloc &) {
      return Fail("not enough memory for the texts");
   }
   return true;
}

void XmlTreeBuilder::AddElement(const char *name, const char *nsHref, int attributeCount,
                                const char **attributes)
{
   size_t count = attributeCount > 0 ? static_cast<size_t>(attributeCount) : 0;
   char *memory = mTree->mNodes.Allocate(sizeof(XmlNode) + count * sizeof(XmlAttribute),
                                         alignof(XmlNode));
   XmlNode *node = new (memory) XmlNode();
   node->mQName = Intern(name, nsHref);
   node->mAttributeCount = static_cast<uint32_t>(count);
   auto *stored = reinterpret_cast<XmlAttribute *>(node + 1);
   for (size_t i = 0; i < count; i++) {
      /* SAX2 hands five pointers per attribute: local name, prefix, URI, value, value end. */
      const char *const *a = attributes + 5 * i;
      // The value is not NUL-terminated where it ends, so its length comes from the two pointers.
      std::string_view given(a[3], static_cast<size_t>(a[4] - a[3]));
      // Values go to the text arena; in the node arena they would sit between this node and its
      // first child.
      char *value = mTree->mTexts.Allocate(given.size() + 1, 1);
      size_t length = CopyAttributeValue(value, given);
      new (&stored[i]) XmlAttribute{Intern(a[0], a[2]), value, static_cast<uint32_t>(length)};
   }

   if (mOpen.empty()) {
      if (mTree->mRoot == nullptr) {
         mTree->mRoot = node;
      }
   } else if (mLastChild.back() == nullptr) {
      /* The first child is the node allocated right after its parent: nothing to link. */
      mOpen.back()->mHasChildren = 1;
   } else {
      mLastChild.back()->mNext = node;
   }
   // mLastChild runs parallel to mOpen: each entry is the latest child of the open element at that
   // level, or null before the first.
   if (!mLastChild.empty()) {
      mLastChild.back() = node;
   }
   /* The parent has an element child now: its text is nothing anybody reads. */
   mPendingText.clear();
   // Text is collected only until the innermost element gets a child or any element closes. In
   // <a>x<b/>y</a>, the x is dropped when b starts and the y is ignored after b ends, so a has no
   // text.
   mPendingOpen = true;
   mOpen.push_back(node);
   mLastChild.push_back(nullptr);
}

void XmlTreeBuilder::CloseElement()
{
   if (mOpen.empty()) {
      return;
   }
   XmlNode *node = mOpen.back();
   if (mPendingOpen && !node->mHasChildren && !mPendingText.empty()) {
      /* A leaf is the node arena's last allocation, so its text lands right behind it. */
      char *text = mTree->mNodes.Allocate(mPendingText.size(), 1);
      std::memcpy(text, mPendingText.data(), mPendingText.size());
      // The text is stored without a NUL, so this length is the only mark of its end.
      node->mTextLength = static_cast<uint32_t>(mPendingText.size());
   }
   mPendingText.clear();
   mPendingOpen = false;
   mOpen.pop_back();
   mLastChild.pop_back();
}

// The parser may deliver one text in several pieces, so pieces are appended and stored only when
// the element closes. Text that no leaf will own is accepted and ignored.
bool XmlTreeBuilder::Characters(const char *text, size_t length)
{
   if (!mPendingOpen || mOpen.empty()) {
      return true;
   }
   if (mPendingText.empty() && length > 0 && text[0] == '\0') {
      /* XML has no NUL character; a text starting with one would read as an arena jump. */
      return Fail("a text with a NUL character");
   }
   // Written as a subtraction so that a huge length cannot overflow a sum; the pending text never
   // exceeds the limit, so the difference is not negative. With one byte of room left, one byte
   // passes and two fail.
   if (length > kMaxTextLength - mPendingText.size()) {
      return Fail("a text longer than " + std::to_string(kMaxTextLength) + " bytes");
   }
   try {
      mPendingText.append(text, length);
   } catch (const std::bad_alloc &) {
      return Fail("not enough memory for the texts");
   }
   return true;
}

std::shared_ptr<XmlTree> XmlTreeBuilder::Finish()
{
   // Swapping with an empty string releases the buffer, which clear() may keep. The move below
   // leaves mTree null, so no further elements may be added.
   std::string().swap(mPendingText);
   return std::move(mTree);
}

} // namespace Ferun
