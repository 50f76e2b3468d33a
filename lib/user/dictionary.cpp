/*
 * The dictionary as the message layer sees it: nothing in the process installs a localisation
 * dictionary yet, so every read answers with the caller's default.
 */
#include "user/dictionary.h"

extern "C" {

const void *Dictionary_Get(Dictionary *, const void *defaultValue, DictionaryValueType,
                           const char *) {
   return defaultValue;
}

}
