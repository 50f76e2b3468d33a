/*
 * Legacy descriptors: the line-oriented form that came before the key-based text. The file
 * form (DRIVETYPE lines) lists the flat files of a disk; the device form (DEVICE lines) maps
 * ranges of a host drive, the unmapped ranges as no-access extents. Both read into the
 * ordinary record; writing back only refreshes the two version lines.
 */
#include "ruvedod/descriptor/descriptorLegacy.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "misc/container/dynbuf.h"
#include "misc/container/lineInput.h"
#include "misc/text/fileStdio.h"
#include "misc/win32/w32util.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "string/str.h"

namespace {

// Recognises and parses the old line-based disk descriptors and refreshes their version lines.
// DescriptorOpenLegacy lets DescriptorIsLegacy choose the form and then reads the text again:
// CommonLine takes the shared lines, the rest go to FileFormLine or DeviceLine. LegacyParse
// carries the count of covered sectors from line to line, so extents must come in ascending order,
// and Finish adds the tail and the fixed header values. A Failure collects the reason and error
// for the end. Extents are opened only once the whole text has parsed. Writing back copies the
// file's own lines instead of rebuilding them.
const int kRecognitionLines = 22;
// Tested before a file-form extent is added: the 10000th is accepted, the next one is refused.
const int32_t kMaxExtents = 10000;
const size_t kMaxDeviceName = 64;
const size_t kMaxWriteBackLine = 8192;

bool StartsWith(const char *line, const char *word)
{
   return strncmp(line, word, strlen(word)) == 0;
}

// True for the empty string too, since strspn then stops at the NUL.
bool IsBlank(const char *line)
{
   return line[strspn(line, " \t\r\n")] == '\0';
}

const char *SkipBlanks(const char *p)
{
   return p + strspn(p, " \t");
}

/* A failed parse: its reason, and the error when it is not INVALIDDISK. */
struct Failure {
   const char *reason = nullptr;
   RuveDodError error = RUVEDOD_SUCCESS;
};

// Records the failure and returns false, so a parser can return the call itself.
bool Fail(Failure *failure, const char *reason, RuveDodError error = RUVEDOD_INVALIDDISK)
{
   failure->reason = reason;
   failure->error = error;
   return false;
}

/* The lines every legacy form shares; true when the line was one of them. */
bool CommonLine(Descriptor *desc, const char *line)
{
   int value = 0;
   // The two version lines start with '#' and would pass as comments, so they must be tried before
   // the general test below.
   if (sscanf(line, "#vm|VERSION %d", &value) == 1) {
      DDB_Set(desc->ddb, "virtualHWVersion", "%d", value);
      return true;
   }
   if (sscanf(line, "#vm|TOOLSVERSION %d", &value) == 1) {
      DDB_Set(desc->ddb, "toolsVersion", "%d", value);
      return true;
   }
   // The capacity line also starts with '#' but has a meaning in the file form, so it is left for
   // FileFormLine.
   return IsBlank(line) || (line[0] == '#' && !StartsWith(line, "#vm|CAPACITY"));
}

/* The running state of a parse. */
struct LegacyParse {
   // Has no default: DescriptorIsLegacy must set it before the first line is parsed.
   bool fileForm;
   bool sawDriveType = false;
   bool sawCapacity = false;
   // Also the first sector that the next extent may start at.
   uint64_t running = 0;        /* sectors covered so far */
   std::string device;          /* the device form's drive path */
   uint64_t deviceSectors = 0;
};

/* The access of a permission word (taken and freed); 0 for a word of neither form. */
uint32_t Permission(char *perm, bool deviceForm)
{
   uint32_t access = 0;
   if (strcmp(perm, "RDONLY") == 0) {
      access = EXTENT_ACCESS_RDONLY;
   } else if (strcasecmp(perm, "ACCESS") == 0) {
      access = EXTENT_ACCESS_RW;
   } else if (deviceForm && strncasecmp(perm, "NO_ACCESS", strlen("NO_ACCESS")) == 0) {
      access = EXTENT_ACCESS_NOACCESS;
   }
   Mem_Free(perm);
   return access;
}

// The line and the detail go to the log here, because the Failure keeps only the general reason.
bool LineError(const char *line, const char *what, Failure *failure)
{
   Log("RUVEDOD-DSCPTR: Failed to parse descriptor line in legacy %s:%s\n", line, what);
   return Fail(failure, "Wrong format in descriptor line.");
}

bool FileFormLine(Descriptor *desc, LegacyParse *parse, const char *line, Failure *failure)
{
   int value = 0;
   // Room for the 16 characters that %16s may store, and the NUL.
   char word[17] = {};
   // The number is tested for 0 but not stored; the record's sectors come from the extent lines.
   if (sscanf(line, "#vm|CAPACITY %d", &value) == 1 || sscanf(line, "CAPACITY %d", &value) == 1) {
      if (value == 0) {
         return Fail(failure, "Capacity of 0 sectors.");
      }
      if (parse->sawCapacity) {
         Log("RUVEDOD-DSCPTR: Overwrote capacity by the new format; previous was %I64u\n",
             static_cast<uint64_t>(value));
      }
      parse->sawCapacity = true;
      return true;
   }
   const struct {
      const char *format;
      const char *key;
   } geometry[] = {{"CYLINDERS %d", "geometry.cylinders"},
                   {"HEADS %d", "geometry.heads"},
                   {"SECTORS %d", "geometry.sectors"}};
   for (const auto &g : geometry) {
      if (sscanf(line, g.format, &value) == 1) {
         DDB_Set(desc->ddb, g.key, "%d", value);
         return true;
      }
   }
   if (sscanf(line, "DRIVETYPE %16s", word) == 1) {
      // Only scsi, in either case, gives buslogic; any other word gives ide.
      DDB_Set(desc->ddb, "adapterType", "%s", strcasecmp(word, "scsi") == 0 ? "buslogic" : "ide");
      parse->sawDriveType = true;
      return true;
   }
   char *perm = nullptr;
   char *name = nullptr;
   uint64_t first = 0;
   uint64_t count = 0;
   const char *what = nullptr;
   // In this form the second number is a count. A line without it parses with a count of 0 and is
   // refused below.
   if (!DescriptorParseLegacyExtentLine(line, true, &perm, &name, &first, &count, &what)) {
      return LineError(line, what, failure);
   }
   const uint32_t access = Permission(perm, false);
   bool ok = true;
   if (access == 0) {
      ok = Fail(failure, "Unknown permStr.");
   } else if (first != parse->running || count == 0) {
      ok = Fail(failure, "Bad format in descriptor line.");
   } else if (desc->numExtents >= kMaxExtents) {
      ok = Fail(failure, "Too many extents.");
   }
   if (ok) {
      // The name is always written in quotes, with offset 0, however the legacy line had it.
      DescriptorAddExtent(desc, EXTENT_TYPE_FLAT, access, count,
                          Str_AllocPrintf(nullptr, "\"%s\" 0 ", name));
      parse->running += count;
   }
   // Reached on success and failure alike; the record has its own text with the name copied into
   // it.
   Mem_Free(name);
   return ok;
}

/*
 * The drive a DEVICE line names: PhysicalDrive<N> is that drive, any other name a device
 * node under /dev, whose facts are those of the drive it is.
 */
RuveDodError DeviceFacts(const std::string &path, HostDiskFacts *facts)
{
   // A path that is already a physical drive is used as it is. Otherwise the node must exist and
   // be a block device, and its major and minor numbers give the disk number from which the drive
   // path is built.
   std::string drive = path;
   if (!HostDisk_IsPhysicalDrivePath(path.c_str())) {
      struct stat st = {};
      if (Platform_Stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
         return RUVEDOD_INVALIDDEVICE;
      }
      drive = "\\\\.\\PhysicalDrive" +
              std::to_string(W32Util_DiskNumber(major(st.st_rdev), minor(st.st_rdev)));
   }
   const ObjLibError result = HostDisk_GetFacts(drive.c_str(), facts);
   return result == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(result);
}

// Takes either the DEVICE line, which fixes the drive, its geometry and its size, or a range line
// with a first and a last sector, both included. The DEVICE line has to come first, since ranges
// are checked against the drive's size.
bool DeviceLine(Descriptor *desc, LegacyParse *parse, const char *line, Failure *failure)
{
   if (StartsWith(line, "DEVICE")) {
      char name[257] = {};
      // Reads up to 256 characters, so an overlong name is seen as such by the length test below
      // instead of being cut to a valid one.
      if (sscanf(line + strlen("DEVICE"), " %256s", name) != 1) {
         return LineError(line, "Perm Line Error", failure);
      }
      if (strlen(name) > kMaxDeviceName) {
         return Fail(failure, "Extent name too long.");
      }
      parse->device = StartsWith(name, "PhysicalDrive") ? std::string("\\\\.\\") + name
                                                        : std::string("/dev/") + name;
      HostDiskFacts facts = {};
      const RuveDodError err = DeviceFacts(parse->device, &facts);
      if (err != RUVEDOD_SUCCESS) {
         return Fail(failure, "Couldn't get Device Facts", err);
      }
      // Ranges are counted in 512-byte sectors, so a drive with any other logical or physical size
      // is refused.
      if (facts.logicalSectorSize != 512 || facts.physicalSectorSize != 512) {
         return Fail(failure, "Unsupported sector size");
      }
      DDB_Set(desc->ddb, "geometry.cylinders", "%u", facts.physical.cylinders);
      DDB_Set(desc->ddb, "geometry.heads", "%u", facts.physical.heads);
      DDB_Set(desc->ddb, "geometry.sectors", "%u", facts.physical.sectorsPerTrack);
      DDB_Set(desc->ddb, "geometry.biosCylinders", "%u", facts.bios.cylinders);
      DDB_Set(desc->ddb, "geometry.biosHeads", "%u", facts.bios.heads);
      DDB_Set(desc->ddb, "geometry.biosSectors", "%u", facts.bios.sectorsPerTrack);
      DDB_Set(desc->ddb, "adapterType", "%s", facts.ide ? "ide" : "buslogic");
      // Whole sectors only: 1048576 bytes give 2048, and a rest below 512 bytes is dropped.
      parse->deviceSectors = facts.capacityBytes / 512;
      return true;
   }
   char *perm = nullptr;
   uint64_t first = 0;
   uint64_t last = 0;
   const char *what = nullptr;
   // No name is expected here, and the second number is the last sector, not a count.
   if (!DescriptorParseLegacyExtentLine(line, false, &perm, nullptr, &first, &last, &what)) {
      return LineError(line, what, failure);
   }
   const uint32_t access = Permission(perm, true);
   if (access == 0) {
      return Fail(failure, "Unknown permStr.");
   }
   if (parse->device.empty()) {
      return Fail(failure, "Device not found.");
   }
   /* A range must follow the ones before it and end within the drive. */
   if (first < parse->running || last < first || last >= parse->deviceSectors) {
      return Fail(failure, "Bad offset in descriptor line.");
   }
   // Fills the hole before the range. With nothing covered yet, ACCESS 100 199 first gives a
   // no-access extent of 100 sectors at 0, then 100 accessible sectors at 100, and the running
   // total becomes 200.
   if (first > parse->running) {
      DescriptorAddExtent(desc, EXTENT_TYPE_FLAT, EXTENT_ACCESS_NOACCESS, first - parse->running,
                          Str_AllocPrintf(nullptr, "\"%s\" %" PRIu64 " ", parse->device.c_str(),
                                          parse->running));
   }
   // The count is last - first + 1 because both ends belong to the range.
   DescriptorAddExtent(desc, EXTENT_TYPE_FLAT, access, last - first + 1,
                       Str_AllocPrintf(nullptr, "\"%s\" %" PRIu64 " ", parse->device.c_str(),
                                       first));
   parse->running = last + 1;
   return true;
}

// Closes the parse with the checks that need the whole text and the values no legacy line gives: a
// CID of 0 and no parent.
bool Finish(Descriptor *desc, LegacyParse *parse, Failure *failure)
{
   if (parse->fileForm && !parse->sawDriveType) {
      return Fail(failure, "No driveType.");
   }
   // Covers the rest of the drive: with 1000 sectors and 200 covered, 800 no-access sectors are
   // added at 200. A DEVICE line without ranges thus still gives one extent over the whole drive.
   if (!parse->fileForm && !parse->device.empty() && parse->running < parse->deviceSectors) {
      DescriptorAddExtent(desc, EXTENT_TYPE_FLAT, EXTENT_ACCESS_NOACCESS,
                          parse->deviceSectors - parse->running,
                          Str_AllocPrintf(nullptr, "\"%s\" %" PRIu64 " ", parse->device.c_str(),
                                          parse->running));
   }
   if (desc->numExtents == 0) {
      return Fail(failure, "No extent.");
   }
   desc->CID = 0;
   desc->parentCID = 0xFFFFFFFF;
   desc->createType =
      parse->fileForm ? RUVEDOD_CREATE_LEGACY_FLAT_SPLIT : RUVEDOD_CREATE_LEGACY_FLAT_SINGLE;
   return true;
}

void CloseObject(Descriptor *desc)
{
   if (!desc->objectOpen) {
      return;
   }
   const ObjLibError closed = ObjLib_Close(&desc->object);
   // Cleared even when the close failed, so the object is not closed a second time; the failure is
   // only logged.
   desc->objectOpen = 0;
   if (closed != OBJLIB_SUCCESS) {
      Log("RUVEDOD-DSCPTR:%s: Failed to close: %s (%I64u)\n", "DescriptorOpenLegacy",
          ObjLib_ErrorMessage(closed), static_cast<uint64_t>(closed));
   }
}

} // namespace

extern "C" {

// Looks at the first lines only. A first meaningful line of the form version=N marks the normal
// text, and exactly one of DEVICE and DRIVETYPE must occur: with both or neither the result is
// false. The form is stored whatever the result.
bool DescriptorIsLegacy(Descriptor *desc, bool *isFileForm)
{
   DescriptorLineReader *reader = DescriptorAllocGetLine(desc);
   uint32_t state = DESCRIPTOR_LINE_MORE;
   bool device = false;
   bool driveType = false;
   bool meaningful = false;
   bool normal = false;
   char *line;
   // The count is tested before a line is fetched, so no line is read and then left unfreed at the
   // limit.
   for (int n = 0; n < kRecognitionLines && (line = DescriptorFileGetLine(reader, &state)); n++) {
      if (!meaningful && line[0] != '#' && !IsBlank(line)) {
         int version = 0;
         meaningful = true;
         normal = sscanf(line, "version=%d", &version) == 1;
      }
      device = device || StartsWith(line, "DEVICE");
      driveType = driveType || StartsWith(line, "DRIVETYPE");
      Mem_Free(line);
   }
   DescriptorFreeGetLine(reader);
   if (isFileForm != nullptr) {
      *isFileForm = driveType;
   }
   return !normal && device != driveType;
}

// Splits a line into permission word, optional name and one or two numbers. On success the caller
// owns the word and the name; on failure both are NULL and the reason is set. The reason is not
// written on success.
bool DescriptorParseLegacyExtentLine(const char *line, bool withName, char **perm,
                                     char **fileName, uint64_t *first, uint64_t *second,
                                     const char **reason)
{
   *perm = nullptr;
   if (fileName != nullptr) {
      *fileName = nullptr;
   }
   const char *p = SkipBlanks(line);
   const size_t permLength = strcspn(p, " \t\r\n");
   const char *rest = SkipBlanks(p + permLength);
   // The word must be followed by something on the same line.
   if (permLength == 0 || *rest == '\0' || *rest == '\r' || *rest == '\n') {
      *reason = "Perm Line Error";
      return false;
   }
   char *name = nullptr;
   if (withName) {
      size_t nameLength;
      if (*rest == '"') {
         const char *close = strchr(rest + 1, '"');
         if (close == nullptr) {
            *reason = "FileName error";
            return false;
         }
         name = Mem_StrndupOrPanic(rest + 1, static_cast<size_t>(close - rest - 1));
         // Counts both quotes, so the scan goes on behind the closing one. For the quoted name a b
         // the copy is 3 characters long and the scan moves on by 5.
         nameLength = static_cast<size_t>(close - rest + 1);
      } else {
         nameLength = strcspn(rest, " \t\r\n");
         name = Mem_StrndupOrPanic(rest, nameLength);
      }
      rest = SkipBlanks(rest + nameLength);
   }
   *second = 0;
   // Only the first number is required; the second was set to 0 above and stays so when it is
   // absent.
   if (sscanf(rest, "%" SCNu64 " %" SCNu64, first, second) < 1) {
      Mem_Free(name);
      *reason = "FirstSecond error";
      return false;
   }
   *perm = Mem_StrndupOrPanic(p, permLength);
   if (fileName != nullptr) {
      *fileName = name;
   } else {
      Mem_Free(name);
   }
   return true;
}

RuveDodError DescriptorOpenLegacy(Descriptor *desc, uint32_t openFlags, Extent **firstExtent)
{
   LegacyParse parse;
   // Called for the form only; its verdict is not used, and a text without a DRIVETYPE line is
   // parsed as the device form.
   DescriptorIsLegacy(desc, &parse.fileForm);
   DescriptorLineReader *reader = DescriptorAllocGetLine(desc);
   uint32_t state = DESCRIPTOR_LINE_MORE;
   Failure failure;
   bool ok = true;
   char *line;
   while (ok && (line = DescriptorFileGetLine(reader, &state)) != nullptr) {
      if (!CommonLine(desc, line)) {
         // The first failing line ends the loop through ok; the line itself is still freed below.
         ok = parse.fileForm ? FileFormLine(desc, &parse, line, &failure)
                             : DeviceLine(desc, &parse, line, &failure);
      }
      Mem_Free(line);
   }
   // The reader returns NULL at the end and on a read error alike, and only the state tells them
   // apart. Without this test a cut-off text could pass as a whole one.
   if (ok && state == DESCRIPTOR_LINE_ERROR) {
      ok = Fail(&failure, "Failed to read the descriptor.");
   }
   ok = ok && Finish(desc, &parse, &failure);
   DescriptorFreeGetLine(reader);
   // Closed on success and failure alike, and before the extents are opened.
   CloseObject(desc);
   if (!ok) {
      Log("RUVEDOD-DSCPTR: Failed to parse in legacy mode : %s\n", failure.reason);
      // The parsers' default is the bare code and is made into a full error here; an error from
      // DeviceFacts is returned as it came.
      return failure.error == RUVEDOD_INVALIDDISK ? RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0)
                                                  : failure.error;
   }
   Log("RUVEDOD-DSCPTR: Parsed successfully in legacy mode.\n");
   // Without an output for the extents the call only parses the text into the record.
   if (firstExtent != nullptr) {
      return DescriptorOpenExtents(desc, openFlags, nullptr, firstExtent);
   }
   return RUVEDOD_SUCCESS;
}

// Reads the file as it is, leaves out its version lines, and appends new ones from the DDB at the
// end. A version the DDB lacks is therefore dropped, and the other lines keep their order.
RuveDodError DescriptorWriteLegacy(Descriptor *desc, bool compare)
{
   FILE *in = File_OpenStdio(desc->path, "r");
   if (in == nullptr) {
      return RuveDodMakeErrorFromLastOsError();
   }
   ByteBuffer text;
   ByteBuffer_Init(&text);
   int read;
   char *line = nullptr;
   size_t length = 0;
   while ((read = StdIO_ReadNextLine(in, &line, kMaxWriteBackLine, &length)) ==
          STDIO_READ_LINE) {
      int value = 0;
      if (sscanf(line, "#vm|VERSION %d", &value) != 1 &&
          sscanf(line, "#vm|TOOLSVERSION %d", &value) != 1) {
         ByteBuffer_Append(&text, line, length);
         // The newline is added again for each line, so a last line that had none gets one.
         ByteBuffer_Append(&text, "\n", 1);
      }
      Mem_Free(line);
      line = nullptr;
   }
   // Closed before the same path is written below.
   fclose(in);
   /* A re-read that stopped early must not replace the file with the part it read. */
   if (read != STDIO_READ_EOF) {
      ByteBuffer_Destroy(&text);
      Log("RUVEDOD-DSCPTR: %s: Failed to read '%s' back.\n", "DescriptorWriteLegacy",
          desc->displayName);
      return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   }
   const struct {
      const char *key;
      const char *format;
   } versions[] = {{"virtualHWVersion", "#vm|VERSION %s\n"},
                   {"toolsVersion", "#vm|TOOLSVERSION %s\n"}};
   for (const auto &v : versions) {
      char *value = DDB_Get(desc->ddb, v.key);
      if (value != nullptr) {
         size_t n = 0;
         char *entry = Str_AllocPrintf(&n, v.format, value);
         ByteBuffer_Append(&text, entry, n);
         Mem_Free(entry);
         Mem_Free(value);
      }
   }
   // The DDB is passed along only when a comparison is wanted.
   const RuveDodError error = DescriptorWriteFromBuffer(
      desc->path, 0, 0, compare ? desc->ddb : nullptr, reinterpret_cast<const char *>(text.data),
      text.size, false, desc->directWrite, desc->path);
   ByteBuffer_Destroy(&text);
   return error;
}

} // extern "C"
