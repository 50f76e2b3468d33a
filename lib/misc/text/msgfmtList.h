/*
 * MsgList: localisable messages collected with their captured arguments, so that a lower layer
 * can report several problems and a higher layer decides whether to log, show or drop them.
 *
 * A list is a pointer to its first entry (NULL when empty). Appending puts the new message at
 * the front, so a list holds its newest message first. Texts that are not message id strings
 * (misc/msgfmtId.h) are carried under the id "msg.literal" with the format "%s". A list belongs
 * to one caller and has no lock.
 */
#pragma once

#include <cstdarg>

#include "misc/text/msgfmt.h"

struct MsgListEntry {
   MsgListEntry *next;
   char *id;        /* owned: the id without the marker and parentheses */
   char *format;    /* owned: the default text after ")" */
   MsgFmtArg *args; /* owned captured arguments, may be NULL */
   int numArgs;
};

typedef MsgListEntry *MsgList;

extern "C" {
/*
 * Puts the message in front of the list at *list; a NULL list address does nothing. A format
 * whose arguments cannot be captured stops the process: it is a fault of the message's author.
 */
void MsgList_Append(MsgList *list, const char *idFmt, ...);
void MsgList_VAppend(MsgList *list, const char *idFmt, va_list args);
/* A new one-entry list. */
MsgList MsgList_VCreate(const char *idFmt, va_list args);
/* Puts the whole of other in front of *list; with a NULL list address other is freed. */
void MsgList_AppendList(MsgList *list, MsgList other);
/* Frees every entry; NULL does nothing. */
void MsgList_Free(MsgList list);
/* Logs each entry, newest first, as "[id] text" with a line break added when missing. */
void MsgList_Log(MsgList list);
}
