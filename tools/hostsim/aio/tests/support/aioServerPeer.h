/*
 * The in-process AIO server for tests: a server certificate in the test's machine-wide data
 * folder, a fresh root, and client sessions that pin the certificate.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/hostsim/aio/aioServer.h"
#include "tools/testsupport/server_process.h"

struct NfcAioFile;
struct NfcSession;

namespace HostSimTest {

/* Sets up TLS once: the certificate and key where server sessions look for them. */
const std::string &ServerThumbprint();

/*
 * Makes a disk of bytes at path through the disk back-end's Create slot (disk-library create
 * types: 2 a sparse disk in one file, 3 a flat one); raises std::runtime_error on failure.
 */
void MakeDisk(const std::string &path, uint32_t createType, uint64_t bytes);
/* Sets disk-database entries of the disk at path, opened for writing through the disk
 * back-end; raises std::runtime_error on failure. */
void SetDiskEntries(const std::string &path,
                    const std::vector<std::pair<std::string, std::string>> &entries);

/*
 * Moves pieces of length bytes between the file and data with at most inFlight requests
 * outstanding: piece i at offsets[i] of the file, at i * length of data (read: into data).
 * Answers the number of pieces that failed, a request not taken as NFC_ASYNC included.
 */
int TransferPieces(NfcAioFile *file, bool read, uint8_t *data, uint32_t length,
                   const std::vector<uint64_t> &offsets, int inFlight);

class AioServerPeer {
public:
   explicit AioServerPeer(bool tls, const NfcFileOps *rawOps = nullptr,
                          const NfcFileOps *diskOps = nullptr);
   HostSim::AioServer &Server() { return *mServer; }
   const std::string &Root() const { return mRoot.Path(); }
   /* A client session after the classic first exchange; NULL on failure. */
   NfcSession *Connect() const;

private:
   bool mTls;
   GzaTest::TempDir mRoot;
   std::unique_ptr<HostSim::AioServer> mServer;
};

} // namespace HostSimTest
