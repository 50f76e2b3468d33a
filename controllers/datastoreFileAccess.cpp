/*
 * Moves the whole content of one datastore file over HTTP. Download and Upload both call
 * GetUrlParts, which splits the bracketed name and reads the datacenter's path from the server,
 * then BuildRequestPath, which escapes and joins those parts without a server call. The resulting
 * request path goes to the connection. The parts are not kept between transfers, so a datacenter
 * renamed or moved in the meantime is found under its new path.
 */
#include "controllers/datastoreFileAccess.h"

#include <cctype>
#include <vector>

#include "base/utilMem.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/stubs.h"
#include "misc/text/httpUtil.h"

namespace YoxRuveDodCommon::Util {

using Pendrix::Ref;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::kLogWarning;

namespace {

/* Deeper than any inventory nests folders: a parent chain this long is a server's loop. */
constexpr int kMaxFolderDepth = 256;

std::string Escaped(const std::string &text)
{
   char *escaped = Http_EscapeUrl(text.c_str(), true);
   if (escaped == nullptr) {
      throw KltSdkClient::KltSdkException("no enough memory");
   }
   // The text is copied first because the C buffer belongs to this function and is gone after
   // Mem_Free.
   std::string result(escaped);
   Mem_Free(escaped);
   return result;
}

} // namespace

void TrimSpaces(std::string &text)
{
   size_t end = text.size();
   // The cast matters: isspace is undefined for negative values, which bytes above 127 become
   // where char is signed.
   while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
      end--;
   }
   size_t begin = 0;
   // Stopping at end makes text of nothing but white space come out empty, with begin equal to
   // end.
   while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
      begin++;
   }
   text = text.substr(begin, end - begin);
}

DatastoreFileAccess::DatastoreFileAccess(KltSdkClient::RpcConnection *connection,
                                         std::string fileName, Ref<Zyl::Datacenter> datacenter,
                                         int32_t encodingMode)
   : mFileName(std::move(fileName)),
     mConnection(connection),
     mDatacenter(std::move(datacenter)),
     mEncodingMode(encodingMode)
{
}

DatastoreUrlParts DatastoreFileAccess::GetUrlParts()
{
   size_t close = mFileName.find(']');
   size_t open = mFileName.find('[');
   DatastoreUrlParts parts;
   parts.prefix = "/folder/";
   if (open != std::string::npos && (close == std::string::npos || close < open)) {
      // The exception does not carry the file name, so this log line is where it can be found.
      mConnection->GetLogger()->Log(kLogWarning, "Not valid fileName format %1", mFileName);
      throw KltSdkClient::KltSdkException("Fail to get datastore name");
   }
   if (close == std::string::npos) {
      parts.datastoreName = mFileName;
      parts.path = mFileName;
   } else {
      // For "[ds1] dir/a.tvdk", open is 0 and close is 4, so first is 1 and the name is the 3
      // characters "ds1". The path starts as " dir/a.tvdk" and loses its leading space in the trim
      // below.
      size_t first = open == std::string::npos ? 0 : open + 1;
      parts.datastoreName = mFileName.substr(first, close - first);
      parts.path = mFileName.substr(close + 1);
   }
   TrimSpaces(parts.datastoreName);
   TrimSpaces(parts.path);

   // The path grows from the bottom up, each folder going in front of what is there: datacenter DC
   // in folder F below the root gives "F/DC".
   std::string datacenterPath = mDatacenter->GetName();
   Ref<Ferun::MoRef> parent = mDatacenter->GetParent();
   for (int depth = 0; parent && depth < kMaxFolderDepth; depth++) {
      Ref<Zyl::ManagedEntity> entity =
         KltSdkClient::Util::MakeStub<Zyl::ManagedEntity>(*mConnection, parent);
      // The parent is read before the name because having no parent is what marks the root folder,
      // whose name is then never requested.
      Ref<Ferun::MoRef> above = entity->GetParent();
      if (!above) {
         break; /* the root folder, which the path leaves out */
      }
      datacenterPath = entity->GetName() + "/" + datacenterPath;
      parent = above;
   }
   parts.datacenterPath = std::move(datacenterPath);
   return parts;
}

std::string DatastoreFileAccess::BuildRequestPath(const DatastoreUrlParts &parts) const
{
   std::vector<std::string> pieces;
   // Splits at each slash so that the separators go back unchanged and just the text between them
   // is escaped. The last piece takes the rest of the string, so an empty path still yields one
   // empty piece.
   for (size_t start = 0;;) {
      size_t slash = parts.path.find('/', start);
      pieces.push_back(parts.path.substr(start, slash == std::string::npos ? slash : slash - start));
      if (slash == std::string::npos) {
         break;
      }
      start = slash + 1;
   }
   /* A path that begins with "/" leaves no trace of its empty first piece. */
   if (pieces.size() > 1 && pieces.front().empty()) {
      pieces.erase(pieces.begin());
   }
   std::string path;
   for (size_t i = 0; i < pieces.size(); i++) {
      if (i > 0) {
         path += '/';
      }
      path += Escaped(pieces[i]);
   }
   std::string datacenterPath = Escaped(parts.datacenterPath);
   std::string datastoreName = Escaped(parts.datastoreName);
   // With percent-encoding, a space is %20 after the first pass and %2520 after the second. The
   // file path above gets one pass in either mode.
   if (mEncodingMode == kDoubleEncoding) {
      datacenterPath = Escaped(datacenterPath);
      datastoreName = Escaped(datastoreName);
   }
   return parts.prefix + path + "?dcPath=" + datacenterPath + "&dsName=" + datastoreName;
}

void DatastoreFileAccess::Download(std::string &text)
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   DatastoreUrlParts parts = GetUrlParts();
   logger->Log(kLogVerbose, "Http retrieve file %1", mFileName);
   std::string requestPath = BuildRequestPath(parts);
   logger->Log(kLogVerbose, "Send http request to %1", requestPath);
   text = mConnection->GetFile(requestPath);
   // An empty answer counts as a failure, which keeps UpdateDescriptorDDB from editing and
   // uploading a descriptor it never received. By then the caller's text has already been
   // overwritten.
   if (text.empty()) {
      logger->Log(kLogWarning, "Got a empty tvdk content.");
      throw KltSdkClient::KltSdkException("Could not retrieve tvdk file.");
   }
}

void DatastoreFileAccess::Upload(const std::string &text)
{
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   logger->Log(kLogVerbose, "Http upload file %1", mFileName);
   std::string requestPath = BuildRequestPath(GetUrlParts());
   logger->Log(kLogVerbose, "Send http request to %1", requestPath);
   mConnection->PutFile(requestPath, text);
}

} // namespace YoxRuveDodCommon::Util
