/*
 * The message state of the libraries: the table of user-interaction callbacks, the messages
 * each thread has reported, and the localised text of a message id string.
 *
 * No localisation dictionary is installed by the libraries, so every lookup yields the default
 * English text of the id string.
 */
#pragma once

#include "misc/text/msgfmtList.h"

/* Severity of a posted message: the index of its caption. */
enum MsgSeverity {
   MSG_INFO = 0,
   MSG_INFO_ALT = 1, /* shown like MSG_INFO */
   MSG_WARNING = 2,
   MSG_ERROR = 3,
   MSG_CONFIG_EDITOR = 4,
   MSG_HOME_PAGE_INFO = 8,
};

/* Kinds of a hint. */
enum MsgHintKind {
   MSG_HINT_OK = 0,        /* offers OK */
   MSG_HINT_OK_CANCEL = 1, /* offers OK and Cancel */
};

/* Answers of a hint. */
enum { MSG_HINT_ANSWER_OK = 0, MSG_HINT_ANSWER_CANCEL = 1 };

/* The user-interaction callbacks; the reserved arguments are not used by the defaults. */
typedef void (*MsgPostFn)(MsgSeverity severity, void *reserved, const char *text);
/* choices: NULL-terminated; result: the index chosen. */
typedef int (*MsgQuestionFn)(const char *const *choices, void *reserved1, void *reserved2,
                             const char *text);
typedef int (*MsgProgressFn)(void *reserved, const char *text, int percent);
typedef int (*MsgHintFn)(int kind, void *reserved, const char *text);

struct MsgCallbacks {
   MsgPostFn post;
   MsgQuestionFn question;
   MsgProgressFn progress;
   MsgHintFn hint;
};

extern "C" {
/* Appends the message at the end of the calling thread's message list, in arrival order. */
void Msg_AppendMessage(const char *idFmt, ...);

/*
 * A new copy (release with Mem_Free) of the localised text of an id string; any other text is
 * copied unchanged; NULL gives NULL.
 */
char *Msg_LocalizeCopy(const char *idString);
}
