/*
 * Builds and converts disk images with qemu's tools, moves bytes between files and memory, and
 * drives an extent one request at a time. The fixture starts the I/O manager and object library,
 * then puts StandInLinkOps into mLink, which must happen before a request is sent. Transfer passes
 * a request to the extent's RWv; runs that the extent hands to the link arrive in
 * StandInParentRWv, which sends them to DoRWv or serves them itself, and the result reaches an
 * IODone on Transfer's stack.
 */
#include "vhdImages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/base/ruveDodState.h"
#include "ioDone.h"

namespace RuveDodTest {

bool Shell(const std::string &command)
{
   return std::system(command.c_str()) == 0;
}

std::string ShellOutput(const std::string &command)
{
   std::string out;
   FILE *pipe = popen(command.c_str(), "r");
   if (pipe == nullptr) {
      return out;
   }
   char buffer[4096];
   size_t got = 0;
   while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, got);
   }
   pclose(pipe);
   return out;
}

std::vector<uint8_t> ReadWholeFile(const std::string &path)
{
   // A file that cannot be opened gives an empty vector, the same as an empty file.
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t Le32(const Bytes &b, size_t at)
{
   // Copying allows any alignment of at, but nothing checks that four bytes remain there in b.
   uint32_t v;
   memcpy(&v, b.data() + at, 4);
   return v;
}

uint64_t Le64(const Bytes &b, size_t at)
{
   uint64_t v;
   memcpy(&v, b.data() + at, 8);
   return v;
}

void Put32(Bytes &b, size_t at, uint32_t v)
{
   memcpy(b.data() + at, &v, 4);
}

void Put64(Bytes &b, size_t at, uint64_t v)
{
   memcpy(b.data() + at, &v, 8);
}

void WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
   // The temporary stream closes at the end of this statement, so the file is complete on return.
   std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
}

Bytes QemuRawImage(const std::string &image, const char *format)
{
   const std::string raw = image + ".raw";
   EXPECT_TRUE(Shell("qemu-img convert -f " + std::string(format) + " -O raw '" + image +
                     "' '" + raw + "'"));
   Bytes bytes = ReadWholeFile(raw);
   std::remove(raw.c_str());
   return bytes;
}

bool MakeDifferencingVhd(const std::string &dir, const std::string &qemuWrites,
                         const std::string &blocks)
{
   const std::string parent = dir + "/parent.vhd";
   if (!Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + parent + "' 8M") ||
       !Shell("qemu-io -f vpc -c 'write -P 0x51 0 3m' " + qemuWrites + " '" + parent +
              "' >/dev/null")) {
      return false;
   }
   const Bytes parentRaw = QemuRawImage(parent, "vpc");
   WriteWholeFile(dir + "/parent.raw", parentRaw);
   // The size comes from the converted parent, not from the 8M asked for, so child and parent
   // agree on whatever size qemu chose. The doubled backslash is JSON's escape for one. The whole
   // text goes to the shell in single quotes, so dir and blocks must hold none.
   const std::string json = R"({"size": )" + std::to_string(parentRaw.size()) +
                            R"(, "block": 2097152, "type": 4, "parent_raw": ")" + dir +
                            R"(/parent.raw", "parent_name": "parent.vhd",
                                "locators": [["W2ru", ".\\parent.vhd"]], "blocks": )" +
                            blocks + "}";
   return Shell("python3 '" GZA_SOURCE_DIR "/lib/ruvedod/ops/tests/support/vhd_fixture.py' '" + dir +
                "/child.vhd' '" + json + "'");
}

namespace {

RuveDodError StandInParentRWv(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                              RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *,
                              uint32_t rwFlags)
{
   // The cast depends on link being the first member of StandInLink.
   StandInLink *standIn = reinterpret_cast<StandInLink *>(link);
   standIn->runs.push_back({mode, iov->startSector, iov->numSectors});
   const bool zeroWrite = iov->read == 0 && IOV_IsAllZero(iov);
   RuveDodError result = RUVEDOD_ASYNC;
   // A zero write under a parent in mode LINK_RUN_FROM_PARENT still goes to the extent, since
   // dropping it would let the parent's old data show through.
   if (mode == LINK_RUN_IN_EXTENT ||
       (iov->read == 0 && !(zeroWrite && (!standIn->hasParent || mode == LINK_RUN_ZEROS)))) {
      /* As the chain does: the extent's own data, and writes that must reach it. */
      result = extent->ops->DoRWv(extent, chain, iov, completion, rwFlags);
   } else {
      std::vector<uint8_t> bytes(iov->numBytes, 0);
      if (mode == LINK_RUN_FROM_PARENT && iov->read != 0) {
         const uint64_t offset = iov->startSector * 512;
         // Bytes beyond the parent's end keep their zeros: with startSector 3 and a parent of 2048
         // bytes, offset is 1536 and only 512 bytes are copied.
         for (uint64_t i = 0; i < bytes.size() && offset + i < standIn->parent.size(); i++) {
            bytes[i] = standIn->parent[offset + i];
         }
      }
      if (iov->read != 0) {
         IOV_ScatterFromBuffer(bytes.data(), bytes.size(), iov->entries, iov->numEntries);
      }
      DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   }
   // The run is freed on both branches, even after an error, so the extent must not use it once it
   // has handed it over.
   IOV_Free(iov);
   return result;
}

} // namespace

const DiskLinkInterface StandInLinkOps = {
   .typeName = "link",
   .ParentRWv = StandInParentRWv,
};

void VhdExtentTest::SetUp()
{
   AIOMgr_Init();
   ObjLib_Init();
   mLink.link.ops = &StandInLinkOps;
}

void VhdExtentTest::TearDown()
{
   Platform_SyscallRestoreAll();
   ObjLib_Exit();
   AIOMgr_Exit();
}

RuveDodError VhdExtentTest::Open(const ExtentInterface &table, const std::string &name,
                                 uint32_t openFlags, Extent **extent, uint64_t sectors,
                                 uint32_t access)
{
   ExtentOpenParams params = {openFlags, access, 0, sectors, 0};
   const std::string line = "\"" + name + "\"";
   return table.Open(&params, line.c_str(), mDir.Path().c_str(), 16, nullptr, extent);
}

RuveDodError VhdExtentTest::Transfer(Extent *extent, uint64_t sector,
                                     std::vector<uint8_t> &buffer, bool read)
{
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, sector, buffer.size() / 512, 512, buffer.data(), read ? 1 : 0);
   IODone done;
   /* Freed when it completes, as a pooled request record goes back to its pool: a second
    * completion of the same request is a use after free (seen by ASan). */
   RuveDodIOCompletion *completion =
      static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *completion));
   *completion = {iov.numBytes, RUVEDOD_SUCCESS, RecordIODone, &done, 1, 0, 0};
   mLink.extent = extent;
   /* The request's vector goes to the extent, which hands it on or frees it. */
   RuveDodError started = extent->ops->RWv(extent, &mLink.link, nullptr, IOV_Clone(&iov),
                                           completion, nullptr, 0);
   // Any other result means that no completion will follow, so the record is freed here.
   if (started != RUVEDOD_ASYNC) {
      Mem_Free(completion);
      return started;
   }
   extent->ops->WaitForIO(extent);
   EXPECT_EQ(1, done.calls);
   // RUVEDOD_ASYNC stands for a wrong number of completions, so a caller that expects success or a
   // particular error fails too.
   return done.calls == 1 ? done.error : RUVEDOD_ASYNC;
}

std::vector<uint8_t> VhdExtentTest::ReadAll(Extent *extent, uint64_t sectors, uint64_t chunk)
{
   std::vector<uint8_t> all;
   all.reserve(sectors * 512);
   // The last request is shorter: 5000 sectors in chunks of 2048 give 2048, 2048 and 904. A failed
   // chunk is still appended, which keeps later chunks at their offsets; chunk must not be 0.
   for (uint64_t sector = 0; sector < sectors; sector += chunk) {
      std::vector<uint8_t> piece(std::min(chunk, sectors - sector) * 512);
      EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, sector, piece, true)) << sector;
      all.insert(all.end(), piece.begin(), piece.end());
   }
   return all;
}

std::vector<uint8_t> VhdExtentTest::QemuRaw(const std::string &image, const char *format)
{
   return QemuRawImage(image, format);
}

} // namespace RuveDodTest
