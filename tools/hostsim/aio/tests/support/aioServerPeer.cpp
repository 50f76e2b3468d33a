/*
 * The in-process AIO server for tests, and the disks it serves.
 */
#include "aioServerPeer.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/nfcAio.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"

#include "ssl/ssl.h"
#include "ssl/sslSock.h"
#include "tools/testsupport/test_certificate.h"
#include "tools/testsupport/slots.h"
#include "tools/testsupport/test_environment.h"

namespace HostSimTest {

namespace {

// Stands in for the sleep between handshake steps, so whatever delay is asked for, the call
// returns at once.
void
NoSleep(uint64_t)
{
}

// Both pointers lead to locals of TransferPieces, which stays in its frame until every slot is
// back, so they outlive the last completion.
struct Pieces {
   GzaTest::Slots *slots;
   std::atomic<int> *failures;
};

void
PieceDone(uint32_t result, void *arg, void *)
{
   auto *p = static_cast<Pieces *>(arg);
   // The failure is counted before the slot goes back: the last Give lets TransferPieces read the
   // count and return, which ends the life of both objects.
   if (result != NFC_SUCCESS) {
      (*p->failures)++;
   }
   p->slots->Give();
}

} // namespace

const std::string &
ServerThumbprint()
{
   static std::once_flag once;
   static std::string thumbprint;
   // Runs once per process, however many peers are made; later calls only return the same static
   // string, so the reference stays valid.
   std::call_once(once, [] {
      const std::string &appData = GzaTest::UseTemporaryAppData();
      std::string dir = appData + "/Tarnex";
      // mkdir makes one level at a time, so the parent comes first.
      mkdir(dir.c_str(), 0700);
      dir += "/SSL";
      mkdir(dir.c_str(), 0700);
      GzaTest::TestCertificate cert = GzaTest::MakeTestCertificate(dir);
      GzaTest::WriteFileText(dir + "/rui.crt", GzaTest::ReadFileText(cert.certFile));
      GzaTest::WriteFileText(dir + "/rui.key", GzaTest::ReadFileText(cert.keyFile));
      thumbprint = GzaTest::UpperThumbprint(cert.sha1Thumbprint);
      SSL_InitLibrary(nullptr, nullptr, nullptr);
      SSLSock_SetHandshakePacingForTest(nullptr, NoSleep);
   });
   return thumbprint;
}

int
TransferPieces(NfcAioFile *file, bool read, uint8_t *data, uint32_t length,
               const std::vector<uint64_t> &offsets, int inFlight)
{
   GzaTest::Slots slots(inFlight);
   std::atomic<int> failures{0};
   Pieces pieces{&slots, &failures};
   for (size_t i = 0; i < offsets.size(); i++) {
      // Holds the loop back once inFlight requests are outstanding: with 16 slots, the 17th piece
      // waits for a completion.
      slots.Take();
      if (NfcAio_AIO(file, read ? NFC_AIO_IO_READ : 0, 0, offsets[i], length,
                     data + size_t{length} * i, nullptr, nullptr, PieceDone, &pieces, nullptr,
                     nullptr) != NFC_ASYNC) {
         // PieceDone is not expected for a request that was not taken, so its failure and its slot
         // are settled here; a slot kept would block the drain below for good.
         failures++;
         slots.Give();
      }
   }
   // Holding all inFlight slots at once means no completion is still to come, so data, slots and
   // failures are no longer in use.
   for (int i = 0; i < inFlight; i++) {
      slots.Take();
   }
   return failures.load();
}

void
MakeDisk(const std::string &path, uint32_t createType, uint64_t bytes)
{
   (void)RuveDod_Init();
   NfcFileCreateParams create = {};
   create.path = path.c_str();
   create.createType = createType;
   create.allocation = 3;
   create.paramFlags = RUVEDOD_ADAPTER_LSILOGIC;
   create.extSelector = 0xFFFFFFFFu;
   create.size = bytes;
   NfcErrorCode result = NfcFileDskOps.Create(&create, nullptr);
   // Comes before the check so that the throw, too, leaves Init and Exit paired.
   RuveDod_Exit();
   if (result != NFC_SUCCESS) {
      throw std::runtime_error("cannot make the disk " + path);
   }
}

void
SetDiskEntries(const std::string &path,
               const std::vector<std::pair<std::string, std::string>> &entries)
{
   (void)RuveDod_Init();
   NfcFileOpenParams params = {};
   void *handle = nullptr;
   NfcErrorCode result =
      NfcFileDskOps.Open(path.c_str(), 0, nullptr, &handle, &params, nullptr, nullptr);
   // Stops at the first entry that fails; the ones before it have already been set.
   for (size_t i = 0; result == NFC_SUCCESS && i < entries.size(); i++) {
      result = NfcFileDskOps.DBSet(handle, entries[i].first.c_str(), entries[i].second.c_str(),
                                   nullptr);
   }
   NfcErrorCode closed = NfcFileDskOps.Close(handle, nullptr);
   RuveDod_Exit();
   // A failed close counts as well, even when each entry was accepted.
   if (result != NFC_SUCCESS || closed != NFC_SUCCESS) {
      throw std::runtime_error("cannot set the entries of the disk " + path);
   }
}

AioServerPeer::AioServerPeer(bool tls, const NfcFileOps *rawOps, const NfcFileOps *diskOps)
   : mTls(tls)
{
   // Needed for a plain peer too, since this call also initialises the SSL library.
   ServerThumbprint();
   HostSim::AioServerOptions options;
   options.root = mRoot.Path();
   options.tls = tls;
   options.rawOps = rawOps;
   options.diskOps = diskOps;
   // mServer is declared after mRoot and so is destroyed first, before the directory it serves.
   mServer = std::make_unique<HostSim::AioServer>(options);
}

NfcSession *
AioServerPeer::Connect() const
{
   return HostSim::ConnectAioClient(mServer->Port(), mTls, ServerThumbprint());
}

} // namespace HostSimTest
