/*
 * Adapters between the disk library's "v2i" extent and the image libraries of other vendors'
 * backup formats: one table of eight operations per library, the library state an extent
 * keeps, and the helpers the three adapters share.
 *
 * The image libraries are not part of this system. Each is loaded by a fixed bare name
 * (lib<base>.so, no directory), so the loader finds it only on its own search path; nothing
 * an image file or a descriptor says ever reaches the name that is loaded. Their entry points
 * are resolved by name; the call shapes this system uses are in thirdPartyApi.h.
 *
 * Paths and passwords cross into the libraries as UTF-16 (char16_t) text. A password copy is
 * always made into a block of known size and wiped before it is freed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/win32/win32uTypes.h"

/* The names the image libraries are loaded by. */
extern const char *const kSpfUtilLibraryName;  /* "libsbimageapi.so" */
extern const char *const kV2iUtilLibraryName;  /* "libV2iRuveDod.so" */
extern const char *const kTibUtilLibraryName;  /* "libacronis_api_vs.so" */

/* Results of Init (the THIRDPARTY details of the disk library). */
enum {
   THIRDPARTY_UTIL_OK = 0,
   THIRDPARTY_UTIL_NOT_LOADABLE = 3,
   THIRDPARTY_UTIL_ENTRY_MISSING = 5,
};

/* The most entry points one library has (the ShadowProtect library's 13, TIB's 16). */
constexpr size_t kThirdPartyMaxEntryPoints = 16;

/* What an image library reports of an open image, in 512-byte sectors. */
struct ThirdPartySizeInfo {
   uint64_t capacity;
   uint64_t usedSectors;
};

/* Kept in the extent, one per open image. */
struct ThirdPartyUtilState {
   HMODULE module;
   void *entryPoints[kThirdPartyMaxEntryPoints];
   bool loaded;
   /* V2I only: the image's path and password, kept to reopen it (both wiped at close). */
   char16_t *reopenPath;
   char16_t *reopenPassword;
   /* TIB only: the image-library registry's entry this state holds a reference on. */
   void *registryEntry;
};

struct ThirdPartyUtilOps {
   /* Loads the library and resolves its entry points: one of the THIRDPARTY_UTIL_ results. */
   uint32_t (*Init)(ThirdPartyUtilState *state);
   /* Drops the entry points and unloads the library; a state never initialised is left. */
   void (*Exit)(ThirdPartyUtilState *state);
   /* The image path of a file text, joined to the descriptor's directory when relative, as
    * UTF-16 in path (capacity in characters, terminator included); false when it does not fit
    * or is not valid text. */
   bool (*BuildImagePath)(const char *fileText, const char *descriptorDir, char16_t *path,
                          size_t capacity);
   /* An open image, or NULL. password may be NULL. */
   void *(*Open)(ThirdPartyUtilState *state, const char16_t *path, const char16_t *password);
   /* Closes the image and frees the handle; true when the library says it closed. */
   bool (*Close)(ThirdPartyUtilState *state, void *handle);
   bool (*GetSize)(ThirdPartyUtilState *state, void *handle, ThirdPartySizeInfo *size);
   /* Reads the sectors [first, end) into buffer. */
   bool (*Read)(ThirdPartyUtilState *state, void *handle, uint64_t first, uint64_t end,
                void *buffer);
   bool (*IsValidHandle)(void *handle);
};

/* A resolved entry point of an initialised state, as the call type it has. */
template <typename Fn>
Fn ThirdPartyUtilEntry(const ThirdPartyUtilState *state, int index)
{
   return reinterpret_cast<Fn>(state->entryPoints[index]);
}

extern const ThirdPartyUtilOps SpfUtilOps;
extern const ThirdPartyUtilOps V2iUtilOps;
extern const ThirdPartyUtilOps TibUtilOps;

extern "C" {

/*
 * A new UTF-16 copy of length bytes of UTF-8 text (terminated), or NULL when the bytes are not
 * valid UTF-8. The copy is made in one block, so wiping it wipes every copy there was.
 * Free it with ThirdPartyUtilFreeWide.
 */
char16_t *ThirdPartyUtilUtf8ToWide(const char *text, size_t length);
/* A new UTF-8 copy of UTF-16 text (terminated), or NULL for a broken surrogate pair. */
char *ThirdPartyUtilWideToUtf8(const char16_t *text);
/* Wipes and frees a text made by the two above; NULL does nothing. */
void ThirdPartyUtilFreeWide(char16_t *text);
void ThirdPartyUtilFreeUtf8(char *text);

/*
 * One image path: the part (length bytes of fileText) joined to the directory with '/' unless
 * the part is absolute or the directory empty, as UTF-16 into path when it fits in capacity
 * characters with its terminator. The BuildImagePath of the V2I and TIB adapters.
 */
bool ThirdPartyUtilBuildOnePath(const char *part, size_t length, const char *descriptorDir,
                                char16_t *path, size_t capacity);
bool ThirdPartyUtilBuildImagePath(const char *fileText, const char *descriptorDir,
                                  char16_t *path, size_t capacity);

/*
 * Lexical normalisation of a path that holds ".." or "/./": "." components and empty ones
 * between separators go, ".." takes the component before it away (at the root it goes
 * itself; a relative path keeps the leading ".." it cannot resolve). Returns the new path
 * (free with ThirdPartyUtilFreeWide), or NULL when the path holds neither and stays as is.
 */
char16_t *ThirdPartyUtilCanonicalizePath(const char16_t *path);

/*
 * Loads the library and resolves the names into entryPoints in order. On a missing entry
 * point the library is unloaded again. Returns a THIRDPARTY_UTIL_ result.
 */
uint32_t ThirdPartyUtilLoad(const char *libraryName, const char *const *names, size_t count,
                            HMODULE *module, void **entryPoints);
/* ThirdPartyUtilLoad into a state, setting its loaded flag: the Init of an adapter. */
uint32_t ThirdPartyUtilInitState(ThirdPartyUtilState *state, const char *libraryName,
                                 const char *const *names, size_t count);
/* Frees the module of a state and clears its entry points and loaded flag. */
void ThirdPartyUtilUnload(ThirdPartyUtilState *state);

}
