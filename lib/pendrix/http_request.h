/*
 * HTTP requests and responses of the runtime's user agents.
 *
 * A request is a method, a request target sent exactly as given (path and query), optional
 * headers and a body. A response carries the status code, the reason text of the status line,
 * the headers and the body, read through a body reader. The body is received whole before the
 * user agent hands the response back.
 */
#pragma once

#include "pendrix/object.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Pendrix::Http {

/* Status codes the callers name. */
namespace ResponseCode {
inline constexpr int Ok = 200;
} // namespace ResponseCode

enum class Method { Get, Put, Post };

/* The largest response body a user agent accepts unless the request sets a smaller limit. */
inline constexpr size_t kMaxResponseBodyBytes = size_t(1) << 30;

const char *MethodName(Method method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Request : public ObjectImpl {
public:
   Request(Method method, std::string path);

   Method GetMethod() const { return mMethod; }
   const std::string &GetPath() const { return mPath; }

   /* Appends to the body; a negative size is refused with Pendrix::Exception. */
   void Write(const char *data, int32_t size);
   const std::string &GetBody() const { return mBody; }

   /*
    * Adds a header. The name must be an HTTP token and the value free of control characters;
    * Host, Content-Length, Cookie and Transfer-Encoding belong to the user agent and are
    * refused. Pendrix::Exception on refusal.
    */
   void AddHeader(const std::string &name, const std::string &value);
   const HeaderList &GetHeaders() const { return mHeaders; }

   /*
    * The largest response body accepted for this request (at most kMaxResponseBodyBytes; a
    * larger value counts as that). The transfer stops as soon as the body announces or
    * reaches more, and Send raises Pendrix::Exception.
    */
   void SetMaxResponseBodySize(size_t bytes);
   size_t GetMaxResponseBodySize() const { return mMaxResponseBody; }

private:
   Method mMethod;
   std::string mPath;
   std::string mBody;
   HeaderList mHeaders;
   size_t mMaxResponseBody = kMaxResponseBodyBytes;
};

/*
 * A request for a path. The path must start with "/" and hold no white space or control
 * character (it goes into the request line as it is); otherwise Pendrix::Exception.
 */
Ref<Request> CreateHttpRequest(Method method, const std::string &path);

class BodyReader : public ObjectImpl {
public:
   explicit BodyReader(std::string body);

   /* Copies up to size bytes into buffer; returns the count, or -1 at the end of the body. */
   int Read(char *buffer, int size);
   /* The part of the body not read yet, handed over without a copy; the reader is at its end. */
   std::string TakeRest();

private:
   std::string mBody;
   size_t mOffset = 0;
};

class Response : public ObjectImpl {
public:
   Response(int statusCode, std::string reason, HeaderList headers, std::string body);

   int GetStatusCode() const { return mStatusCode; }
   const std::string &GetReason() const { return mReason; }
   const HeaderList &GetHeaders() const { return mHeaders; }
   /* The first header of that name (any letter case); empty when there is none. */
   std::string GetHeader(std::string_view name) const;
   /* The body reader; the same one on every call. */
   const Ref<BodyReader> &GetBodyReader() const { return mBody; }

private:
   int mStatusCode;
   std::string mReason;
   HeaderList mHeaders;
   Ref<BodyReader> mBody;
};

} // namespace Pendrix::Http
