/*
 * Dictionary: the typed key/value store of configuration values.
 */
#pragma once

struct Dictionary;

/* The type of a dictionary value. */
enum DictionaryValueType {
   DICT_UNTYPED = 0, /* text as read from a file, not yet given a type */
   DICT_STRING = 1,
   DICT_BOOL = 2,
   DICT_INT32 = 3,
   DICT_DOUBLE = 4,
   DICT_TRISTATE = 5,
   DICT_INT64 = 6,
};

extern "C" {
/*
 * A pointer to the value of name read as type, or to the caller's default (a value of that
 * type) when the dictionary holds none. Never NULL; the caller does not write through it.
 */
const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, DictionaryValueType type,
                           const char *name);
}
