/*
 * Putting a descriptor text into its file.
 */
#pragma once

#include <cstddef>

#include "ruvedod/descriptor/descriptor.h"

struct Extent;
struct KeySafeUserRing;
struct CryptoKeyedData;
struct RuveDodCryptoCreateParam;

extern "C" {
/*
 * Writes the text to path: into the embedded area when embeddedSize is not 0 (the rest of the
 * area zeroed), in place when directWrite, else through a temporary file renamed over it, in
 * place when that fails. compare, when not NULL, ends a write that finds the file locked and
 * already holding that DDB. create makes the file first (permHint gives its permissions); a
 * failed write removes a file it made.
 */
RuveDodError DescriptorWriteFromBuffer(const char *path, uint64_t embeddedOffset,
                                       uint64_t embeddedSize, const DDB *compare,
                                       const char *text, size_t length, bool create,
                                       bool directWrite, const char *permHint);
/* Rewrites the open file in place, the space reserved before any old byte is replaced. */
RuveDodError DescriptorDirectWrite(FileIODescriptor *fd, const char *path, const char *text,
                                   size_t length);
/* DescriptorWriteFromBuffer for a caller that may hold the descriptor's lock already. */
RuveDodError DescriptorWriteFromBufferInt(const char *path, uint64_t embeddedOffset,
                                          uint64_t embeddedSize, const DDB *compare,
                                          const char *text, size_t length, bool create,
                                          bool directWrite, const char *permHint,
                                          bool holdsLock);


/* Writes a changed record back (its kind's form); the changed flag is cleared on success. */
RuveDodError DescriptorWriteInt(Descriptor *desc, Extent *firstExtent, bool create,
                                bool compare);
RuveDodError DescriptorWrite(Descriptor *desc, Extent *firstExtent);
/* As DescriptorWrite; a file found locked that already holds the same DDB is left alone. */
RuveDodError DescriptorWriteCompare(Descriptor *desc, Extent *firstExtent);
/* Composes the normal form and writes it to a file it creates. */
RuveDodError DescriptorWriteNew(Descriptor *desc);
/*
 * Composes the creation form of a new link and writes it: into a file of its own that it
 * makes (*created), or into the first extent's area. Nothing is written when the link needs
 * no descriptor; a failure leaves no file. With an enabled crypto parameter and a data key
 * the descriptor names the key's id and holds a key safe for the parameter's user ring.
 */
RuveDodError DescriptorCreate(const RuveDodCreateParam *param,
                              RuveDodCryptoCreateParam *cryptoParam, CryptoKeyedData *dataKey,
                              const char *changeTrackPath, KeySafeUserRing *credentialRing,
                              bool version4, bool *created);
}
