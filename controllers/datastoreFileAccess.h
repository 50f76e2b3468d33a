/*
 * One file of a datastore reached over the management server's datastore HTTP file interface:
 * "/folder/<path>?dcPath=<datacenter path>&dsName=<datastore name>", each piece of the path
 * escaped once, the datacenter path and the datastore name escaped once (encoding mode 1) or
 * twice (mode 0, which servers other than 6.7 and 6.7.1 decode twice).
 *
 * The file name is a datastore path, "[<datastore>] <path>". A name with "[" and no "]" (or a
 * "]" before the "["): KltSdkClient::KltSdkException "Fail to get datastore name", before any
 * request. A name with a "]" and no "[" names the datastore by the text before the "]"; one
 * with neither is both the datastore name and the path.
 *
 * Server calls: each transfer reads the datacenter's name and walks its parents (one name and
 * one parent read per folder) up to the root folder, then one GET or PUT. Lines go to the
 * connection's logger.
 */
#pragma once

#include <cstdint>
#include <string>

#include "kltSdkClient/rpcConnection.h"
#include "zyl/zylTypes.h"

namespace YoxRuveDodCommon::Util {

/* Encoding mode 0: the query values are escaped twice; 1: once. */
inline constexpr int32_t kDoubleEncoding = 0;
inline constexpr int32_t kSingleEncoding = 1;

struct DatastoreUrlParts {
   std::string prefix;
   std::string path;
   std::string datastoreName;
   /* Folders below the root folder and the datacenter's name, joined by "/". */
   std::string datacenterPath;
};

/* Removes white space (as isspace has it) at both ends, in place. */
void TrimSpaces(std::string &text);

class DatastoreFileAccess {
public:
   DatastoreFileAccess(KltSdkClient::RpcConnection *connection, std::string fileName,
                       Pendrix::Ref<Zyl::Datacenter> datacenter, int32_t encodingMode);

   /* The file's bytes; KltSdkClient::KltSdkException "Could not retrieve tvdk file." for none. */
   void Download(std::string &text);
   void Upload(const std::string &text);

   DatastoreUrlParts GetUrlParts();
   std::string BuildRequestPath(const DatastoreUrlParts &parts) const;

private:
   std::string mFileName;
   Pendrix::Ref<KltSdkClient::RpcConnection> mConnection;
   Pendrix::Ref<Zyl::Datacenter> mDatacenter;
   int32_t mEncodingMode;
};

} // namespace YoxRuveDodCommon::Util
