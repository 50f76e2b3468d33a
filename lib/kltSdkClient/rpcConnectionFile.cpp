/*
 * Small files over the server's HTTP file interface, on the host, port and verified TLS
 * identity of the SOAP endpoint and in its session: each transfer uses a per-request user
 * agent with a copy of the connection's cookies, so cookies set in reply stay out of the
 * connection's own store. The connection lock is held only while that user agent is made.
 *
 * Server calls: one GET or one PUT.
 */
#include <cstdint>
#include <limits>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnectionImpl.h"

namespace KltSdkClient {

using Pendrix::Ref;
using Pendrix::Service::kLogWarning;

namespace {

constexpr int kReadChunk = 512;

/* Upload statuses that mean the server stored the file: replaced, created, or no content. */
bool IsUploadSuccess(int status)
{
   return status == Pendrix::Http::ResponseCode::Ok || status == 201 || status == 204;
}

} // namespace

Ref<Pendrix::Http::Response> RpcConnectionImpl::SendFileRequest(const Ref<Pendrix::Http::Request> &request)
{
   try {
      return NewUserAgent()->Send(request);
   } catch (const std::exception &e) {
      mLogger->Log(kLogWarning, "Cannot connect to Server: %1.", e.what());
      throw KltSdkException("Cannot conect to server");
   }
}

std::string RpcConnectionImpl::GetFile(const std::string &requestPath)
{
   Ref<Pendrix::Http::Request> request =
      Pendrix::Http::CreateHttpRequest(Pendrix::Http::Method::Get, requestPath);
   Ref<Pendrix::Http::Response> response = SendFileRequest(request);
   if (response->GetStatusCode() != Pendrix::Http::ResponseCode::Ok) {
      mLogger->Log(kLogWarning, " Error fetching file %1: %2 (%3).", requestPath,
                   response->GetStatusCode(), response->GetReason());
      throw KltSdkException("Got bad HTTP response during feteching file (" +
                            response->GetReason() + ")");
   }
   std::string contents;
   char buffer[kReadChunk];
   const Ref<Pendrix::Http::BodyReader> &reader = response->GetBodyReader();
   for (;;) {
      int n = reader->Read(buffer, kReadChunk);
      if (n < 0) {
         break;
      }
      contents.append(buffer, static_cast<size_t>(n));
   }
   return contents;
}

void RpcConnectionImpl::PutFile(const std::string &requestPath, const std::string &contents)
{
   if (contents.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      throw KltSdkException("The file is too large to upload.");
   }
   Ref<Pendrix::Http::Request> request =
      Pendrix::Http::CreateHttpRequest(Pendrix::Http::Method::Put, requestPath);
   request->Write(contents.data(), static_cast<int32_t>(contents.size()));
   Ref<Pendrix::Http::Response> response = SendFileRequest(request);
   if (!IsUploadSuccess(response->GetStatusCode())) {
      mLogger->Log(kLogWarning, " Error putting file %1: %2 (%3).", requestPath,
                   response->GetStatusCode(), response->GetReason());
      throw KltSdkException("Got bad HTTP response during uploading file (" +
                            response->GetReason() + ")");
   }
}

} // namespace KltSdkClient
