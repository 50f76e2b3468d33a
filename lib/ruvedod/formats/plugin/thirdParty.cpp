/*
 * The "v2i" extent: a disk or volume inside another vendor's backup image, read (never
 * written) through that vendor's image library. The adapters of lib/v2iutil load the library
 * and speak to it; the extent picks the adapter by the image file's extension, keeps its
 * library state and image handle, and turns requests into sector reads.
 *
 * The extent's file text may carry the image's password after its last line feed (added in
 * memory by the descriptor reader from the caller's credential ring, never read from a file).
 * The open zeroes those bytes in the text it is handed and wipes its own UTF-16 copy after the
 * library's open, so the password stays neither in the descriptor record nor in a log line.
 *
 * Every failure is THIRDPARTY with the image-library detail: 1 no library for the extension,
 * 3 library not loadable, 5 entry point missing, 9 text conversion, 10 write refused, 12 an
 * image call failed.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/doNothing.h"
#include "ruveDod.h"
#include "ruvedod/base/thirdPartyError.h"
#include "string/str.h"
#include "v2iutil/thirdPartyUtil.h"

namespace {

/* Characters of the image path, terminator included. */
constexpr size_t kImagePathCapacity = 4096;

struct ThirdPartyExtent {
   Extent head;
   ThirdPartyUtilState state;
   char16_t path[kImagePathCapacity];
   ThirdPartySizeInfo size;
   ThirdPartyUtilOps ops;
   void *handle;
};

ThirdPartyExtent *
AsThirdParty(Extent *extent)
{
   return reinterpret_cast<ThirdPartyExtent *>(extent);
}

RuveDodError
ThirdPartyError(uint32_t detail)
{
   return RuveDod_MakeError(RUVEDOD_THIRDPARTY, detail);
}

/* The adapter of an image file's extension (the text after its last '.'), or NULL. */
const ThirdPartyUtilOps *
AdapterFor(const char *name)
{
   const char *dot = strrchr(name, '.');
   if (dot == nullptr) {
      return nullptr;
   }
   const char *extension = dot + 1;
   if (strcmp(extension, "spf") == 0 || strcmp(extension, "spi") == 0) {
      return &SpfUtilOps;
   }
   if (strcmp(extension, "v2i") == 0 || strcmp(extension, "sv2i") == 0 ||
       strcmp(extension, "iv2i") == 0) {
      return &V2iUtilOps;
   }
   if (strncmp(extension, "tib", 3) == 0) {
      return &TibUtilOps;
   }
   return nullptr;
}

/*
 * The image's name from the text before the password: a quoted name loses its quotes (the
 * text up to the last '"'; a name with only the opening one loses that).
 */
char *
ImageName(const char *text, size_t length)
{
   if (length > 0 && text[0] == '"') {
      const char *close = static_cast<const char *>(memrchr(text + 1, '"', length - 1));
      size_t kept = close != nullptr ? static_cast<size_t>(close - text - 1) : length - 1;
      return Mem_StrndupOrPanic(text + 1, kept);
   }
   return Mem_StrndupOrPanic(text, length);
}

/*
 * Takes the password from the text after its last line feed into *password (NULL when there
 * is none) and zeroes it there. False when it is not valid text.
 */
bool
TakePassword(char *text, char16_t **password)
{
   *password = nullptr;
   char *feed = strrchr(text, '\n');
   if (feed == nullptr) {
      return true;
   }
   char *secret = feed + 1;
   size_t length = strlen(secret);
   if (length > 0) {
      *password = ThirdPartyUtilUtf8ToWide(secret, length);
   }
   Util_Zero(secret, length);
   return length == 0 || *password != nullptr;
}

/* Frees a record whose library may be initialised and whose image may be open. */
void
FreeRecord(ThirdPartyExtent *tp, bool initialised)
{
   if (tp->handle != nullptr) {
      tp->ops.Close(&tp->state, tp->handle);
   }
   if (initialised) {
      tp->ops.Exit(&tp->state);
   }
   Mem_Free(tp);
}

RuveDodError
ThirdPartyExtentOpen(ExtentOpenParams *params, const char *extentLineRest,
                     const char *descriptorDir, uint32_t extraSize, CryptoKeyedData *,
                     Extent **out)
{
   /* The caller's own copy of the text: the password in it is zeroed where it lies, first,
    * so that no failure leaves it there. */
   char *text = const_cast<char *>(extentLineRest != nullptr ? extentLineRest : "");
   char16_t *password = nullptr;
   bool converted = TakePassword(text, &password);
   if ((params->openFlags & RUVEDOD_OPEN_RDONLY) == 0) {
      ThirdPartyUtilFreeWide(password);
      return ThirdPartyError(V2I_NO_WRITE);
   }
   if (!converted) {
      Log("RUVEDOD-ThirdParty: error converting password to wchar.\n");
      return ThirdPartyError(V2I_CHARSET);
   }
   const char *feed = strrchr(text, '\n');
   char *name = ImageName(text, feed != nullptr ? static_cast<size_t>(feed - text) : strlen(text));

   RuveDodError error = RUVEDOD_SUCCESS;
   const ThirdPartyUtilOps *ops = AdapterFor(name);
   ThirdPartyExtent *tp = nullptr;
   bool initialised = false;
   if (ops == nullptr) {
      error = ThirdPartyError(V2I_NOT_IMPLEMENTED);
   } else {
      tp = reinterpret_cast<ThirdPartyExtent *>(
         ExtentAllocate(sizeof(ThirdPartyExtent), extraSize, &ThirdPartyExtentInterface, params));
      tp->ops = *ops;
      if (!tp->ops.BuildImagePath(name, descriptorDir, tp->path, kImagePathCapacity)) {
         Log("RUVEDOD-ThirdParty:  error converting path to wchar.\n");
         error = ThirdPartyError(V2I_CHARSET);
      }
   }
   if (error == RUVEDOD_SUCCESS) {
      uint32_t result = tp->ops.Init(&tp->state);
      if (result != THIRDPARTY_UTIL_OK) {
         Log("RUVEDOD-ThirdParty: failed to initialize the ThirdPartyUtil library.\n");
         error = ThirdPartyError(result);
      }
      initialised = result == THIRDPARTY_UTIL_OK;
   }
   if (error == RUVEDOD_SUCCESS) {
      tp->handle = tp->ops.Open(&tp->state, tp->path, password);
      if (!tp->ops.IsValidHandle(tp->handle)) {
         Log("RUVEDOD-ThirdParty: failed to open third party image.\n");
         error = ThirdPartyError(V2I_V2ILIB);
         tp->handle = nullptr;
      } else if (!tp->ops.GetSize(&tp->state, tp->handle, &tp->size)) {
         Log("RUVEDOD-ThirdParty: failed to query third party image properties.\n");
      }
   }
   Mem_Free(name);
   ThirdPartyUtilFreeWide(password);
   if (error != RUVEDOD_SUCCESS) {
      if (tp != nullptr) {
         FreeRecord(tp, initialised);
      }
      return error;
   }
   *out = &tp->head;
   return RUVEDOD_SUCCESS;
}

RuveDodError
ThirdPartyExtentClose(Extent *extent)
{
   FreeRecord(AsThirdParty(extent), true);
   Log("RUVEDOD-ThirdParty: ThirdParty extent closed.\n");
   return RUVEDOD_SUCCESS;
}

RuveDodError
ThirdPartyExtentDoRWv(Extent *extent, DiskChain *, IOVector *iov,
                      RuveDodIOCompletion *completion, uint32_t)
{
   ThirdPartyExtent *tp = AsThirdParty(extent);
   /* The extent is opened read-only only, and the link splits requests at sector bounds. */
   VERIFY(iov->read);
   RuveDodError error = RUVEDOD_SUCCESS;
   uint64_t sector = iov->startSector;
   uint64_t remaining = iov->numBytes;
   for (uint32_t i = 0; i < iov->numEntries && remaining > 0; i++) {
      uint64_t length = iov->entries[i].iov_len < remaining ? iov->entries[i].iov_len : remaining;
      VERIFY(length % 512 == 0);
      uint64_t sectors = length / 512;
      if (!tp->ops.Read(&tp->state, tp->handle, sector, sector + sectors,
                        iov->entries[i].iov_base)) {
         error = ThirdPartyError(V2I_V2ILIB);
         break;
      }
      sector += sectors;
      remaining -= length;
   }
   DiskLinkIOCompletionDone(completion, iov->numBytes, error);
   return RUVEDOD_ASYNC;
}

char *
PathText(const ThirdPartyExtent *tp)
{
   return Str_AllocPrintfOrPanic(nullptr, "%S", tp->path);
}

RuveDodError
ThirdPartyExtentGetInfo(Extent *extent, ExtentInfo **out)
{
   ThirdPartyExtent *tp = AsThirdParty(extent);
   char *fileName = PathText(tp);
   ObjLibExtParams *objParams = nullptr;
   ObjLibError result = ObjLib_NewExtParams(fileName, nullptr, &objParams);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Mem_Free(fileName);
      return RuveDod_MakeErrorFromObjLib(result);
   }
   auto *info = static_cast<ExtentInfo *>(Mem_CallocOrPanic(1, sizeof(ExtentInfo)));
   info->fileName = fileName;
   info->numSectors = tp->size.capacity;
   info->access = tp->head.params.access;
   info->extentType = EXTENT_TYPE_THIRDPARTY;
   info->objParams = objParams;
   *out = info;
   return RUVEDOD_SUCCESS;
}

RuveDodError
ThirdPartyExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **out)
{
   ThirdPartyExtent *tp = AsThirdParty(extent);
   auto *used = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof(ExtentSpaceUsed)));
   used->fileName = PathText(tp);
   used->bytesUsed = tp->size.usedSectors * 512;
   *out = used;
   return RUVEDOD_SUCCESS;
}

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentTableWithDefaults("v2i");
   t.Open = ThirdPartyExtentOpen;
   t.Close = ThirdPartyExtentClose;
   t.DoRWv = ThirdPartyExtentDoRWv;
   t.GetInfo = ThirdPartyExtentGetInfo;
   t.GetSpaceUsed = ThirdPartyExtentGetSpaceUsed;
   return t;
}

} // namespace

const ExtentInterface ThirdPartyExtentInterface = Table();
