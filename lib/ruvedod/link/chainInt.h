/*
 * Inside the chain layer: walking the links and forwarding an operation to one link, to each
 * link or to the links of a range. A link operation this system does not fill (an empty slot
 * of the link's table) answers NOTSUPPORTED.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link/chain.h"
#include "ruvedod/link/link.h"

namespace ChainInt {

inline DiskLink *Top(const DiskChain *chain)
{
   return chain->links->link;
}

inline DiskLinkNode *Bottom(const DiskChain *chain)
{
   DiskLinkNode *node = chain->links;
   while (node->next != nullptr) {
      node = node->next;
   }
   return node;
}

inline uint32_t CountLinks(const DiskChain *chain)
{
   uint32_t count = 0;
   for (const DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      count++;
   }
   return count;
}

/* The link slot on the top link with the rest of the arguments. */
template <auto Slot, typename... Args>
RuveDodError OnTop(DiskChain *chain, Args... args)
{
   DiskLink *top = Top(chain);
   const auto fn = top->ops->*Slot;
   return fn != nullptr ? fn(top, args...) : RUVEDOD_NOTSUPPORTED;
}

/* The same with the other chain's top link (NULL without another chain) as second argument. */
template <auto Slot, typename... Args>
RuveDodError OnTopWithOther(DiskChain *chain, DiskChain *other, Args... args)
{
   return OnTop<Slot>(chain, other != nullptr ? Top(other) : nullptr, args...);
}

/* The link slot on a chain of exactly one link; INVAL for a longer chain. */
template <auto Slot, typename... Args>
RuveDodError OnOnlyLink(DiskChain *chain, Args... args)
{
   if (chain->links->next != nullptr) {
      return RUVEDOD_INVAL;
   }
   return OnTop<Slot>(chain, args...);
}

template <auto Slot, typename... Args>
RuveDodError OnOnlyLinkWithOther(DiskChain *chain, DiskChain *other, Args... args)
{
   return OnOnlyLink<Slot>(chain, other != nullptr ? Top(other) : nullptr, args...);
}

/* The link slot on each link, top down, stopping at the first failure. */
template <auto Slot, typename... Args>
RuveDodError OnEach(DiskChain *chain, Args... args)
{
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      const auto fn = link->ops->*Slot;
      const RuveDodError err = fn != nullptr ? fn(link, args...) : RUVEDOD_NOTSUPPORTED;
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

/* The link at index (0 the top), or NULL past the bottom. */
inline DiskLinkNode *NodeAt(const DiskChain *chain, uint32_t index)
{
   DiskLinkNode *node = chain->links;
   for (uint32_t i = 0; node != nullptr && i < index; i++) {
      node = node->next;
   }
   return node;
}

} // namespace ChainInt

extern "C" {
/* Closes every link of the list from node down; the last failure, else SUCCESS. */
RuveDodError DiskChainCloseLinks(DiskLinkNode *node);
/* A progress record of `work` sectors, heard at most about a thousand times; NULL without fn. */
RuveDodProgressRecord *DiskChainNewProgress(uint64_t work, RuveDodChainProgressFn fn, void *data);
/* Logs the chain as a tree, base first, when channel 18 is on. */
void DiskChainLogTree(const DiskChain *chain);
}
