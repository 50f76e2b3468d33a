/*
 * Offset red-black tree: both colour rules and agreement with std::map through a random removal
 * order, who frees which node, the wrapped key order, and a tree that keeps working after its
 * memory is copied to another address.
 */
#include "objlib/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

/* Black height of the subtree at `offset`, or -1 when a colour rule is broken below it. */
int BlackHeight(const RbTree *tree, uint64_t offset) {
   const uint64_t sentinel = tree->header->sentinel;
   // The one sentinel stands for every leaf and counts as height 1, so a valid subtree never
   // yields 0 and -1 stays free to mean failure.
   if (offset == sentinel) {
      return 1;
   }
   const RbTreeNode *node = RbTreeNodeAt(tree, offset);
   // The children's colours are read without testing for the sentinel first, so this relies on the
   // sentinel being a node that is not red.
   if (node->colour == RBTREE_RED && (RbTreeNodeAt(tree, node->left)->colour == RBTREE_RED ||
                                      RbTreeNodeAt(tree, node->right)->colour == RBTREE_RED)) {
      return -1;
   }
   // Parent links are checked along with the colours. The sentinel is skipped because many nodes
   // share it as a child and its one parent field cannot match them all.
   for (uint64_t child : {node->left, node->right}) {
      if (child != sentinel && RbTreeNodeAt(tree, child)->parent != offset) {
         return -1;
      }
   }
   const int left = BlackHeight(tree, node->left);
   const int right = BlackHeight(tree, node->right);
   // A failure on the right needs no test of its own: with left at 2 and right at -1 the two
   // differ, which already gives -1.
   if (left < 0 || left != right) {
      return -1;
   }
   // A black node above two sentinels returns 1 + 1 = 2, a red one returns 1.
   return left + (node->colour == RBTREE_BLACK ? 1 : 0);
}

/* Keys in the tree's order, walked with the successor step. */
std::vector<int32_t> InOrder(const RbTree *tree) {
   std::vector<int32_t> keys;
   const RbTreeNode *sentinel = RbTreeSentinel(tree);
   // An empty tree makes RbTreeFirst return nullptr, while a walk may also end on the sentinel, so
   // both stop the loop.
   for (const RbTreeNode *n = RbTreeFirst(tree); n != nullptr && n != sentinel;
        n = RbTreeSuccessor(tree, tree->header, n)) {
      keys.push_back(n->key);
   }
   return keys;
}

// Works on an empty tree too, where the root is the sentinel and the height is 1. A failed ASSERT
// leaves only this helper, and the calling test goes on with its next statement.
void ExpectValid(const RbTree *tree) {
   ASSERT_EQ(RbTreeRoot(tree)->colour, RBTREE_BLACK);
   ASSERT_GT(BlackHeight(tree, tree->header->root), 0);
}

/* Counts the tree's allocations and frees; can be told to refuse. */
struct Counting {
   // Must stay the first member: the hooks receive an RbTree pointer and cast it straight to
   // Counting.
   RbTree tree{};
   RbTreeHeader header{};
   RbTreeNode sentinel{};
   int allocs = 0;
   int frees = 0;
   bool refuse = false;

   Counting() {
      tree.alloc = [](RbTree *t, uint64_t count, uint64_t size) -> void * {
         Counting *self = reinterpret_cast<Counting *>(t);
         if (self->refuse) {
            return nullptr;
         }
         // Only granted requests are counted, so a refused one leaves allocs as it was.
         self->allocs++;
         return calloc(count, size);
      };
      tree.free = [](RbTree *t, void *mem) {
         reinterpret_cast<Counting *>(t)->frees++;
         free(mem);
      };
      RbTreeInitHeader(&tree, &header, &sentinel);
   }
   // Empties the tree by removing its root until the header points at the sentinel again, which
   // sends the nodes the tree made through the counting free hook. A node supplied by a test must
   // still be alive here if it is still linked.
   ~Counting() {
      refuse = false;
      while (header.root != header.sentinel) {
         RbTreeRemove(&tree, RbTreeRoot(&tree));
      }
   }
};

TEST(RbTree, EmptyTreeAndTheOnlyNode) {
   Counting c;
   EXPECT_EQ(RbTreeFind(&c.tree, 1), nullptr);
   EXPECT_EQ(RbTreeFirst(&c.tree), nullptr);
   RbTreeNode *node = RbTreeInsertNew(&c.tree, 1, &c);
   ASSERT_NE(node, nullptr);
   EXPECT_EQ(RbTreeFind(&c.tree, 1), node);
   EXPECT_EQ(node->value, &c);
   RbTreeRemove(&c.tree, node);
   // Removing the last node has to restore the empty state in full: the root is the sentinel's
   // offset again, not 0, and the count is 0.
   EXPECT_EQ(c.header.root, c.header.sentinel);
   EXPECT_EQ(c.header.count, 0u);
   EXPECT_EQ(RbTreeFind(&c.tree, 1), nullptr);
}

TEST(RbTree, OrderedInsertRandomRemovalKeepsTheRulesAndMatchesAMap) {
   Counting c;
   // The model keeps node addresses, not just keys, so the test can tell whether a removal moved
   // an entry to another node.
   std::map<int32_t, RbTreeNode *> model;
   for (int32_t key = 1; key <= 1000; key++) {
      // The key doubles as the value pointer, which lets each node's value be checked later
      // without separate storage. It is never dereferenced.
      RbTreeNode *node = RbTreeInsertNew(&c.tree, key, reinterpret_cast<void *>(intptr_t{key}));
      ASSERT_NE(node, nullptr);
      model[key] = node;
      ExpectValid(&c.tree);
   }
   std::vector<int32_t> order;
   for (auto &entry : model) {
      order.push_back(entry.first);
   }
   // The fixed seed gives the same generator sequence on every run, though std::shuffle may turn
   // it into a different order in another standard library.
   std::mt19937 rng(25);
   std::shuffle(order.begin(), order.end(), rng);
   size_t step = 0;
   for (int32_t key : order) {
      // The removal frees the node, so its entry must leave the model before the comparison below
      // walks the remaining pointers.
      RbTreeRemove(&c.tree, model[key]);
      model.erase(key);
      ExpectValid(&c.tree);
      ASSERT_EQ(c.header.count, model.size());
      // The full comparison runs at every 50th removal and whenever fewer than 20 nodes remain.
      // Over 1000 removals that is 20 + 20 checks, less the last one, which meets both conditions:
      // 39 in all.
      if (++step % 50 == 0 || model.size() < 20) {
         std::vector<int32_t> want;
         for (auto &entry : model) {
            want.push_back(entry.first);
            /* Nodes were relinked, never exchanged: each still holds its own entry. */
            ASSERT_EQ(RbTreeFind(&c.tree, entry.first), entry.second);
            ASSERT_EQ(entry.second->value, reinterpret_cast<void *>(intptr_t{entry.first}));
         }
         ASSERT_EQ(InOrder(&c.tree), want);
      }
   }
   EXPECT_EQ(c.header.root, c.header.sentinel);
   EXPECT_EQ(c.allocs, 1000);
   EXPECT_EQ(c.frees, 1000);
}

TEST(RbTree, TheTreeFreesOnlyTheNodesItMadeAndAFailedAllocationChangesNothing) {
   Counting c;
   RbTreeNode own{};
   // Inserting a caller's node links that very node and returns it; the allocatedByTree flag stays
   // 0, which is what later keeps it from being freed.
   ASSERT_EQ(RbTreeInsert(&c.tree, &own, 7, nullptr), &own);
   EXPECT_EQ(own.allocatedByTree, 0);
   RbTreeNode *made = RbTreeInsertNew(&c.tree, 8, nullptr);
   ASSERT_NE(made, nullptr);
   EXPECT_EQ(made->allocatedByTree, 1);

   c.refuse = true;
   // The header is copied by value so the root offset can be compared after the refused insertion.
   const RbTreeHeader before = c.header;
   EXPECT_EQ(RbTreeInsertNew(&c.tree, 9, nullptr), nullptr);
   EXPECT_EQ(c.header.root, before.root);
   EXPECT_EQ(c.header.count, 2u);
   EXPECT_EQ(RbTreeFind(&c.tree, 9), nullptr);

   // Both ways out are covered: removing the caller's node leaves the free count at 0, and
   // deleting the tree's own node raises it to 1.
   RbTreeRemove(&c.tree, &own);
   EXPECT_EQ(c.frees, 0);
   RbTreeDelete(&c.tree, made);
   EXPECT_EQ(c.frees, 1);
}

TEST(RbTree, ValueDestructorRunsOnRemovalAndTheOneArgumentFormWins) {
   // Static because a lambda that becomes a plain function pointer cannot capture locals. They are
   // reset below since statics keep their values when the test is repeated in one process.
   static int single, inTree;
   single = inTree = 0;
   Counting c;
   c.tree.destroyValueInTree = [](RbTree *, void *value) { inTree += *static_cast<int *>(value); };
   int three = 3;
   RbTreeRemove(&c.tree, RbTreeInsertNew(&c.tree, 1, &three));
   EXPECT_EQ(inTree, 3);
   c.tree.destroyValue = [](void *value) { single += *static_cast<int *>(value); };
   // Both destructors are set by now. Only the one-argument form may run, so single goes from 0 to
   // 3 and inTree stays at 3 instead of reaching 6.
   RbTreeRemove(&c.tree, RbTreeInsertNew(&c.tree, 1, &three));
   EXPECT_EQ(single, 3);
   EXPECT_EQ(inTree, 3);
}

TEST(RbTree, KeysOrderByTheirWrappedDifferenceAndEqualKeysGoRight) {
   Counting c;
   RbTreeNode *five = RbTreeInsertNew(&c.tree, 5, nullptr);
   // As a signed key this is -1, and its difference from 5 is -6, so it sorts before 5 although
   // its bit pattern is the largest unsigned value.
   RbTreeNode *high = RbTreeInsertNew(&c.tree, static_cast<int32_t>(0xFFFFFFFFu), nullptr);
   EXPECT_EQ(RbTreeFirst(&c.tree), high);
   EXPECT_EQ(RbTreeSuccessor(&c.tree, &c.header, high), five);
   EXPECT_EQ(RbTreeFind(&c.tree, -1), high);

   // A duplicate key is accepted as a second node that follows the first in order. Once the first
   // is removed, a lookup of 5 must reach the second.
   RbTreeNode *again = RbTreeInsertNew(&c.tree, 5, nullptr);
   EXPECT_EQ(RbTreeSuccessor(&c.tree, &c.header, five), again);
   RbTreeRemove(&c.tree, five);
   EXPECT_EQ(RbTreeFind(&c.tree, 5), again);
   ExpectValid(&c.tree);
}

/* A tree whose header, sentinel and nodes all sit in one buffer, allocated upwards. */
struct Arena {
   // First member for the same reason as in Counting: the allocation hook casts the tree pointer
   // to the arena.
   RbTree tree{};
   std::vector<unsigned char> memory = std::vector<unsigned char>(64 * 1024);
   size_t used = 64; /* offset 0 is no node */

   Arena() {
      tree.alloc = [](RbTree *t, uint64_t count, uint64_t size) -> void * {
         Arena *self = reinterpret_cast<Arena *>(t);
         // Sizes are rounded up to a multiple of 16 to keep each block's offset aligned: 40
         // becomes 55 & ~15 = 48.
         const size_t bytes = (count * size + 15) & ~size_t{15};
         if (self->used + bytes > self->memory.size()) {
            return nullptr;
         }
         void *mem = self->memory.data() + self->used;
         self->used += bytes;
         memset(mem, 0, bytes);
         return mem;
      };
      // Blocks are handed out upwards and not reclaimed, so a removed node's bytes stay in use
      // until the arena goes away.
      tree.free = [](RbTree *, void *) {};
      // The base has to be set before the header is initialised, because the tree's links are
      // offsets counted from it.
      tree.base = reinterpret_cast<uintptr_t>(memory.data());
      auto *header = reinterpret_cast<RbTreeHeader *>(tree.alloc(&tree, 1, sizeof(RbTreeHeader)));
      auto *sentinel = reinterpret_cast<RbTreeNode *>(tree.alloc(&tree, 1, sizeof(RbTreeNode)));
      RbTreeInitHeader(&tree, header, sentinel);
   }
};

TEST(RbTree, ACopiedArenaWorksOnceItsBaseMoves) {
   Arena original;
   for (int32_t key = 0; key < 300; key++) {
      // The product is reduced modulo 300, and since 7 and 300 share no factor each key from 0 to
      // 299 appears exactly once, in scattered order: 0, 7, 14 and so on, with 43 giving 1.
      ASSERT_NE(RbTreeInsertNew(&original.tree, key * 7 % 300, nullptr), nullptr);
   }
   Arena copy;
   copy.memory = original.memory;
   // Carried over so that the later insertion takes fresh space instead of overwriting a copied
   // node.
   copy.used = original.used;
   // The header is held as a plain pointer, unlike the links between nodes, so it must be moved by
   // hand. It was the first block allocated, which puts it at offset 64.
   const uint64_t headerOffset =
      reinterpret_cast<uintptr_t>(original.tree.header) - original.tree.base;
   copy.tree.base = reinterpret_cast<uintptr_t>(copy.memory.data());
   copy.tree.header = reinterpret_cast<RbTreeHeader *>(copy.tree.base + headerOffset);
   /* Nothing in the copy may point back into the original. */
   std::fill(original.memory.begin(), original.memory.end(), 0xAB);

   ExpectValid(&copy.tree);
   for (int32_t key = 0; key < 300; key++) {
      RbTreeNode *node = RbTreeFind(&copy.tree, key);
      ASSERT_NE(node, nullptr) << key;
      // The subtraction is unsigned, so an address below the copy's buffer wraps to a huge value
      // and fails the test just like one above it.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(node) - copy.tree.base < copy.used, true);
   }
   RbTreeRemove(&copy.tree, RbTreeFind(&copy.tree, 150));
   ASSERT_NE(RbTreeInsertNew(&copy.tree, 1000, nullptr), nullptr);
   ExpectValid(&copy.tree);
   // 300 nodes, less key 150, plus key 1000.
   EXPECT_EQ(InOrder(&copy.tree).size(), 300u);
}

TEST(RbTree, HeapTreeFreesItsNodesOnDestroy) {
   RbTree *tree = RbTreeHeapCreate();
   ASSERT_NE(tree, nullptr);
   EXPECT_EQ(tree->base, 0u);
   /* Descending, then scattered: insertion's mirror cases too. */
   for (int32_t key = 100; key >= 1; key--) {
      ASSERT_NE(RbTreeInsertNew(tree, key, nullptr), nullptr);
      ExpectValid(tree);
   }
   for (int32_t key = 0; key < 100; key++) {
      // 37 and 101 share no factor, so the 100 keys are distinct and lie from 1000 to 1100, clear
      // of the first 100; key 3 gives 1000 + 111 % 101 = 1010. The count of 200 below depends on
      // this.
      ASSERT_NE(RbTreeInsertNew(tree, 1000 + key * 37 % 101, nullptr), nullptr);
      ExpectValid(tree);
   }
   EXPECT_EQ(tree->header->count, 200u);
   // The tree still holds all 200 nodes here. The second call shows that a null tree is accepted.
   RbTreeHeapDestroy(tree);
   RbTreeHeapDestroy(nullptr);
}

} // namespace
