/*
 * Inside the dictionary: its records, the operations shared by the core, the public calls and
 * the file loader.
 *
 * Both lists are circular and doubly linked through a sentinel in the Dictionary; the links
 * are the first field of each record, so a link is its record. Entries are in order of
 * creation, lines in file order. The hash table indexes entries by name (the entry's own name,
 * not a copy; ASCII case ignored). The table's chains are kept short: when the entries reach
 * twice its buckets, the table is rebuilt with four times as many.
 */
#pragma once

#include <cstdint>
#include <cstdio>

#include "misc/container/hashTable.h"
#include "unicode/unicodeTypes.h"
#include "user/dictionary.h"

struct DictionaryLinks {
   DictionaryLinks *next;
   DictionaryLinks *prev;
};

/* An entry's value, interpreted by its type. */
union DictionaryValue {
   char *string; /* untyped, string */
   bool boolean;
   int32_t int32; /* 32-bit integer, tristate */
   double dbl;
   int64_t int64;
   uint64_t raw;
};
static_assert(sizeof(DictionaryValue) == 8, "a value is one 8-byte word");

struct DictionaryLine;

struct DictionaryEntry {
   DictionaryLinks links;
   DictionaryValue value;
   char *name; /* ASCII, stored just after the record */
   DictionaryValueType type;
   uint8_t modified;  /* changed after creation */
   uint8_t isDefault; /* made by a read with a default, not by a file or a set */
   char *cachedText;  /* owned: the last text of Dictionary_GetAsString for a number */
   DictionaryLine *line; /* the file line that defined it, or NULL */
};

struct DictionaryLine {
   DictionaryLinks links;
   char *text;             /* the line as read, with "\n": stored just after the record */
   DictionaryEntry *entry; /* NULL for blank, comment and duplicate lines */
};

/*
 * Lines are kept until the dictionary is cleared, so they are stored one after the other in
 * large blocks, not one heap block each; clearing wipes and releases the blocks.
 */
struct DictionaryLineBlock {
   DictionaryLineBlock *next; /* the block filled before this one */
   size_t size;               /* of the whole block */
   size_t used;               /* bytes of data taken */
   alignas(DictionaryLine) char data[];
};

struct Dictionary {
   DictionaryLinks entries;
   DictionaryLinks lines;
   DictionaryLineBlock *lineBlocks; /* the block being filled, or NULL */
   char *loadFileName; /* owned, only while a load runs */
   int32_t lineNumber; /* of the load; 0 outside one */
   HashTable *table;
   uint32_t numBuckets; /* of the table */
   uint32_t numEntries;
   StringEncoding encoding; /* STRING_ENCODING_UNKNOWN until known */
   uint8_t dirty;           /* an entry's value changed */
   DictionaryClearFn clearCallback;
};

inline void
DictionaryLinksInit(DictionaryLinks *head)
{
   head->next = head;
   head->prev = head;
}

/* Links item in just before the sentinel: at the end of the list. */
inline void
DictionaryLinksAppend(DictionaryLinks *head, DictionaryLinks *item)
{
   item->prev = head->prev;
   item->next = head;
   head->prev->next = item;
   head->prev = item;
}

inline void
DictionaryLinksRemove(DictionaryLinks *item)
{
   item->prev->next = item->next;
   item->next->prev = item->prev;
   item->next = item;
   item->prev = item;
}

extern "C" {
/* Wipes the string up to its NUL and frees it; NULL ignored; errno kept. */
void DictionaryZeroFreeString(char *s);
/* Shows a string about to be wiped to the test observer, when one is set; errno kept. */
void DictionaryShowWipe(const char *s);

DictionaryEntry *DictionaryFindEntry(Dictionary *dict, const char *name);
/*
 * A new entry at the end of the list, hashed and counted. The name is always copied into the
 * entry; with copy clear the name given is wiped and released, and for the untyped and string
 * types the string is taken over (with copy set it is copied).
 */
DictionaryEntry *DictionaryAddEntry(Dictionary *dict, const char *name, const void *value,
                                    DictionaryValueType type, bool isDefault, bool copy);
/*
 * Unlinks and releases the entry (its strings wiped) and uncounts it; the caller has taken it
 * out of the hash table.
 */
void DictionaryFreeEntry(Dictionary *dict, DictionaryEntry *entry);
/*
 * Gives the entry the value (a pointer to a value of the type); an untyped entry is converted
 * first. The value is replaced only when it differs; the entry stops being a default.
 */
void DictionarySetEntryValue(Dictionary *dict, DictionaryEntry *entry, const void *value,
                             DictionaryValueType type);
/* Types an untyped entry, parsing its text with the default and warnings of the read. */
void DictionaryConvertEntry(DictionaryEntry *entry, DictionaryValueType type,
                            const void *defaultValue, MsgList *msgs);
/*
 * Parses text as type into *dest. True when it parsed; otherwise *dest gets the default
 * (when one is given) or keeps its content, and one warning goes to *msgs.
 */
bool DictionaryParseValue(const char *name, const char *text, DictionaryValueType type,
                          const void *defaultValue, DictionaryValue *dest, MsgList *msgs);
/* The entry's value as text: its own string, a static word, or a number printed into buffer. */
const char *DictionaryValueToString(const DictionaryEntry *entry, char buffer[32]);
/* DictionaryValueToString with a number's text cached in the entry (the old one wiped). */
const char *DictionaryGetAsStringInt(DictionaryEntry *entry);
/* Keeps a line (made from text plus "\n") at the end of the line list, linked to entry. */
DictionaryLine *DictionaryAppendLine(Dictionary *dict, const char *text, DictionaryEntry *entry);

/* Loads pathName ("-" standard input); clearFirst empties the dictionary once it is open. */
bool DictionaryLoad(Dictionary *dict, const char *pathName, bool clearFirst,
                    StringEncoding defaultEncoding, MsgList *msgs);
/* Loads the stream; the text of messages names the dictionary's load file. */
bool DictionaryLoadStream(Dictionary *dict, FILE *stream, StringEncoding defaultEncoding,
                          MsgList *msgs);
}
