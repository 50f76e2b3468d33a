/*
 * Reading a descriptor text into its record, from any line source.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruvedod/descriptor/descriptor.h"

struct CryptoKeyedData;
struct KeySafeUserRing;
struct RuveDodKeyCache;
struct Extent;
struct ExtentListNode;

/* Line source states. */
enum DescriptorLineState : uint32_t {
   DESCRIPTOR_LINE_ERROR = 0,
   DESCRIPTOR_LINE_END = 1,
   DESCRIPTOR_LINE_MORE = 2,
};

/*
 * The next line as a new string (release with Mem_Free), or NULL with *state telling end or
 * error.
 */
typedef char *(*DescriptorGetLineFn)(void *source, uint32_t *state);

/* A line source over text in memory: the text up to length, or up to a NUL. */
struct DescriptorBufferSource {
   const char *text;
   size_t length;
   size_t position;
};

/* A line source over a descriptor's open object (its file, or its embedded area). */
struct DescriptorLineReader;

extern "C" {
char *DescriptorBufferGetLine(void *source, uint32_t *state);
/* The same over the plain text of an enciphered descriptor: the parser wipes its lines and
 * logs none of them. */
char *DescriptorSecretBufferGetLine(void *source, uint32_t *state);

/* A reader of desc->object: from embeddedOffset, limited to embeddedSize for an area. */
DescriptorLineReader *DescriptorAllocGetLine(Descriptor *desc);
void DescriptorFreeGetLine(DescriptorLineReader *reader);
/* The line source of a DescriptorLineReader. */
char *DescriptorFileGetLine(void *source, uint32_t *state);

/*
 * A new record with the original's identity, extents and DDB, less the keys that stay with the
 * original disk ("KMFilters", "sidecars", "iofilters", "fcd.snap.*"); no key safes, no
 * change-tracking path, an unlocked lock file.
 */
RuveDodError DescriptorClone(const Descriptor *desc, Descriptor **out);
/* Takes the descriptor file's lock when the open flags ask for locking. */
RuveDodError DescriptorLock(Descriptor *desc, uint32_t openFlags);

/*
 * Parses every line of the source into desc. credentialRing unlocks a key safe and gives a
 * third-party image its password; dataKeyRing receives the data keys (a temporary ring when
 * NULL); *dataKey, when not NULL, receives the key of the record's keyID.
 */
RuveDodError DescriptorOpenGetLine(DescriptorGetLineFn getLine, void *source, Descriptor *desc,
                                   uint32_t openFlags, KeySafeUserRing *credentialRing,
                                   RuveDodKeyCache *dataKeyRing, CryptoKeyedData **dataKey);

/* Sets the record's kind from its path and file (and the area of an embedded descriptor). */
RuveDodError DescriptorOpenInt(Descriptor *desc, uint32_t openFlags);
/*
 * Opens the descriptor at path into *out; with firstExtent not NULL also its extents, whose
 * list head is returned. On failure nothing is returned.
 */
RuveDodError DescriptorOpen(const char *path, Descriptor **out, uint32_t openFlags,
                            KeySafeUserRing *credentialRing, RuveDodKeyCache *dataKeyRing,
                            Extent **firstExtent, CryptoKeyedData **dataKey);
/* Opens every extent of the record under the descriptor's lock. */
RuveDodError DescriptorOpenExtents(Descriptor *desc, uint32_t openFlags,
                                   CryptoKeyedData *dataKey, Extent **firstExtent);
/* Appends an opened extent (its node) to the list of first and last. */
void DescriptorAppendExtent(Extent **first, ExtentListNode **last, Extent *extent);
/* Closes every extent of the list that starts at first; NULL does nothing. */
void DescriptorCloseExtents(Extent *first);
/* Moving a descriptor to another name is not supported. */
RuveDodError DescriptorPrepareMove(Descriptor *desc, const char *newPath);

/*
 * A plug-in's claim on a link's path, true only for a path a loaded plug-in serves.
 */
bool RuveDodPluginClaims(Descriptor *desc);
/* The legacy test over the first 22 lines; *isFileForm (may be NULL) tells the file form. */
bool DescriptorIsLegacy(Descriptor *desc, bool *isFileForm);
}
