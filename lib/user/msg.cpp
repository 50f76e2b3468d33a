/*
 * The message state: created on first use and kept until the process ends.
 *
 * "msgLock" (recursive) guards the creation of the state and every localisation lookup, so a
 * looked-up text is copied before another thread could replace the dictionary under it. The
 * per-thread lists live in an atomic hash table keyed by thread id: each thread adds and
 * touches only its own record, so reporting a message takes no lock.
 */
#include "user/msgInt.h"

#include "base/utilMem.h"
#include "file/fileHooks.h"
#include "misc/container/hashTable.h"
#include "misc/text/msgfmtId.h"
#include "misc/text/parseUtil.h"
#include "pendrix/mxuser.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

/* Lines the stops of this module name. */
enum {
   kStopSwapRecord = 372,
   kStopAddRecord = 378,
   kStopIdTooLong = 2661,
   kStopThreadTable = 3012,
};

constexpr MX_Rank kMsgLockRank = 0xfeffffff;

std::atomic<MXUserRecLock *> gMsgLock{nullptr};
std::atomic<MsgState *> gState{nullptr};
std::atomic<HashTable *> gThreadTable{nullptr};

constexpr MsgCallbacks kDefaultCallbacks = {
   .post = MsgDefaultPost,
   .question = MsgDefaultQuestion,
   .progress = MsgDefaultProgress,
   .hint = MsgDefaultHint,
};

// Creates the lock on first use and returns that same lock from then on, so no separate set-up
// step has to run before MsgLock.
MXUserRecLock *TheLock() {
   return MXUser_CreateSingletonRecLockInt(&gMsgLock, "msgLock", kMsgLockRank);
}

// Double-checked creation: once the state exists, the acquire load is the whole cost. Racing first
// callers queue on the lock and all but one find the state already there. The inner load can be
// relaxed because the lock orders it.
void MsgInitState() {
   if (gState.load(std::memory_order_acquire) != nullptr) {
      return;
   }
   MXUserRecLock *lock = TheLock();
   MXUser_AcquireRecLock(lock);
   if (gState.load(std::memory_order_relaxed) == nullptr) {
      MsgState *state = static_cast<MsgState *>(Mem_CallocOrPanic(1, sizeof *state));
      state->callbacks = kDefaultCallbacks;
      // The table has to exist before the state is published: MsgGetThreadList takes a non-NULL
      // state as proof that the table pointer is set and does not test it.
      HashTable *table = HashTable_AllocIfUnset(&gThreadTable, 128, HASH_INT_KEY | HASH_FLAG_ATOMIC,
                                                MsgFreeThreadList);
      if (table == nullptr) {
         Util_VerifyFailed(__FILE__, kStopThreadTable);
      }
      gState.store(state, std::memory_order_release);
   }
   MXUser_ReleaseRecLock(lock);
}

// The id itself is the key, widened to pointer size; it is never dereferenced.
const void *ThreadKey() {
   return reinterpret_cast<const void *>(static_cast<uintptr_t>(Util_GetCurrentThreadId()));
}

} // namespace

extern "C" {

MsgState *MsgGetState(void) {
   MsgInitState();
   return gState.load(std::memory_order_acquire);
}

// The state is created before the lock is taken for the caller. The lock is recursive, so the
// holder may call functions that take it again, but each call needs its own MsgUnlock.
void MsgLock(void) {
   MsgInitState();
   MXUser_AcquireRecLock(TheLock());
}

void MsgUnlock(void) {
   MXUser_ReleaseRecLock(TheLock());
}

// Frees the record together with any messages still on it. The record is made empty before its
// list is freed. NULL is accepted because a key can be present with no record.
void MsgFreeThreadList(void *value) {
   MsgThreadList *record = static_cast<MsgThreadList *>(value);
   if (record == nullptr) {
      return;
   }
   MsgList list = record->head;
   record->head = nullptr;
   record->tail = &record->head;
   MsgList_Free(list);
   Mem_Free(record);
}

MsgThreadList *MsgGetThreadList(bool create) {
   MsgInitState();
   HashTable *table = gThreadTable.load(std::memory_order_acquire);
   const void *key = ThreadKey();
   void *found = nullptr;
   bool present = HashTable_Lookup(table, key, &found);
   // A key may be absent or present with a NULL value; both mean that the thread has no record,
   // and without create the answer is NULL.
   if (found != nullptr || !create) {
      return static_cast<MsgThreadList *>(found);
   }

   MsgThreadList *record = static_cast<MsgThreadList *>(Mem_CallocOrPanic(1, sizeof *record));
   // An empty list has tail pointing at the record's own head, so the first append needs no
   // special case. The record must therefore not be moved or copied.
   record->tail = &record->head;
   // A present key gets its NULL swapped for the record; an absent one is added. Only the owning
   // thread writes under its id, so losing either operation means that rule is broken and the
   // process stops.
   if (present) {
      if (!HashTable_SwapIfEqual(table, key, nullptr, record)) {
         Util_VerifyFailed(__FILE__, kStopSwapRecord);
      }
   } else if (HashTable_LookupOrAdd(table, key, record) != record) {
      Util_VerifyFailed(__FILE__, kStopAddRecord);
   }
   return record;
}

// The result is not a copy: it points into idString or at the dictionary's text, so the caller
// must hold the lock while using it, as Msg_LocalizeCopy does.
const char *MsgLookupLocalized(const char *idString, Dictionary *dictionary, char *idBuffer) {
   const char *defaultText = MsgId_DefaultText(idString);
   if (!MsgId_IsIdString(idString) || (dictionary == nullptr && idBuffer == nullptr)) {
      return defaultText;
   }
   char localBuffer[MSG_MAX_ID];
   char *id = idBuffer != nullptr ? idBuffer : localBuffer;
   size_t idLength = MsgId_IdLength(idString);
   // The limit leaves room for the NUL: 127 characters fit, 128 stop the process before anything
   // is copied.
   if (idLength >= MSG_MAX_ID) {
      Util_VerifyFailed(__FILE__, kStopIdTooLong);
   }
   memcpy(id, idString + MSG_MAGIC_LEN, idLength);
   id[idLength] = '\0';

   if (dictionary != nullptr) {
      const char *noDefault = nullptr;
      const char *localized =
         *static_cast<const char *const *>(Dictionary_Get(dictionary, &noDefault, DICT_STRING, id));
      if (localized != nullptr) {
         return localized;
      }
   }
   return defaultText;
}

/* Appends to the calling thread's message list; the file library's messages come here too. */
static void MsgAppendV(const char *idFmt, va_list va) {
   MsgInitState();
   MsgList message = MsgList_VCreate(idFmt, va);

   MsgThreadList *record = MsgGetThreadList(true);
   *record->tail = message;
   // The new entry's next field becomes the place for the following message, so appending takes
   // constant time and keeps arrival order.
   record->tail = &message->next;
}

// Registers the hook during static initialisation. The comma expression only supplies a value for
// the variable, which nothing reads.
[[maybe_unused]] static const bool gFileMessagesHere = (File_SetMessageHook(MsgAppendV), true);

void Msg_AppendMessage(const char *idFmt, ...) {
   va_list va;
   va_start(va, idFmt);
   MsgAppendV(idFmt, va);
   va_end(va);
}

char *Msg_LocalizeCopy(const char *idString) {
   MsgInitState();
   if (idString == nullptr) {
      return nullptr;
   }
   if (!MsgId_IsIdString(idString)) {
      return Mem_StrdupOrPanic(idString);
   }
   // Copying inside the lock keeps the dictionary's text valid until it is duplicated. Plain text
   // and NULL were handled above without the lock.
   MsgLock();
   char *copy = Mem_StrdupOrPanic(MsgLookupLocalized(idString, MsgGetState()->dictionary, nullptr));
   MsgUnlock();
   return copy;
}

}
