/*
 * Inside the message layer: the process-wide state, the per-thread lists, the localisation
 * lookup and the console defaults of the callback table.
 */
#pragma once

#include "user/dictionary.h"
#include "user/msg.h"

/* Longest message id the localisation lookup takes, with its NUL. */
#define MSG_MAX_ID 128

struct MsgState {
   MsgCallbacks callbacks;
   Dictionary *dictionary; /* localisation; none is installed */
};

/* The messages one thread has reported, oldest first. */
struct MsgThreadList {
   MsgList head;
   MsgList *tail; /* the next field of the last entry, or &head */
};

extern "C" {
/* The state, created on first use. */
MsgState *MsgGetState(void);

/* The calling thread's record; NULL when it has none and create is false. */
MsgThreadList *MsgGetThreadList(bool create);
/* Value-free function of the per-thread table. */
void MsgFreeThreadList(void *record);

/*
 * The localised text of an id string. With neither a dictionary nor a buffer: its default text.
 * Otherwise the id is copied into idBuffer (MSG_MAX_ID bytes; a local one when NULL), an id of
 * MSG_MAX_ID characters or more stops the process, and the dictionary's string for the id is
 * returned when it has one, else the default text.
 */
const char *MsgLookupLocalized(const char *idString, Dictionary *dictionary, char *idBuffer);

/* The console defaults of the callback table. */
void MsgDefaultPost(MsgSeverity severity, void *reserved, const char *text);
int MsgDefaultQuestion(const char *const *choices, void *reserved1, void *reserved2,
                       const char *text);
int MsgDefaultProgress(void *reserved, const char *text, int percent);
int MsgDefaultHint(int kind, void *reserved, const char *text);

/* The lock "msgLock": creation of the state and every localisation lookup. */
void MsgLock(void);
void MsgUnlock(void);
}
