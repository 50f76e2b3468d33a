/*
 * The writeback hint of buffered writes (see fileIOWriteback.h).
 *
 * Each descriptor number has a slot: the bytes written since the last hint, the lowest and the
 * highest offset they touched, and whether the file refused the hint. Slots come in blocks that
 * are made on the first write to a number in the block and never freed, so a writer on one
 * thread never finds its slot gone under it; a process that writes no buffered file makes none.
 * A slot's fields are guarded by its own lock, held only to add and to take the range: the
 * system call is made outside it, so writers of one file do not queue behind the hint.
 */
#include "file/fileIOWriteback.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

struct WritebackSlot {
   std::mutex lock;
   uint64_t pending = 0;             // bytes written since the last hint
   uint64_t low = UINT64_MAX;        // lowest offset written since then
   uint64_t high = 0;                // end of the highest range written since then
   bool refused = false;             // the file has no writeback hint: never ask again
   uint64_t generation = 0;          // counts the closes, so a late refusal keeps to its file
};

constexpr int kSlotsPerBlock = 1024;
/* Descriptor numbers up to a million have slots; writes to higher ones go without the hint. */
constexpr int kBlocks = 1024;

std::atomic<WritebackSlot *> gBlocks[kBlocks];

/* The slot of a descriptor number; made when asked to, else NULL when there is none yet. */
WritebackSlot *SlotOf(int64_t handle, bool make) {
   if (handle < 0 || handle >= static_cast<int64_t>(kSlotsPerBlock) * kBlocks) {
      return nullptr;
   }
   std::atomic<WritebackSlot *> &block = gBlocks[handle / kSlotsPerBlock];
   WritebackSlot *slots = block.load(std::memory_order_acquire);
   if (slots == nullptr) {
      if (!make) {
         return nullptr;
      }
      auto fresh = std::make_unique<WritebackSlot[]>(kSlotsPerBlock);
      if (block.compare_exchange_strong(slots, fresh.get(), std::memory_order_acq_rel)) {
         slots = fresh.release();  // lives as long as the process
      }
   }
   return &slots[handle % kSlotsPerBlock];
}

/* Empties what was noted since the last hint. */
void StartAfresh(WritebackSlot *slot) {
   slot->pending = 0;
   slot->low = UINT64_MAX;
   slot->high = 0;
}

/* Whether writes to the descriptor go through the page cache and stay there until a sync. */
bool WritesLinger(uint32_t flags) {
   return (flags & FILEIO_OPEN_ACCESS_WRITE) != 0 &&
          (flags & (FILEIO_OPEN_UNBUFFERED | FILEIO_OPEN_SYNC)) == 0;
}

/* The errors of a file or a system that cannot start writeback at all. */
bool HintUnsupported(int error) {
   return error == EINVAL || error == ENOSYS || error == ESPIPE;
}

} // namespace

void FileIOWritebackNote(const FileIODescriptor *fd, uint64_t offset, uint64_t bytes) {
   if (bytes == 0 || !WritesLinger(fd->flags)) {
      return;
   }
   WritebackSlot *slot = SlotOf(fd->handle, true);
   if (slot == nullptr) {
      return;
   }
   uint64_t from;
   uint64_t to;
   uint64_t generation;
   {
      std::lock_guard<std::mutex> guard(slot->lock);
      if (slot->refused) {
         return;
      }
      slot->pending += bytes;
      slot->low = std::min(slot->low, offset);
      slot->high = std::max(slot->high, offset + bytes);
      if (slot->pending < FILEIO_WRITEBACK_KICK_BYTES) {
         return;
      }
      from = slot->low;
      to = slot->high;
      generation = slot->generation;
      StartAfresh(slot);
   }

   /* Only a hint: the writer sees neither its error nor a changed errno. */
   PlatformErrorStateSaver keep;
   int handle = static_cast<int>(fd->handle);
   if (Platform_SyncFileRange(handle, static_cast<off_t>(from), static_cast<off_t>(to - from),
                              SYNC_FILE_RANGE_WRITE) != 0 &&
       HintUnsupported(errno)) {
      std::lock_guard<std::mutex> guard(slot->lock);
      if (slot->generation == generation) {
         slot->refused = true;
      }
   }
}

void FileIOWritebackForget(const FileIODescriptor *fd) {
   WritebackSlot *slot = SlotOf(fd->handle, false);
   if (slot == nullptr) {
      return;
   }
   std::lock_guard<std::mutex> guard(slot->lock);
   StartAfresh(slot);
   slot->refused = false;
   slot->generation++;
}
