/*
 * Offset red-black tree. The algorithms are the classic ones (insertion with the uncle cases,
 * removal through the successor with the sibling cases); what differs is that every link is an
 * offset, turned into an address on each access, and that removal moves the successor node
 * itself into the removed node's place instead of copying its key and value.
 */
#include "objlib/rbtree.h"

#include <cstdlib>

namespace {

RbTreeNode *At(const RbTree *tree, uint64_t offset) {
   return reinterpret_cast<RbTreeNode *>(static_cast<uintptr_t>(tree->base + offset));
}

uint64_t Off(const RbTree *tree, const RbTreeNode *node) {
   return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node)) - tree->base;
}

/* True when key `k` orders left of key `n`: their wrapped difference is negative. */
bool OrdersLeft(int32_t k, int32_t n) {
   return static_cast<int32_t>(static_cast<uint32_t>(k) - static_cast<uint32_t>(n)) < 0;
}

/* Puts `child` where `old` hangs under `parentOffset` (or as the root). */
void ReplaceChild(RbTree *tree, RbTreeHeader *header, uint64_t parentOffset, uint64_t old,
                  uint64_t child) {
   if (parentOffset == header->sentinel) {
      header->root = child;
      return;
   }
   RbTreeNode *parent = At(tree, parentOffset);
   if (parent->left == old) {
      parent->left = child;
   } else {
      parent->right = child;
   }
}

/* A node's left (false) or right (true) link. */
uint64_t &Link(RbTreeNode *node, bool right) {
   return right ? node->right : node->left;
}

/*
 * Rotation at x towards `left` (a left rotation when true, its mirror image when false): x's
 * child y on the other side takes x's place, and x becomes y's child on the `left` side.
 */
void Rotate(RbTree *tree, RbTreeHeader *header, RbTreeNode *x, bool left) {
   const uint64_t xOff = Off(tree, x);
   const uint64_t yOff = Link(x, left);
   RbTreeNode *y = At(tree, yOff);
   Link(x, left) = Link(y, !left);
   if (Link(y, !left) != header->sentinel) {
      At(tree, Link(y, !left))->parent = xOff;
   }
   y->parent = x->parent;
   ReplaceChild(tree, header, x->parent, xOff, yOff);
   Link(y, !left) = xOff;
   x->parent = yOff;
}

void *HeapAlloc(RbTree *, uint64_t count, uint64_t size) {
   return calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

void HeapFree(RbTree *, void *mem) {
   free(mem);
}

/* A heap tree's tree, header and sentinel in one block. */
struct HeapTree {
   RbTree tree;
   RbTreeHeader header;
   RbTreeNode sentinel;
};

} // namespace

extern "C" {

RbTreeNode *RbTreeNodeAt(const RbTree *tree, uint64_t offset) {
   return offset == 0 ? nullptr : At(tree, offset);
}

uint64_t RbTreeOffsetOf(const RbTree *tree, const RbTreeNode *node) {
   return node == nullptr ? 0 : Off(tree, node);
}

RbTreeNode *RbTreeSentinel(const RbTree *tree) {
   return At(tree, tree->header->sentinel);
}

RbTreeNode *RbTreeRoot(const RbTree *tree) {
   return At(tree, tree->header->root);
}

void RbTreeInitHeader(RbTree *tree, RbTreeHeader *header, RbTreeNode *sentinel) {
   tree->header = header;
   const uint64_t offset = Off(tree, sentinel);
   *sentinel = RbTreeNode{};
   sentinel->parent = offset;
   sentinel->left = offset;
   sentinel->right = offset;
   sentinel->colour = RBTREE_BLACK;
   header->root = offset;
   header->sentinel = offset;
   header->count = 0;
}

RbTree *RbTreeHeapCreate(void) {
   HeapTree *block = static_cast<HeapTree *>(calloc(1, sizeof(HeapTree)));
   if (block == nullptr) {
      return nullptr;
   }
   block->tree.alloc = HeapAlloc;
   block->tree.free = HeapFree;
   block->tree.base = 0;
   RbTreeInitHeader(&block->tree, &block->header, &block->sentinel);
   return &block->tree;
}

void RbTreeHeapDestroy(RbTree *tree) {
   if (tree == nullptr) {
      return;
   }
   while (tree->header->root != tree->header->sentinel) {
      RbTreeRemove(tree, RbTreeRoot(tree));
   }
   free(reinterpret_cast<HeapTree *>(tree));
}

void RbTreeRotateLeft(RbTree *tree, RbTreeHeader *header, RbTreeNode *x) {
   Rotate(tree, header, x, true);
}

void RbTreeRotateRight(RbTree *tree, RbTreeHeader *header, RbTreeNode *x) {
   Rotate(tree, header, x, false);
}

RbTreeNode *RbTreeSuccessor(const RbTree *tree, const RbTreeHeader *header,
                            const RbTreeNode *node) {
   if (node->right != header->sentinel) {
      RbTreeNode *next = At(tree, node->right);
      while (next->left != header->sentinel) {
         next = At(tree, next->left);
      }
      return next;
   }
   uint64_t childOff = Off(tree, node);
   uint64_t parentOff = node->parent;
   while (parentOff != header->sentinel && At(tree, parentOff)->right == childOff) {
      childOff = parentOff;
      parentOff = At(tree, parentOff)->parent;
   }
   return At(tree, parentOff);
}

RbTreeNode *RbTreeFirst(const RbTree *tree) {
   const RbTreeHeader *header = tree->header;
   if (header->root == header->sentinel) {
      return nullptr;
   }
   RbTreeNode *node = At(tree, header->root);
   while (node->left != header->sentinel) {
      node = At(tree, node->left);
   }
   return node;
}

RbTreeNode *RbTreeInsert(RbTree *tree, RbTreeNode *node, int32_t key, void *value) {
   RbTreeHeader *header = tree->header;
   bool made = false;
   if (node == nullptr) {
      node = static_cast<RbTreeNode *>(tree->alloc(tree, 1, sizeof(RbTreeNode)));
      if (node == nullptr) {
         return nullptr;
      }
      made = true;
   }
   const uint64_t sentinel = header->sentinel;
   node->colour = RBTREE_RED;
   node->key = key;
   node->value = value;
   node->allocatedByTree = made ? 1 : 0;
   node->parent = sentinel;
   node->left = sentinel;
   node->right = sentinel;

   uint64_t yOff = sentinel;
   uint64_t cur = header->root;
   while (cur != sentinel) {
      yOff = cur;
      RbTreeNode *c = At(tree, cur);
      cur = OrdersLeft(key, c->key) ? c->left : c->right;
   }
   const uint64_t zOff = Off(tree, node);
   node->parent = yOff;
   if (yOff == sentinel) {
      header->root = zOff;
   } else {
      RbTreeNode *y = At(tree, yOff);
      if (OrdersLeft(key, y->key)) {
         y->left = zOff;
      } else {
         y->right = zOff;
      }
   }

   RbTreeNode *z = node;
   while (Off(tree, z) != header->root && At(tree, z->parent)->colour == RBTREE_RED) {
      RbTreeNode *parent = At(tree, z->parent);
      RbTreeNode *grand = At(tree, parent->parent);
      /* `side` is the side of the grandparent that the parent hangs on. */
      const bool side = z->parent == grand->right;
      RbTreeNode *uncle = At(tree, Link(grand, !side));
      if (uncle->colour == RBTREE_RED) {
         parent->colour = RBTREE_BLACK;
         uncle->colour = RBTREE_BLACK;
         grand->colour = RBTREE_RED;
         z = grand;
         continue;
      }
      if (Off(tree, z) == Link(parent, !side)) {
         z = parent;
         Rotate(tree, header, z, !side);
         parent = At(tree, z->parent);
         grand = At(tree, parent->parent);
      }
      parent->colour = RBTREE_BLACK;
      grand->colour = RBTREE_RED;
      Rotate(tree, header, grand, side);
   }
   At(tree, header->root)->colour = RBTREE_BLACK;
   header->count++;
   return node;
}

RbTreeNode *RbTreeInsertNew(RbTree *tree, int32_t key, void *value) {
   return RbTreeInsert(tree, nullptr, key, value);
}

RbTreeNode *RbTreeFind(const RbTree *tree, int32_t key) {
   const RbTreeHeader *header = tree->header;
   uint64_t cur = header->root;
   while (cur != header->sentinel) {
      RbTreeNode *node = At(tree, cur);
      if (node->key == key) {
         return node;
      }
      cur = OrdersLeft(key, node->key) ? node->left : node->right;
   }
   return nullptr;
}

void RbTreeRemoveFixup(RbTree *tree, RbTreeHeader *header, RbTreeNode *x) {
   while (Off(tree, x) != header->root && x->colour == RBTREE_BLACK) {
      RbTreeNode *parent = At(tree, x->parent);
      /* `side` is the side of the parent that x hangs on; w is on the other. */
      const bool side = Off(tree, x) == parent->right;
      RbTreeNode *w = At(tree, Link(parent, !side));
      if (w->colour == RBTREE_RED) {
         w->colour = RBTREE_BLACK;
         parent->colour = RBTREE_RED;
         Rotate(tree, header, parent, !side);
         w = At(tree, Link(parent, !side));
      }
      if (At(tree, w->left)->colour == RBTREE_BLACK &&
          At(tree, w->right)->colour == RBTREE_BLACK) {
         w->colour = RBTREE_RED;
         x = parent;
         continue;
      }
      if (At(tree, Link(w, !side))->colour == RBTREE_BLACK) {
         At(tree, Link(w, side))->colour = RBTREE_BLACK;
         w->colour = RBTREE_RED;
         Rotate(tree, header, w, side);
         w = At(tree, Link(parent, !side));
      }
      w->colour = parent->colour;
      parent->colour = RBTREE_BLACK;
      At(tree, Link(w, !side))->colour = RBTREE_BLACK;
      Rotate(tree, header, parent, !side);
      x = At(tree, header->root);
   }
   x->colour = RBTREE_BLACK;
}

void RbTreeRemove(RbTree *tree, RbTreeNode *z) {
   RbTreeHeader *header = tree->header;
   const uint64_t sentinel = header->sentinel;
   if (tree->destroyValue != nullptr) {
      tree->destroyValue(z->value);
   } else if (tree->destroyValueInTree != nullptr) {
      tree->destroyValueInTree(tree, z->value);
   }

   const uint64_t zOff = Off(tree, z);
   RbTreeNode *y = (z->left == sentinel || z->right == sentinel) ? z
                                                                 : RbTreeSuccessor(tree, header, z);
   const uint64_t yOff = Off(tree, y);
   const uint64_t xOff = y->left != sentinel ? y->left : y->right;
   RbTreeNode *x = At(tree, xOff);

   x->parent = y->parent;
   ReplaceChild(tree, header, y->parent, yOff, xOff);

   if (y->colour == RBTREE_BLACK) {
      RbTreeRemoveFixup(tree, header, x);
   }

   if (y != z) {
      /* z may have moved during the fix-up: y takes its place as it is now. */
      ReplaceChild(tree, header, z->parent, zOff, yOff);
      y->parent = z->parent;
      y->left = z->left;
      y->right = z->right;
      y->colour = z->colour;
      if (z->left != sentinel) {
         At(tree, z->left)->parent = yOff;
      }
      if (z->right != sentinel) {
         At(tree, z->right)->parent = yOff;
      }
   }

   /*
    * The sentinel's parent may still name z (x was the sentinel): a later fix-up sets it again
    * before reading it, so it is only cleared here for tidiness.
    */
   if (At(tree, sentinel)->parent == zOff) {
      At(tree, sentinel)->parent = sentinel;
   }
   if (z->allocatedByTree) {
      tree->free(tree, z);
   }
   header->count--;
}

void RbTreeDelete(RbTree *tree, RbTreeNode *node) {
   RbTreeRemove(tree, node);
}

} // extern "C"
