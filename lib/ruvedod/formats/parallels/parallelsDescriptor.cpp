/*
 * "DiskDescriptor.xml" of Parallels bundles, read through libxml2's tree and XPath calls.
 */
#include "ruvedod/formats/parallels/parallelsDescriptor.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/utilMem.h"

namespace {

// A snapshot whose ParentGUID is exactly this text is a root: ParallelsDescriptorGetParentGUID
// then succeeds without naming a file.
const char kNoParent[] = "{00000000-0000-0000-0000-000000000000}";

/* Guards the one-time set-up of libxml2. */
std::mutex parInitLock;
bool parInitDone = false;

void DiscardXmlMessage(void *, const char *, ...) {}

// Runs at the start of each parse. The lock makes a second thread wait until the set-up is
// complete, and the flag reduces later calls to a check.
void InitXml()
{
   std::lock_guard<std::mutex> guard(parInitLock);
   if (!parInitDone) {
      xmlInitParser();
      xmlSetGenericErrorFunc(nullptr, DiscardXmlMessage);
      parInitDone = true;
   }
}

/* The text of an element as an unsigned number (base prefixes allowed); false when it is none. */
bool ReadNumber(xmlNode *node, uint32_t *value)
{
   xmlChar *text = xmlNodeGetContent(node);
   if (text == nullptr) {
      return false;
   }
   const char *s = reinterpret_cast<const char *>(text);
   char *end = nullptr;
   // strtoull reports overflow through errno but does not clear it on success, so an old value
   // would look like a failure.
   errno = 0;
   const unsigned long long n = strtoull(s, &end, 0);
   // A minus sign has to be ruled out by hand because strtoull accepts it and wraps:
   // -18446744073709551615 would come out as 1. This must run before text is freed, since s points
   // into it.
   const bool ok = end != s && errno == 0 && n <= UINT32_MAX && s[strspn(s, " \t\r\n")] != '-';
   xmlFree(text);
   if (ok) {
      *value = static_cast<uint32_t>(n);
   }
   return ok;
}

// Moves the text from libxml2's allocator to the one Mem_Free belongs to, so the descriptor's
// strings are all freed alike. Missing content gives an empty string, not NULL.
char *ReadText(xmlNode *node)
{
   xmlChar *text = xmlNodeGetContent(node);
   char *copy = Mem_StrdupOrPanic(text != nullptr ? reinterpret_cast<const char *>(text) : "");
   xmlFree(text);
   return copy;
}

// The type is tested first because an element's children also include text and comments, such as
// the line breaks between tags.
bool Named(const xmlNode *node, const char *name)
{
   return node->type == XML_ELEMENT_NODE &&
          xmlStrEqual(node->name, reinterpret_cast<const xmlChar *>(name));
}

/* The first element child of that name, or NULL. */
xmlNode *Child(xmlNode *parent, const char *name)
{
   for (xmlNode *c = parent->children; c != nullptr; c = c->next) {
      if (Named(c, name)) {
         return c;
      }
   }
   return nullptr;
}

xmlXPathObject *Eval(xmlXPathContext *context, const char *expression)
{
   return xmlXPathEval(reinterpret_cast<const xmlChar *>(expression), context);
}

// An expression that failed or found nothing counts as 0 matches; nodeTab may be used only when
// this returns more.
int32_t Matches(const xmlXPathObject *result)
{
   return result != nullptr && result->nodesetval != nullptr ? result->nodesetval->nodeNr : 0;
}

bool ReadParameters(xmlXPathContext *context, ParallelsDescriptor *desc)
{
   xmlXPathObject *found = Eval(context, "//Disk_Parameters");
   bool ok = Matches(found) > 0;
   if (ok) {
      xmlNode *params = found->nodesetval->nodeTab[0];
      const struct {
         const char *name;
         uint32_t *value;
      } required[] = {{"Disk_size", &desc->diskSize},
                      {"Cylinders", &desc->cylinders},
                      {"Heads", &desc->heads},
                      {"Sectors", &desc->sectors}};
      for (const auto &r : required) {
         xmlNode *node = Child(params, r.name);
         ok = ok && node != nullptr && ReadNumber(node, r.value);
      }
      xmlNode *padding = Child(params, "Padding");
      ok = ok && (padding == nullptr || ReadNumber(padding, &desc->padding));
   }
   xmlXPathFreeObject(found);
   return ok;
}

bool ReadSnapshots(xmlXPathContext *context, ParallelsDescriptor *desc)
{
   xmlXPathObject *found = Eval(context, "//Snapshots/Shot");
   const int32_t n = Matches(found);
   bool ok = true;
   for (int32_t i = 0; ok && i < n; i++) {
      xmlNode *guid = Child(found->nodesetval->nodeTab[i], "GUID");
      xmlNode *parent = Child(found->nodesetval->nodeTab[i], "ParentGUID");
      if (guid == nullptr || parent == nullptr) {
         ok = false;
         break;
      }
      char *text = ReadText(guid);
      // A GUID seen before fails the whole parse: look-ups take the first match, so a second entry
      // could never be reached.
      for (int32_t j = 0; j < desc->numSnapshots; j++) {
         ok = ok && strcmp(desc->snapshots[j].guid, text) != 0;
      }
      if (!ok) {
         // This text has not been handed to desc yet; those stored earlier are freed with desc.
         Mem_Free(text);
         break;
      }
      desc->snapshots = static_cast<ParallelsSnapshot *>(Mem_ReallocOrPanic(
         desc->snapshots, (desc->numSnapshots + 1) * sizeof(ParallelsSnapshot)));
      desc->snapshots[desc->numSnapshots++] = {text, ReadText(parent)};
   }
   xmlXPathFreeObject(found);
   return ok;
}

// The required elements are checked before any text is copied, so a refusal leaves nothing to free
// and *image untouched.
bool ReadImage(xmlNode *node, ParallelsImage *image)
{
   xmlNode *guid = Child(node, "GUID");
   xmlNode *type = Child(node, "Type");
   xmlNode *file = Child(node, "File");
   if (guid == nullptr || type == nullptr || file == nullptr) {
      return false;
   }
   xmlNode *flags = Child(node, "Flags");
   *image = {ReadText(guid), ReadText(type), flags != nullptr ? ReadText(flags) : nullptr,
             ReadText(file)};
   return true;
}

void FreeStorage(ParallelsStorage *storage)
{
   for (int32_t i = 0; i < storage->numImages; i++) {
      Mem_Free(storage->images[i].guid);
      Mem_Free(storage->images[i].type);
      Mem_Free(storage->images[i].flags);
      Mem_Free(storage->images[i].file);
   }
   Mem_Free(storage->images);
}

// On failure the storage owns nothing, because images already read are freed here. ReadStorages
// relies on that and leaves a failed storage out of its count.
bool ReadStorage(xmlNode *node, ParallelsStorage *storage)
{
   *storage = {};
   xmlNode *start = Child(node, "Start");
   xmlNode *end = Child(node, "End");
   xmlNode *blockSize = Child(node, "Blocksize");
   if (start == nullptr || end == nullptr || blockSize == nullptr ||
       !ReadNumber(start, &storage->start) || !ReadNumber(end, &storage->end) ||
       !ReadNumber(blockSize, &storage->blockSize)) {
      return false;
   }
   for (xmlNode *c = node->children; c != nullptr; c = c->next) {
      if (!Named(c, "Image")) {
         continue;
      }
      ParallelsImage image;
      if (!ReadImage(c, &image)) {
         FreeStorage(storage);
         return false;
      }
      storage->images = static_cast<ParallelsImage *>(Mem_ReallocOrPanic(
         storage->images, (storage->numImages + 1) * sizeof(ParallelsImage)));
      storage->images[storage->numImages++] = image;
   }
   if (storage->numImages == 0) {
      return false;
   }
   return true;
}

bool ReadStorages(xmlXPathContext *context, ParallelsDescriptor *desc)
{
   xmlXPathObject *found = Eval(context, "//StorageData/Storage");
   const int32_t n = Matches(found);
   bool ok = n > 0;
   if (ok) {
      desc->storages =
         static_cast<ParallelsStorage *>(Mem_CallocOrPanic(n, sizeof(ParallelsStorage)));
   }
   /* Kept in reverse document order. */
   for (int32_t i = n - 1; ok && i >= 0; i--) {
      ok = ReadStorage(found->nodesetval->nodeTab[i], &desc->storages[desc->numStorages]);
      if (ok) {
         desc->numStorages++;
      }
   }
   xmlXPathFreeObject(found);
   return ok;
}

// Compares GUIDs as plain text, so letter case and braces must agree.
const ParallelsImage *ImageOf(const ParallelsStorage *storage, const char *guid)
{
   for (int32_t i = 0; i < storage->numImages; i++) {
      if (strcmp(storage->images[i].guid, guid) == 0) {
         return &storage->images[i];
      }
   }
   return nullptr;
}

} // namespace

extern "C" {

// Reads parameters, snapshots and storages in that order and stops at the first failure. What was
// read by then sits in desc with matching counts, so one call of ParallelsDescriptorFree undoes
// it. A file without snapshots or storages is refused.
bool ParallelsDescriptorParse(const char *path, ParallelsDescriptor *desc)
{
   *desc = {};
   InitXml();
   /* No entity substitution, no DTD, no network: the file is data from outside. */
   xmlDoc *doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                               XML_PARSE_NOWARNING);
   if (doc == nullptr) {
      return false;
   }
   xmlXPathContext *context = xmlXPathNewContext(doc);
   bool ok = context != nullptr && ReadParameters(context, desc) && ReadSnapshots(context, desc) &&
             desc->numSnapshots > 0 && ReadStorages(context, desc);
   // The context refers to the document, so it goes first. desc holds copies only and outlives
   // both.
   xmlXPathFreeContext(context);
   xmlFreeDoc(doc);
   if (!ok) {
      ParallelsDescriptorFree(desc);
   }
   return ok;
}

// Turns the file name into a snapshot GUID, then follows that snapshot across the storages. The
// list holds copies, so it stays valid after desc is freed. A file name found in no storage gives
// false.
bool ParallelsDescriptorGetSnapshotExtents(const ParallelsDescriptor *desc, const char *file,
                                           ParallelsExtentList **list, int32_t *count)
{
   *list = nullptr;
   *count = 0;
   const char *snapshot = nullptr;
   for (int32_t s = 0; snapshot == nullptr && s < desc->numStorages; s++) {
      for (int32_t i = 0; i < desc->storages[s].numImages; i++) {
         if (strcmp(desc->storages[s].images[i].file, file) == 0) {
            snapshot = desc->storages[s].images[i].guid;
            break;
         }
      }
   }
   if (snapshot == nullptr) {
      return false;
   }
   // Points at the link to fill next, so extents are appended in disk order without walking the
   // list.
   ParallelsExtentList **tail = list;
   uint32_t position = 0;
   // Each round takes the storage that starts exactly where the last one ended. Storages 1000 to
   // 5000 and 0 to 1000 with a Disk_size of 5000 give two extents, whatever order they are kept
   // in. A Disk_size of 0 gives an empty list and true.
   while (position < desc->diskSize) {
      const ParallelsStorage *storage = nullptr;
      for (int32_t s = 0; s < desc->numStorages; s++) {
         if (desc->storages[s].start == position) {
            storage = &desc->storages[s];
            break;
         }
      }
      // No storage starting here means a gap in the disk; no image means the snapshot has no file
      // for this range. Either one fails the call, and the extents built so far are freed.
      const ParallelsImage *image = storage != nullptr ? ImageOf(storage, snapshot) : nullptr;
      /* A storage that does not move forward would never reach the end. */
      if (image == nullptr || storage->end <= position) {
         ParallelsDescriptorFreeExtentList(*list);
         *list = nullptr;
         *count = 0;
         return false;
      }
      ParallelsExtentList *e =
         static_cast<ParallelsExtentList *>(Mem_CallocOrPanic(1, sizeof(ParallelsExtentList)));
      *e = {Mem_StrdupOrPanic(image->guid), Mem_StrdupOrPanic(image->type),
            Mem_StrdupOrPanic(image->flags), Mem_StrdupOrPanic(image->file), storage->start,
            storage->end, storage->blockSize, nullptr};
      *tail = e;
      tail = &e->next;
      (*count)++;
      position = storage->end;
   }
   return true;
}

// False means the GUID is unknown or its parent has no image; true with NULL means a root. A
// returned name belongs to desc, so the caller must not free it or use it after
// ParallelsDescriptorFree.
bool ParallelsDescriptorGetParentGUID(const ParallelsDescriptor *desc, const char *guid,
                                      const char **parentFile)
{
   *parentFile = nullptr;
   const char *parent = nullptr;
   for (int32_t i = 0; i < desc->numSnapshots; i++) {
      if (strcmp(desc->snapshots[i].guid, guid) == 0) {
         parent = desc->snapshots[i].parentGuid;
         break;
      }
   }
   if (parent == nullptr) {
      return false;
   }
   if (strcmp(parent, kNoParent) == 0) {
      return true;
   }
   // The first storage holding an image of the parent supplies the name, so with several storages
   // this is the file of just one of them.
   for (int32_t s = 0; s < desc->numStorages; s++) {
      const ParallelsImage *image = ImageOf(&desc->storages[s], parent);
      if (image != nullptr) {
         *parentFile = image->file;
         return true;
      }
   }
   return false;
}

// Relies on the counts covering only finished entries. desc is zeroed at the end, so no freed
// pointer is left in it.
void ParallelsDescriptorFree(ParallelsDescriptor *desc)
{
   for (int32_t i = 0; i < desc->numSnapshots; i++) {
      Mem_Free(desc->snapshots[i].guid);
      Mem_Free(desc->snapshots[i].parentGuid);
   }
   Mem_Free(desc->snapshots);
   for (int32_t i = 0; i < desc->numStorages; i++) {
      FreeStorage(&desc->storages[i]);
   }
   Mem_Free(desc->storages);
   *desc = {};
}

void ParallelsDescriptorFreeExtentList(ParallelsExtentList *list)
{
   while (list != nullptr) {
      // Fetched before the node is freed, as the link is inside it.
      ParallelsExtentList *next = list->next;
      Mem_Free(list->guid);
      Mem_Free(list->type);
      Mem_Free(list->flags);
      Mem_Free(list->file);
      Mem_Free(list);
      list = next;
   }
}

} // extern "C"
