/*
 * The block records of the legacy checker: every grain table and every grain a legacy extent
 * references, with where it was found, kept in a growable list that sorts by file offset.
 */
#pragma once

#include <cstdint>

#define BLOCKREF_GT_ENTRY 0xFFFFu /* the entry index of a record that stands for a table */
#define BLOCKREFLIST_GROWTH 32768u

struct BlockRef {
   uint32_t offset;      /* sector */
   uint16_t gt;          /* GD index */
   uint16_t entry;       /* index in that GT, or BLOCKREF_GT_ENTRY */
   uint8_t overlapping;
   uint8_t cleared;
   uint8_t invalid;
};

struct BlockRefList {
   BlockRef *records;
   uint32_t capacity;
   uint32_t count;
};

extern "C" {
void BlockRefList_Init(BlockRefList *list);
/* Grows by BLOCKREFLIST_GROWTH records whenever the list is full. */
void BlockRefList_Append(BlockRefList *list, const BlockRef *ref);
/* NULL when index >= count. */
BlockRef *BlockRefList_Get(BlockRefList *list, uint32_t index);
uint32_t BlockRefList_Count(const BlockRefList *list);
/* Ascending by offset; records of one offset keep their order. */
void BlockRefList_Sort(BlockRefList *list);
void BlockRefList_Free(BlockRefList *list);
}
