/*
 * A disk's metadata (its disk database) over an NFC session to the host that serves the disk:
 * one descriptor file per call, opened on the host's file server (flags 5 for a first-class
 * disk's file, 7 for a virtual machine's, 3 for a write), its keys listed and read, or the
 * changes set in ascending key order, then the file closed.
 *
 * A reply is an error when the call fails or the low byte of the server's error code is not 0.
 * Open failures raise KltSdkClient::KltSdkException "Could not open disk for metadata
 * retrieval." (nothing to close); listing, reading or writing failures close the file first and
 * raise "Failed to get disk database using NFC." (the write says the same). A close that fails
 * is ignored; nothing is retried. A listed key whose value the server reports missing is
 * skipped.
 */
#pragma once

#include <string>

#include "controllers/diskNfcTicket.h"
#include "controllers/diskSpec.h"
#include "kltSdkClient/rpcConnection.h"

struct NfcSession;

namespace YoxRuveDodCommon {

/* Reads the file's keys into metadata: a key already there gets the file's value. */
void NfcGetDiskDB(const std::string &filePath, NfcSession *session, bool firstClassDisk,
                  Controller::DiskDB &metadata);

/* Writes the changes; pairs before a refused one stay written, those after are not sent. */
void NfcSetDiskDB(const std::string &filePath, NfcSession *session,
                  const Controller::DiskDB &changes);

/*
 * Connects with the ticket, reads the virtual machine disk file's metadata and closes the
 * session and its daemon connection, also when the read throws. The connection's logger gets
 * the level-5 line "Established NFC session for metadata read.".
 */
void NfcGetDiskDBWithTicket(KltSdkClient::RpcConnection &connection, const DiskNfcTicket &ticket,
                            const std::string &filePath, bool sslOnly,
                            Controller::DiskDB &metadata);

} // namespace YoxRuveDodCommon
