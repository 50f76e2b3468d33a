/*
 * The element tree keeps first children and texts behind their nodes in chunked arenas; a
 * document large enough to fill many chunks must read back exactly, wherever a chunk ends.
 */
#include <gtest/gtest.h>

#include <string>

#include "ferun/soapReply.h"

namespace {

/* Item k: an attribute, a text of 1 to 70 bytes, an empty element, nested children. */
std::string ItemText(int k)
{
   return std::string(static_cast<size_t>(k % 70 + 1), static_cast<char>('a' + k % 26));
}

TEST(FerunXmlTree, ReadsBackEveryNodeAcrossArenaChunks)
{
   constexpr int kItems = 6000;
   const std::string longText(100000, 'L');
   std::string text = "<r>";
   for (int k = 0; k < kItems; k++) {
      text += "<i n=\"" + std::to_string(k) + "\"><t>" + ItemText(k) + "</t><e/><d><f>" +
              std::to_string(k) + "</f></d></i>";
   }
   text += "<long>" + longText + "</long><last x=\"y\"/></r>";

   Ferun::XmlDocument doc = Ferun::XmlDocument::Parse(text, text.size(), "document");
   Ferun::XmlNode *item = doc.Root()->FirstChild();
   for (int k = 0; k < kItems; k++, item = item->Next()) {
      SCOPED_TRACE(k);
      ASSERT_NE(item, nullptr);
      ASSERT_EQ(item->Name(), "i");
      const Ferun::XmlAttribute *n = item->FindAttribute(nullptr, "n");
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(std::string(n->value, n->length), std::to_string(k));
      EXPECT_EQ(item->Text(), "");
      Ferun::XmlNode *t = item->FirstChild();
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->Text(), ItemText(k));
      EXPECT_EQ(t->FirstChild(), nullptr);
      Ferun::XmlNode *e = t->Next();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Name(), "e");
      EXPECT_EQ(e->FirstChild(), nullptr);
      EXPECT_EQ(e->Text(), "");
      Ferun::XmlNode *d = e->Next();
      ASSERT_NE(d, nullptr);
      ASSERT_NE(d->FirstChild(), nullptr);
      EXPECT_EQ(d->FirstChild()->Name(), "f");
      EXPECT_EQ(d->FirstChild()->Text(), std::to_string(k));
      EXPECT_EQ(d->Next(), nullptr);
   }
   ASSERT_NE(item, nullptr);
   EXPECT_EQ(item->Name(), "long");
   EXPECT_EQ(item->Text(), longText);
   ASSERT_NE(item->Next(), nullptr);
   EXPECT_EQ(item->Next()->Name(), "last");
   EXPECT_NE(item->Next()->FindAttribute(nullptr, "x"), nullptr);
   EXPECT_EQ(item->Next()->Next(), nullptr);
}

} // namespace
