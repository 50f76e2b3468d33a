/*
 * Dictionary: the typed key/value store of configuration values.
 *
 * Values read from a file stay untyped text until a caller first asks for them with a type;
 * from then on the entry holds a typed value. Reads with a default never fail: a missing or
 * malformed value yields the default, and a malformed one also a warning on the caller's
 * MsgList. Names are case-insensitive ASCII. Every string the dictionary releases (names,
 * values, cached texts, kept lines) is overwritten with zeros first: configuration values may
 * be secrets.
 *
 * A dictionary has no lock; callers serialise access to one dictionary.
 */
#pragma once

#include "misc/text/msgfmtList.h"

struct Dictionary;

/* The type of a dictionary value. */
enum DictionaryValueType {
   DICT_UNTYPED = 0, /* text as read from a file, not yet given a type */
   DICT_STRING = 1,  /* char *, may be NULL */
   DICT_BOOL = 2,    /* bool */
   DICT_INT32 = 3,   /* int32_t */
   DICT_DOUBLE = 4,  /* double */
   DICT_TRISTATE = 5, /* int32_t: 1 TRUE, 0 FALSE, -1 DEFAULT */
   DICT_INT64 = 6,   /* int64_t */
};

/* Called with the dictionary at the end of Dictionary_Clear. */
typedef void (*DictionaryClearFn)(Dictionary *dict);

extern "C" {
/* A new empty dictionary; exhaustion stops the process. */
Dictionary *Dictionary_Create(void);
/* Clears and releases the dictionary; NULL does nothing; errno survives. */
void Dictionary_Free(Dictionary *dict);
/* Removes every entry and every kept line and forgets the encoding. */
void Dictionary_Clear(Dictionary *dict);

/*
 * A pointer to the value of name read as type, or to the caller's default (a value of that
 * type) when the dictionary holds none. Never NULL; the caller does not write through it.
 * An untyped entry is converted to the type on this first typed read. A default that is not
 * zero-like (nor a bool TRUE, nor a -1 integer or tristate) is entered as a default entry.
 */
const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, DictionaryValueType type,
                           const char *name);
/* The same, with the warnings of a malformed value appended to *msgs (msgs may be NULL). */
const void *Dictionary_GetEx(Dictionary *dict, const void *defaultValue,
                             DictionaryValueType type, const char *name, MsgList *msgs);

/*
 * The value of name as text, owned by the dictionary (valid until the next call for that entry
 * or until the entry goes); NULL when there is no such entry or its string is NULL.
 */
const char *Dictionary_GetAsString(Dictionary *dict, const char *name);

/* True when an entry of that name exists, also one that holds only a default. */
bool Dictionary_IsDefined(Dictionary *dict, const char *name);
/* True when no entry of that name exists or it holds only a default. */
bool Dictionary_IsDefaultOrUnset(Dictionary *dict, const char *name);
/* Entries that do not hold only a default. */
int Dictionary_CountNonDefault(Dictionary *dict);

/* Sets a string entry; the name is formatted and cut to 1023 bytes on a UTF-8 boundary. */
void Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *nameFmt, ...)
   __attribute__((format(printf, 3, 4)));

/*
 * Clears the dictionary and loads the file ("-" standard input) in the current encoding unless
 * the file declares another. True on success; the reasons of a failure are on *msgs.
 */
bool Dictionary_LoadFile(Dictionary *dict, const char *pathName, MsgList *msgs);

/*
 * Test hook: fn sees every string the dictionary releases through its wiping release, just
 * before it is wiped and freed. NULL removes it.
 */
typedef void (*DictionaryWipeObserver)(const char *text);
void Dictionary_SetWipeObserverForTest(DictionaryWipeObserver fn);
}
