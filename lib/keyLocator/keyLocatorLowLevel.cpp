/*
 * Key locator objects: types and roles, construction, copies, lists, release, result texts and
 * the raw-key pass phrase.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keyLocatorInt.h"
#include "unicode/unicodeBase.h"

namespace {

// Builds, copies, links and frees key locators, and translates their types, roles and error codes
// to words. The class found in typeRows decides which sub-object KeyLocator_Alloc gives a locator,
// and CloneInto follows the same class when it fills a copy. A list owns its elements through a
// ring of prev and next links entered at first, and a pair owns one inner locator, so copying and
// destroying recurse through both. Constructors that fail halfway hand the partial object to
// KeyLocator_Destroy. The raw-key pass phrase is state shared by the whole program.
struct TypeRow {
   KeyLocatorType type;
   const char *word;
   int klass;
};

// Rows are found by comparing type or word, so their order is free. A type without a row gets
// class 0, which KeyLocator_Alloc takes as illegal; a class constant used here must therefore not
// be 0.
const TypeRow typeRows[] = {
   {KEYLOCATOR_TYPE_NULL, "null", KEYLOCATOR_CLASS_DIRECT},
   {KEYLOCATOR_TYPE_RAWKEY, "rawkey", KEYLOCATOR_CLASS_DIRECT},
   {KEYLOCATOR_TYPE_PHRASE, "phrase", KEYLOCATOR_CLASS_INDIRECT},
   {KEYLOCATOR_TYPE_LDAP, "ldap", KEYLOCATOR_CLASS_INDIRECT},
   {KEYLOCATOR_TYPE_SCRIPT, "script", KEYLOCATOR_CLASS_INDIRECT},
   {KEYLOCATOR_TYPE_ROLE, "role", KEYLOCATOR_CLASS_INDIRECT},
   {KEYLOCATOR_TYPE_FQID, "fqid", KEYLOCATOR_CLASS_INDIRECT},
   {KEYLOCATOR_TYPE_LIST, "list", KEYLOCATOR_CLASS_COMPOUND},
   {KEYLOCATOR_TYPE_PAIR, "pair", KEYLOCATOR_CLASS_COMPOUND},
};

// Indexed directly by role value, and KeyLocatorRoleFromWord turns the position back into the
// role: "server" at index 3 is role 3. Reordering the words would change the meaning of texts
// already exported.
const char *const roleWords[] = {"obfuscation", "adminIdent", "adminRecovery", "server"};

// Indexed by error code: the 15 texts cover codes 0 to 14, and code 15 falls through to the
// fallback in KeyLocator_ErrorMessage. A new code needs its text at the matching position.
const char *const errorTexts[] = {
   "The operation completed successfully.",
   "Memory exhausted.",
   "Unknown error.",
   "Key locator cache not enabled.",
   "Collision in key locator cache.",
   "Exported cache is bad.",
   "Key locator is of the wrong type.",
   "Exported key locator is invalid.",
   "Illegal locator type.",
   "Invalid element building URL.",
   "Crypto operation failed.",
   "KeyLocator module not initialized.",
   "NULL callback prevents locator follow.",
   "Bad parameter.",
   "Key was not found in the cache.",
};

const char defaultRawKeyPassPhrase[] = "{2E5D9A31-6C0B-4F72-8D1E-3A9B5C2E6D04}";
char *rawKeyPassPhrase = nullptr;  // a copy set by the program, or NULL for the default

// Closes the ring around element and leaves it as a ring of one. The list's first pointer is not
// touched, so the caller must move it beforehand if it points at element.
void
Unlink(KeyLocator *element)
{
   element->prev->next = element->next;
   element->next->prev = element->prev;
   element->prev = element;
   element->next = element;
}

/* Links element before the list's first element, at the end of the ring. */
void
LinkLast(KeyLocator *list, KeyLocator *element)
{
   // A lone element already points to itself both ways, as KeyLocator_Alloc leaves it, so it is a
   // complete ring and needs no relinking.
   if (list->first == nullptr) {
      list->first = element;
      return;
   }
   KeyLocator *first = list->first;
   // In a ring the last element is first->prev. With A, B and a new C: C gets next A and prev B,
   // then B->next and A->prev become C. A->prev must be changed last, because the two lines before
   // it still need it to find B.
   element->next = first;
   element->prev = first->prev;
   first->prev->next = element;
   first->prev = element;
}

// Frees the fields of all indirect types without looking at the type; those the type does not use
// are still NULL from calloc. Texts and byte blocks are wiped because they can hold pass phrases.
void
KeyLocatorFreeIndirect(KeyLocatorIndirect *r)
{
   if (r == nullptr) {
      return;
   }
   Crypto_ZeroFreeText(r->id);
   Crypto_ZeroFree(r->phrase.data, r->phrase.length);
   Crypto_ZeroFreeText(r->ldap.first);
   Crypto_ZeroFreeText(r->ldap.second);
   Crypto_ZeroFreeText(r->ldap.last);
   Crypto_ZeroFreeText(r->script.reference);
   Crypto_ZeroFree(r->script.content, r->script.length);
   Crypto_ZeroFreeText(r->fqid.keyServerId);
   Crypto_ZeroFreeText(r->fqid.keyId);
   free(r);
}

// Frees the inner locator with everything below it. The keyedHash pointer is left alone, since a
// pair does not own it.
void
KeyLocatorFreePair(KeyLocatorPair *pair)
{
   if (pair == nullptr) {
      return;
   }
   KeyLocator_Destroy(pair->locator);
   Crypto_ZeroFree(pair->wrapped, pair->wrappedLength);
   free(pair);
}

// Copies every field whatever the type, as unused ones are NULL or zero. A failed copy only clears
// ok and the rest still runs; the caller then destroys the partial target, so nothing is released
// here. The type itself was already set by KeyLocator_Alloc.
KeyLocatorError
CloneIndirect(const KeyLocatorIndirect *from, KeyLocatorIndirect *to)
{
   bool ok = true;
   to->id = KeyLocatorDupText(from->id, &ok);
   if (from->phrase.data != nullptr) {
      to->phrase.data = KeyLocatorDupBytes(from->phrase.data, from->phrase.length);
      to->phrase.length = from->phrase.length;
      ok &= to->phrase.data != nullptr;
   }
   to->ldap.first = KeyLocatorDupText(from->ldap.first, &ok);
   to->ldap.second = KeyLocatorDupText(from->ldap.second, &ok);
   to->ldap.number = from->ldap.number;
   to->ldap.flag = from->ldap.flag;
   to->ldap.last = KeyLocatorDupText(from->ldap.last, &ok);
   to->script.reference = KeyLocatorDupText(from->script.reference, &ok);
   if (from->script.content != nullptr) {
      to->script.content = KeyLocatorDupBytes(from->script.content, from->script.length);
      to->script.length = from->script.length;
      ok &= to->script.content != nullptr;
   }
   to->role.role = from->role.role;
   to->fqid.keyServerId = KeyLocatorDupText(from->fqid.keyServerId, &ok);
   to->fqid.keyId = KeyLocatorDupText(from->fqid.keyId, &ok);
   return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

// Expects a target fresh from KeyLocator_Alloc with the same type, so that its indirect or pair
// block exists. On failure the target stays partly filled, and KeyLocator_Clone destroys it.
KeyLocatorError
CloneInto(const KeyLocator *from, KeyLocator *to)
{
   switch (KeyLocatorClassOf(from->type)) {
   case KEYLOCATOR_CLASS_INDIRECT:
      return CloneIndirect(from->indirect, to->indirect);
   case KEYLOCATOR_CLASS_COMPOUND:
      break;
   default:
      if (from->type == KEYLOCATOR_TYPE_RAWKEY) {
         to->key = CryptoKey_Clone(from->key);
         return to->key != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
      }
      // A null locator has nothing beyond its type to copy.
      return KEYLOCATOR_SUCCESS;
   }
   if (from->type == KEYLOCATOR_TYPE_LIST) {
      for (KeyLocator *e = KeyLocator_ListFirst(from); e != nullptr;
           e = KeyLocator_ListNext(from, e)) {
         KeyLocator *copy = nullptr;
         KeyLocatorError err = KeyLocator_Clone(e, &copy);
         if (err != KEYLOCATOR_SUCCESS) {
            return err;
         }
         // Appending in source order keeps the order of elements. The copy belongs to the target
         // from here on, so a later failure frees it along with the target.
         KeyLocator_ListAppend(to, copy);
      }
      return KEYLOCATOR_SUCCESS;
   }
   // The pair's locator must be set, because KeyLocator_Clone reads its type at once.
   KeyLocatorError err = KeyLocator_Clone(from->pair->locator, &to->pair->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   // The pointer is shared between original and copy, not duplicated.
   to->pair->keyedHash = from->pair->keyedHash;
   if (from->pair->wrapped != nullptr) {
      to->pair->wrapped = KeyLocatorDupBytes(from->pair->wrapped, from->pair->wrappedLength);
      if (to->pair->wrapped == nullptr) {
         return KEYLOCATOR_ERROR_NOMEM;
      }
      to->pair->wrappedLength = from->pair->wrappedLength;
   }
   return KEYLOCATOR_SUCCESS;
}

} // namespace

int
KeyLocatorClassOf(KeyLocatorType type)
{
   for (const TypeRow &row : typeRows) {
      if (row.type == type) {
         return row.klass;
      }
   }
   return 0;
}

// An fqid locator is indirect too but is left out: KeyLocator_CreateLinkToFQID gives it no id to
// serve as a cache name.
bool
KeyLocatorIsCacheable(const KeyLocator *locator)
{
   KeyLocatorType t = locator->type;
   return t == KEYLOCATOR_TYPE_PHRASE || t == KEYLOCATOR_TYPE_LDAP ||
          t == KEYLOCATOR_TYPE_SCRIPT || t == KEYLOCATOR_TYPE_ROLE;
}

// The result is borrowed. A pointer to a set phrase is dead after the next
// KeyLocator_SetRawKeyPassPhrase, so use it at once and do not keep it.
const char *
KeyLocatorRawKeyPassPhrase(void)
{
   return rawKeyPassPhrase != nullptr ? rawKeyPassPhrase : defaultRawKeyPassPhrase;
}

const char *
KeyLocatorTypeWord(KeyLocatorType type)
{
   for (const TypeRow &row : typeRows) {
      if (row.type == type) {
         return row.word;
      }
   }
   return nullptr;
}

// *type is written only on a match, and word must not be NULL.
bool
KeyLocatorTypeFromWord(const char *word, KeyLocatorType *type)
{
   for (const TypeRow &row : typeRows) {
      if (strcasecmp(row.word, word) == 0) {
         *type = row.type;
         return true;
      }
   }
   return false;
}

const char *
KeyLocatorRoleWord(KeyLocatorRole role)
{
   return role < sizeof roleWords / sizeof roleWords[0] ? roleWords[role] : nullptr;
}

bool
KeyLocatorRoleFromWord(const char *word, KeyLocatorRole *role)
{
   for (size_t i = 0; i < sizeof roleWords / sizeof roleWords[0]; i++) {
      if (strcasecmp(roleWords[i], word) == 0) {
         *role = static_cast<KeyLocatorRole>(i);
         return true;
      }
   }
   return false;
}

// A NULL text is no failure and leaves *ok as it was. *ok is only ever cleared, so a caller sets
// it to true once, copies several texts and checks it at the end.
char *
KeyLocatorDupText(const char *text, bool *ok)
{
   if (text == nullptr) {
      return nullptr;
   }
   char *copy = strdup(text);
   *ok &= copy != nullptr;
   return copy;
}

uint8_t *
KeyLocatorDupBytes(const uint8_t *bytes, size_t length)
{
   // The extra byte also makes the allocation non-empty when length is 0, so NULL can only mean
   // that memory ran out.
   uint8_t *copy = static_cast<uint8_t *>(malloc(length + 1));
   if (copy != nullptr) {
      if (length != 0) {
         memcpy(copy, bytes, length);
      }
      copy[length] = 0;
   }
   return copy;
}

const char *
KeyLocator_ErrorMessage(KeyLocatorError code)
{
   if (code < 0 || code >= static_cast<int>(sizeof errorTexts / sizeof errorTexts[0])) {
      return "Unknown KeyLocator error.";
   }
   return errorTexts[code];
}

// NULL brings the default phrase back.
KeyLocatorError
KeyLocator_SetRawKeyPassPhrase(const char *passPhrase)
{
   char *copy = nullptr;
   if (passPhrase != nullptr) {
      copy = strdup(passPhrase);
      if (copy == nullptr) {
         return KEYLOCATOR_ERROR_NOMEM;
      }
   }
   // The old phrase goes only after the new copy exists. A failed copy thus leaves the old one in
   // force, and the current phrase itself may be passed in.
   Crypto_ZeroFreeText(rawKeyPassPhrase);
   rawKeyPassPhrase = copy;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_Alloc(KeyLocatorType type, KeyLocator **locator)
{
   *locator = nullptr;
   int klass = KeyLocatorClassOf(type);
   if (klass == 0) {
      return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
   }
   KeyLocator *l = static_cast<KeyLocator *>(calloc(1, sizeof *l));
   if (l == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   // Every locator starts as a ring of one, which LinkLast and Unlink rely on.
   l->prev = l;
   l->next = l;
   l->type = type;
   // The indirect and pair blocks are zeroed, so a locator can be destroyed at any stage of being
   // filled. Null, raw-key and list locators need no block of their own.
   if (klass == KEYLOCATOR_CLASS_INDIRECT) {
      l->indirect = static_cast<KeyLocatorIndirect *>(calloc(1, sizeof *l->indirect));
      if (l->indirect == nullptr) {
         free(l);
         return KEYLOCATOR_ERROR_NOMEM;
      }
      l->indirect->type = type;
   } else if (type == KEYLOCATOR_TYPE_PAIR) {
      l->pair = static_cast<KeyLocatorPair *>(calloc(1, sizeof *l->pair));
      if (l->pair == nullptr) {
         free(l);
         return KEYLOCATOR_ERROR_NOMEM;
      }
   }
   *locator = l;
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreateNull(KeyLocator **locator)
{
   return KeyLocator_Alloc(KEYLOCATOR_TYPE_NULL, locator);
}

KeyLocatorError
KeyLocator_CreateList(KeyLocator **locator)
{
   return KeyLocator_Alloc(KEYLOCATOR_TYPE_LIST, locator);
}

// Stores a clone, so the caller still owns key and must free it.
KeyLocatorError
KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator)
{
   KeyLocatorError err = KeyLocator_Alloc(KEYLOCATOR_TYPE_RAWKEY, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   (*locator)->key = CryptoKey_Clone(key);
   if ((*locator)->key == nullptr) {
      KeyLocator_Destroy(*locator);
      *locator = nullptr;
      return KEYLOCATOR_ERROR_NOMEM;
   }
   return KEYLOCATOR_SUCCESS;
}

// Both names are copied and must be valid UTF-8. The locator's id stays NULL, which the text form
// writes as the none marker.
KeyLocatorError
KeyLocator_CreateLinkToFQID(const char *keyServerId, const char *keyId, KeyLocator **locator)
{
   *locator = nullptr;
   if (keyServerId == nullptr || keyId == nullptr || !Utf8_IsValidString(keyServerId) ||
       !Utf8_IsValidString(keyId)) {
      return KEYLOCATOR_ERROR_BAD_PARAMETER;
   }
   KeyLocatorError err = KeyLocator_Alloc(KEYLOCATOR_TYPE_FQID, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   bool ok = true;
   (*locator)->indirect->fqid.keyServerId = KeyLocatorDupText(keyServerId, &ok);
   (*locator)->indirect->fqid.keyId = KeyLocatorDupText(keyId, &ok);
   if (!ok) {
      KeyLocator_Destroy(*locator);
      *locator = nullptr;
      return KEYLOCATOR_ERROR_NOMEM;
   }
   return KEYLOCATOR_SUCCESS;
}

// The copy shares no locator, key or text with the original and is not linked into any list, even
// when the original is an element of one.
KeyLocatorError
KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy)
{
   KeyLocatorError err = KeyLocator_Alloc(locator->type, copy);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   err = CloneInto(locator, *copy);
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(*copy);
      *copy = nullptr;
   }
   return err;
}

// Frees the locator and all it owns, recursing through list elements and the pair's inner locator.
// It does not unlink the locator from a list that holds it, so an element still in a list must not
// be destroyed on its own.
void
KeyLocator_Destroy(KeyLocator *locator)
{
   if (locator == nullptr) {
      return;
   }
   CryptoKey_Free(locator->key);
   KeyLocatorFreeIndirect(locator->indirect);
   while (locator->first != nullptr) {
      KeyLocator *e = locator->first;
      // The list moves on before the element is unlinked, because Unlink resets e->next. An
      // element that points to itself is the last one, and the list becomes empty.
      locator->first = e->next != e ? e->next : nullptr;
      Unlink(e);
      KeyLocator_Destroy(e);
   }
   KeyLocatorFreePair(locator->pair);
   free(locator);
}

// Gives a clone that the caller must free; the locator keeps its own key.
KeyLocatorError
KeyLocator_GetKey(const KeyLocator *locator, CryptoKey **key)
{
   *key = nullptr;
   if (locator->type != KEYLOCATOR_TYPE_RAWKEY) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   *key = CryptoKey_Clone(locator->key);
   return *key != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

// The pair still belongs to the locator and is gone once that is destroyed.
KeyLocatorPair *
KeyLocator_GetPair(const KeyLocator *locator)
{
   return locator->type == KEYLOCATOR_TYPE_PAIR ? locator->pair : nullptr;
}

// On success the list owns the locator and frees it with itself; on false the caller keeps it. The
// locator must not be in another list, as its links are overwritten without being undone.
bool
KeyLocator_ListAppend(KeyLocator *list, KeyLocator *locator)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return false;
   }
   LinkLast(list, locator);
   return true;
}

bool
KeyLocator_ListPrepend(KeyLocator *list, KeyLocator *locator)
{
   if (list->type != KEYLOCATOR_TYPE_LIST) {
      return false;
   }
   LinkLast(list, locator);
   // In a ring the place before the first element is also the place after the last, so moving the
   // entry point is enough: A, B with C linked last reads C, A, B once first is C.
   list->first = locator;
   return true;
}

KeyLocator *
KeyLocator_ListFirst(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST ? list->first : nullptr;
}

// The ring has no end mark, so the walk stops when the next element would be the first again. An
// element must be in this list.
KeyLocator *
KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *element)
{
   if (list->type != KEYLOCATOR_TYPE_LIST || element->next == list->first) {
      return nullptr;
   }
   return element->next;
}

// False for anything that is not a list, so false alone does not prove that there are elements.
bool
KeyLocator_ListIsEmpty(const KeyLocator *list)
{
   return list->type == KEYLOCATOR_TYPE_LIST && list->first == nullptr;
}
