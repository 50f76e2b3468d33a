/*
 * Offset red-black tree: 32-bit keys to value pointers.
 *
 * Nodes, the sentinel and the root refer to each other by u64 byte offsets from the tree's base
 * address, never by pointers, so a tree can live in any memory region: a copy of its memory at
 * another address is the same tree once `base` (and `header`) are moved to the copy. A tree on
 * the process heap has base 0, and its offsets are plain addresses. Offset 0 is no node.
 *
 * Every leaf link and the root's parent refer to the sentinel, one real black node; an empty
 * tree's root is the sentinel.
 *
 * Keys order by their wrapped signed 32-bit difference: k goes left of n when (int32)(k - n) is
 * negative, so 0xFFFFFFFF sorts below 5. The keys held at one time must lie within 2^31 - 1 of
 * each other for that order to be consistent. Equal keys are accepted and go right.
 *
 * Removal relinks the nodes themselves (keys and values never move between nodes), so a node
 * pointer held by a caller stays valid for its own entry until that entry is removed. No
 * operation recurses; each allocates at most one node. The tree takes no lock.
 */
#pragma once

#include <cstdint>

#define RBTREE_BLACK 0
#define RBTREE_RED 1

struct RbTree;

struct RbTreeNode {
   uint64_t parent;
   uint64_t left;
   uint64_t right;
   int32_t key;
   uint8_t colour;          /* RBTREE_RED or RBTREE_BLACK */
   uint8_t allocatedByTree; /* made by RbTreeInsert, freed by RbTreeRemove */
   void *value;
};

struct RbTreeHeader {
   uint64_t root;
   uint64_t sentinel;
   uint32_t count;
};

struct RbTree {
   /* Zero-filled memory for `count` items of `size` bytes, or NULL. */
   void *(*alloc)(RbTree *tree, uint64_t count, uint64_t size);
   void (*free)(RbTree *tree, void *mem);
   uint64_t base;
   /* Called on a value as its node is removed; the one-argument form wins when both are set. */
   void (*destroyValue)(void *value);
   void (*destroyValueInTree)(RbTree *tree, void *value);
   RbTreeHeader *header;
};

extern "C" {
/*
 * Makes an empty tree of `header` and the node `sentinel`, both in the tree's memory (at
 * addresses above `tree->base`; the sentinel's offset must not be 0).
 */
void RbTreeInitHeader(RbTree *tree, RbTreeHeader *header, RbTreeNode *sentinel);

/*
 * A tree on the process heap (base 0, calloc and free, no value destructor) or NULL when
 * memory is short. RbTreeHeapDestroy removes every entry and frees the tree; NULL does nothing.
 */
RbTree *RbTreeHeapCreate(void);
void RbTreeHeapDestroy(RbTree *tree);

/*
 * Inserts `key` with `value` in `node`, or in a node the tree allocates when `node` is NULL.
 * Returns the node, or NULL (tree unchanged) when the allocation fails.
 */
RbTreeNode *RbTreeInsert(RbTree *tree, RbTreeNode *node, int32_t key, void *value);
RbTreeNode *RbTreeInsertNew(RbTree *tree, int32_t key, void *value);

/* The first node on the path from the root whose key equals `key`, or NULL. */
RbTreeNode *RbTreeFind(const RbTree *tree, int32_t key);

/*
 * Removes `node`: runs the value destructor, unlinks the node and frees it when the tree made
 * it. RbTreeDelete is the same call.
 */
void RbTreeRemove(RbTree *tree, RbTreeNode *node);
void RbTreeDelete(RbTree *tree, RbTreeNode *node);

/* The node at an offset (NULL for 0) and a node's offset. */
RbTreeNode *RbTreeNodeAt(const RbTree *tree, uint64_t offset);
uint64_t RbTreeOffsetOf(const RbTree *tree, const RbTreeNode *node);

/* The sentinel and the root (the sentinel when the tree is empty). */
RbTreeNode *RbTreeSentinel(const RbTree *tree);
RbTreeNode *RbTreeRoot(const RbTree *tree);

/* The lowest node in the tree's order, or NULL when it is empty. */
RbTreeNode *RbTreeFirst(const RbTree *tree);

/* Internal steps, exposed for the tree's tests. */
void RbTreeRotateLeft(RbTree *tree, RbTreeHeader *header, RbTreeNode *node);
void RbTreeRotateRight(RbTree *tree, RbTreeHeader *header, RbTreeNode *node);
/* The next node in order, or the sentinel after the last one. */
RbTreeNode *RbTreeSuccessor(const RbTree *tree, const RbTreeHeader *header,
                            const RbTreeNode *node);
void RbTreeRemoveFixup(RbTree *tree, RbTreeHeader *header, RbTreeNode *node);
}
