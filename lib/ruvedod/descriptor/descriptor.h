/*
 * The descriptor of a disk link: the record that a descriptor text maps to, and the pure text
 * functions that parse and compose that text.
 *
 * A descriptor is a sequence of lines (LF, CR or CR LF; a NUL ends the whole text): comments
 * ("#..."), blank lines, extent lines ("RW 2048 FLAT "name" 0") and key lines ("key = value").
 * Key names and extent words are matched without regard to case; DDB keys are stored as
 * written. Values run to the last occurrence of their opening quote, so a value may hold that
 * quote; there are no escapes. Because of that, a composition refuses any string that the
 * reader would take apart again (a line end or a NUL inside it, a DDB key holding "=" or
 * ending in a blank, or a DDB key that reads back as a header key): such a text would come
 * back as other lines at the next read.
 *
 * In memory every string is UTF-8; in the file the parent hint, the change-tracking path and
 * the extent texts are in the descriptor's encoding. The record owns every string and table
 * in it.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"
#include "misc/container/ddb.h"
#include "misc/container/dynbuf.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodError.h"

struct KeySafe;
struct KeySafeUserRing;

/* The longest line the reader returns, and the writer's bound with the line end. */
#define DESCRIPTOR_MAX_LINE 8192

/* How a descriptor's file was recognised. */
enum DescriptorKind : int32_t {
   DESCRIPTOR_KIND_NORMAL = 0,
   DESCRIPTOR_KIND_LEGACY = 1,
   DESCRIPTOR_KIND_BIGCOW = 2,
   DESCRIPTOR_KIND_SPARSE_NO_AREA = 6,
   DESCRIPTOR_KIND_ENCRYPTED = 7,
   DESCRIPTOR_KIND_VHDX = 8,
   DESCRIPTOR_KIND_VPCSPARSE = 9,
   DESCRIPTOR_KIND_VPCFLAT = 10,
   DESCRIPTOR_KIND_NBD = 11,
   DESCRIPTOR_KIND_PARALLELS2X_SPARSE = 13,
   DESCRIPTOR_KIND_PARALLELS2X_FLAT = 14,
   DESCRIPTOR_KIND_PARALLELS3X = 15,
   DESCRIPTOR_KIND_PLUGIN = 17,
};

/* One extent line; the extent's first sector is the sum of the lengths before it. */
struct DescriptorExtent {
   uint32_t type;                /* ExtentType */
   uint32_t access;              /* ExtentAccess */
   uint64_t length;              /* sectors */
   char *text;                   /* the line after the type word; NULL when nothing follows */
};

struct Descriptor {
   char *path;
   int32_t encoding;             /* StringEncoding; -2 while unknown */
   uint8_t encodingInHeader;
   char *displayName;
   uint64_t embeddedOffset;      /* bytes; 0 for a descriptor file of its own */
   uint64_t embeddedSize;
   int32_t kind;                 /* DescriptorKind */
   void *plugin;                 /* RuveDodPluginHandle of a plug-in disk; released with the record */
   FileIODescriptor lockFile;    /* holds the descriptor's lock while its extents are open */
   uint32_t object;
   uint8_t objectOpen;
   uint8_t changed;
   uint8_t directWrite;
   uint32_t version;
   uint32_t CID;
   uint32_t parentCID;           /* 0xFFFFFFFF: no parent */
   uint32_t keyID;
   KeySafe *keySafe;
   KeySafe *packageKeySafe;
   char *parentFileNameHint;
   uint32_t createType;          /* RuveDodCreateType */
   char *changeTrackPath;
   DDB *ddb;
   int32_t numExtents;
   DescriptorExtent *extents;
};

extern "C" {
/*
 * True when the line is an extent line: access word, sector count, a type word of the read
 * table, then the rest (kept as it is, a new copy, or NULL when nothing follows).
 */
bool DescriptorParseExtentLine(const char *line, uint32_t *type, uint32_t *access,
                               uint64_t *sectors, char **text);
/*
 * Parses one key line into the record; *seen (0 before the first line) keeps the once-only
 * keys that the record's fields cannot tell. On failure *reason is a static text for the
 * parse log line (NULL: the default reason).
 */
RuveDodError DescriptorParseKeyLine(Descriptor *desc, uint32_t *seen, const char *line,
                                    const char **reason);
/* Appends an extent; the record takes the text. */
void DescriptorAddExtent(Descriptor *desc, uint32_t type, uint32_t access, uint64_t length,
                         char *text);
/*
 * Appends a newline and the one key of the ring to the text of a type-17 extent that has a
 * text; the ring's copy of the key is wiped. Other extents and other rings are left alone.
 */
void DescriptorAddThirdPartyPassword(DescriptorExtent *extent, const KeySafeUserRing *ring);

/* The read-side encoding step: picks the encoding and converts the strings to UTF-8. */
RuveDodError DescriptorReadHandleEncoding(Descriptor *desc);
/*
 * Converts *string (UTF-8) to the encoding in place. When it cannot be represented but is
 * valid UTF-8, and upgrade is not NULL, *upgrade is set and the string stays UTF-8.
 */
RuveDodError DescriptorStringToEncoding(char **string, int32_t encoding, uint8_t *upgrade);
/* Converts *string from the encoding to UTF-8 in place. */
RuveDodError DescriptorStringFromEncoding(char **string, int32_t encoding);

/* Sets the version field for a changed record. */
RuveDodError DescriptorUpdateVersion(Descriptor *desc);

/* The text between the first and the last double quote, new; NULL when there are not two. */
char *DescriptorExtentName(const char *text);
/* A new extent text: the upgraded object URI in quotes for a legacy URI, else a copy. */
char *DescriptorCheckUpdateLegacyUri(const char *descriptorPath, const char *text);
bool DescriptorNeedsUriUpdate(const Descriptor *desc);

/* The normal text of a record, appended to out (left empty on failure). */
RuveDodError DescriptorComposeNormal(Descriptor *desc, ByteBuffer *out);
/*
 * One string per extent of a create record, or NULL when it has no extent (see the .cpp for
 * namesOnly). Free with DescriptorFreeStrings.
 */
char **DescriptorComposeExtentLines(const RuveDodCreateCustom *custom,
                                    const char *descriptorPath, bool namesOnly);
void DescriptorFreeStrings(char **strings, int32_t count);
/*
 * The text of a new link in the creation form. *noDescriptor is set (and nothing composed)
 * when the create record needs no descriptor; embeddedOffset and embeddedSize give the area
 * inside the first extent, both 0 for a file of its own.
 */
RuveDodError DescriptorComposeFromCreateParam(const RuveDodCreateParam *param,
                                              uint32_t keyID, const char *keySafeText,
                                              const char *changeTrackPath, uint32_t version,
                                              ByteBuffer *out, bool *noDescriptor,
                                              uint64_t *embeddedOffset,
                                              uint64_t *embeddedSize);

/*
 * Whether a DDB entry reads back as it was written: a key without a line end or "=", not
 * ending in a blank or a tab, and not a header key; a value (NULL allowed) without a line end.
 */
bool DescriptorIsSafeDDBEntry(const char *key, const char *value);
/* Whether a header value (a parent hint, say) holds no line end; NULL is safe. */
bool DescriptorIsSafeText(const char *text);

/* A new empty record for path: encoding unknown, an empty DDB, no lock. */
Descriptor *DescriptorAlloc(const char *path);
/* Releases the lock and everything the record holds; NULL does nothing. */
void DescriptorFree(Descriptor *desc);
}
