/*
 * Requests and responses. The checks here keep what callers pass from changing the shape of
 * the request: a path or header value with CR or LF would add request lines of its own.
 */
#include "pendrix/http_request.h"

#include "pendrix/exception.h"
#include "pendrix/textCase.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Pendrix::Http {

namespace {

bool IsControl(char c)
{
   // The cast comes first because char may be signed: byte 0xC3 would then be negative, fall below
   // 0x20 and count as a control character, while as unsigned it is 195 and passes.
   unsigned char u = static_cast<unsigned char>(c);
   return u < 0x20 || u == 0x7f;
}

} // namespace

const char *MethodName(Method method)
{
   switch (method) {
   case Method::Get:
      return "GET";
   case Method::Put:
      return "PUT";
   case Method::Post:
      return "POST";
   }
   return "?";
}

Request::Request(Method method, std::string path) : mMethod(method), mPath(std::move(path)) {}

void Request::Write(const char *data, int32_t size)
{
   if (size < 0 || (size > 0 && data == nullptr)) {
      throw Exception("HTTP request body: invalid write of " + std::to_string(size) + " bytes");
   }
   // Null data gets here only with size 0, so the empty literal stands in for it and the body
   // stays as it was.
   mBody.append(data == nullptr ? "" : data, static_cast<size_t>(size));
}

void Request::AddHeader(const std::string &name, const std::string &value)
{
   if (name.empty()) {
      throw Exception("HTTP request header: empty name");
   }
   for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) {
         throw Exception("HTTP request header '" + name + "': name is not an HTTP token");
      }
   }
   // Compared without regard to letter case, so "content-length" is refused just like
   // "Content-Length".
   for (const char *owned : {"Host", "Content-Length", "Cookie", "Transfer-Encoding"}) {
      if (EqualsNoCase(name, owned)) {
         throw Exception("HTTP request header '" + name + "' is set by the user agent");
      }
   }
   for (char c : value) {
      if (IsControl(c) && c != '\t') {
         throw Exception("HTTP request header '" + name + "': value holds a control character");
      }
   }
   // Nothing is replaced: adding the same name twice keeps both entries, in call order.
   mHeaders.emplace_back(name, value);
}

void Request::SetMaxResponseBodySize(size_t bytes)
{
   mMaxResponseBody = std::min(bytes, kMaxResponseBodyBytes);
}

Ref<Request> CreateHttpRequest(Method method, const std::string &path)
{
   if (path.empty() || path.front() != '/') {
      throw Exception("HTTP request path '" + path + "' does not start with '/'");
   }
   for (char c : path) {
      // A space would end the target early in the request line. Bytes of 0x80 and above pass and
      // stay as given.
      if (IsControl(c) || c == ' ') {
         throw Exception("HTTP request path holds white space or a control character");
      }
   }
   return MakeRef<Request>(method, path);
}

BodyReader::BodyReader(std::string body) : mBody(std::move(body)) {}

int BodyReader::Read(char *buffer, int size)
{
   // The end is tested before the size, so at the end even a size of 0 gives -1, and an empty body
   // gives -1 on the first call.
   if (mOffset >= mBody.size()) {
      return -1;
   }
   if (size <= 0) {
      return 0;
   }
   // With a body of 10 bytes and a buffer of 4, successive calls return 4, 4, 2 and then -1.
   size_t count = std::min(static_cast<size_t>(size), mBody.size() - mOffset);
   std::memcpy(buffer, mBody.data() + mOffset, count);
   mOffset += count;
   return static_cast<int>(count);
}

std::string BodyReader::TakeRest()
{
   std::string rest;
   // Only an untouched body can be swapped out whole. After a partial read the tail is copied:
   // offset 4 of 10 gives the last 6 bytes.
   if (mOffset == 0) {
      rest.swap(mBody);
   } else if (mOffset < mBody.size()) {
      rest.assign(mBody, mOffset);
   }
   mBody.clear();
   mBody.shrink_to_fit();
   // With the body empty, offset 0 already counts as the end: Read returns -1 and a second
   // TakeRest returns an empty string.
   mOffset = 0;
   return rest;
}

Response::Response(int statusCode, std::string reason, HeaderList headers, std::string body)
   : mStatusCode(statusCode), mReason(std::move(reason)), mHeaders(std::move(headers)),
     mBody(MakeRef<BodyReader>(std::move(body)))
{
}

std::string Response::GetHeader(std::string_view name) const
{
   // Later headers of the same name are reached only through GetHeaders, and a header with an
   // empty value looks the same as a missing one.
   for (const auto &[key, value] : mHeaders) {
      if (EqualsNoCase(key, name)) {
         return value;
      }
   }
   return {};
}

} // namespace Pendrix::Http
