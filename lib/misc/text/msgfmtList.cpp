/*
 * Builds and frees linked lists of messages, each entry owning its id, format and captured
 * arguments. Both the append and the create calls go through MsgListMake, which captures the
 * arguments at once, so the caller's va_list is not needed later. Formatting waits until
 * MsgList_Log, which leaves the entries unchanged.
 */
#include "misc/text/msgfmtList.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/text/msgfmtId.h"

#include <cstring>

namespace {

// This is itself an id string, so the second pass through MsgListMake takes the normal path and
// the recursion ends there.
constexpr const char kLiteralId[] = MSG_MAGIC "msg.literal)%s";

/* A new entry with copies of the id and the format of an id string; no arguments yet. */
MsgListEntry *MsgListNewEntry(const char *idString) {
   MsgListEntry *entry = static_cast<MsgListEntry *>(Mem_CallocOrPanic(1, sizeof *entry));
   entry->id = Mem_StrndupOrPanic(idString + MSG_MAGIC_LEN, MsgId_IdLength(idString));
   entry->format = Mem_StrdupOrPanic(MsgId_DefaultText(idString));
   return entry;
}

MsgListEntry *MsgListMake(const char *idFmt, va_list args);

// Turns its variadic arguments into the va_list that MsgListMake expects.
MsgListEntry *MsgListMakeLiteral(const char *idFmt, ...) {
   va_list va;
   va_start(va, idFmt);
   MsgListEntry *entry = MsgListMake(idFmt, va);
   va_end(va);
   return entry;
}

/* An entry for the message with its arguments captured. */
MsgListEntry *MsgListMake(const char *idFmt, va_list args) {
   // Plain text becomes the argument of "%s" and is never used as a format, so percent signs in it
   // print as they are. The caller's args are not read in this case.
   if (!MsgId_IsIdString(idFmt)) {
      return MsgListMakeLiteral(kLiteralId, idFmt);
   }
   // Arguments are captured against the entry's own format copy, which lacks the marker and the
   // id.
   MsgListEntry *entry = MsgListNewEntry(idFmt);
   char *error = nullptr;
   if (!MsgFmt_GetArgs(entry->format, args, &entry->args, &entry->numArgs, &error)) {
      Panic("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, entry->format);
   }
   return entry;
}

} // namespace

extern "C" {

void MsgList_Append(MsgList *list, const char *idFmt, ...) {
   va_list va;
   va_start(va, idFmt);
   MsgList_VAppend(list, idFmt, va);
   va_end(va);
}

void MsgList_VAppend(MsgList *list, const char *idFmt, va_list args) {
   if (list == nullptr) {
      return;
   }
   MsgListEntry *entry = MsgListMake(idFmt, args);
   entry->next = *list;
   *list = entry;
}

MsgList MsgList_VCreate(const char *idFmt, va_list args) {
   return MsgListMake(idFmt, args);
}

void MsgList_AppendList(MsgList *list, MsgList other) {
   if (list == nullptr) {
      MsgList_Free(other);
      return;
   }
   if (other == nullptr) {
      return;
   }
   // Finds the end of other so the old list can hang behind it: other A, B and list C, D give A,
   // B, C, D. The entries now belong to *list, and the two lists must not share any, or the link
   // would close a cycle.
   MsgListEntry *last = other;
   while (last->next != nullptr) {
      last = last->next;
   }
   last->next = *list;
   *list = other;
}

void MsgList_Free(MsgList list) {
   while (list != nullptr) {
      // The link is read before its entry is freed.
      MsgListEntry *next = list->next;
      Mem_Free(list->id);
      Mem_Free(list->format);
      MsgFmt_FreeArgs(list->args, list->numArgs);
      Mem_Free(list);
      list = next;
   }
}

void MsgList_Log(MsgList list) {
   for (MsgListEntry *entry = list; entry != nullptr; entry = entry->next) {
      size_t length = 0;
      char *text = MsgFmt_Asprintf(&length, entry->format, entry->args, entry->numArgs);
      /* Only an exhausted heap or the engine's own limits fail here; show the raw format then. */
      const char *shown = text != nullptr ? text : entry->format;
      if (text == nullptr) {
         length = strlen(shown);
      }
      // Avoids a blank line in the log when the message already ends with a line break.
      bool hasNewline = length > 0 && shown[length - 1] == '\n';
      Log("[%s] %s%s", entry->id, shown, hasNewline ? "" : "\n");
      Mem_Free(text);
   }
}

}
