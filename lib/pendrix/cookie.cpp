/*
 * Cookie store. The checks on names, values and paths are what keeps a cookie from reaching
 * past its Cookie header: a CR or LF would start a header of the caller's choosing, a ";" a
 * cookie of the caller's choosing.
 */
#include "pendrix/cookie.h"

#include "pendrix/exception.h"
#include "pendrix/textCase.h"
#include "platform/platformSyscall.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Pendrix::Http {

namespace {

// Parses, checks and keeps cookies, and writes them back out as a request header or as the store's
// text form. Both forms are cut at ';' by ForEachItem and at '=' by SplitPair, and the parsed
// fields pass the Fault checks before Store adds them. The two ways in differ on bad input:
// SetCookie and CreateCookieStore throw, AddFromSetCookie returns false. The vector of cookies is
// shared state under mLock; Store and Remove do not lock, so their callers must already hold it.
bool IsTokenChar(char c)
{
   return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsControl(char c)
{
   // Without the cast, a byte of 0x80 or more would be negative where char is signed and count as
   // a control character.
   unsigned char u = static_cast<unsigned char>(c);
   return u < 0x20 || u == 0x7f;
}

bool IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view Trim(std::string_view text)
{
   while (!text.empty() && IsBlank(text.front())) {
      text.remove_prefix(1);
   }
   while (!text.empty() && IsBlank(text.back())) {
      text.remove_suffix(1);
   }
   return text;
}

/* Empty when the name is fine, else why not. */
const char *NameFault(std::string_view name)
{
   if (name.empty()) {
      return "empty cookie name";
   }
   if (name.front() == '$') {
      return "cookie name starts with '$'";
   }
   for (char c : name) {
      if (!IsTokenChar(c)) {
         return "cookie name holds a character outside an HTTP token";
      }
   }
   return nullptr;
}

// Returns null for an acceptable value, like NameFault. An empty value is acceptable.
const char *ValueFault(std::string_view value)
{
   for (char c : value) {
      // Tested before IsControl, which also covers CR and LF, so that these two get their own
      // message.
      if (c == '\r' || c == '\n') {
         return "cookie value holds CR or LF";
      }
      if (IsControl(c)) {
         return "cookie value holds a control character";
      }
      if (c == ';') {
         return "cookie value holds ';'";
      }
   }
   // The readers trim around '=' and ';', so a blank at either end would be lost when the text
   // form is read back.
   if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
      return "cookie value starts or ends with white space";
   }
   return nullptr;
}

const char *PathFault(std::string_view path)
{
   if (path.empty()) {
      return nullptr;
   }
   if (path.front() != '/') {
      return "cookie path does not start with '/'";
   }
   for (char c : path) {
      if (IsControl(c) || IsBlank(c) || c == ';') {
         return "cookie path holds white space, a control character or ';'";
      }
   }
   return nullptr;
}

// Reports the first fault found, in the order name, value, path. A name that is itself at fault is
// shown as '?', which keeps its characters out of the message; the value is never quoted.
void CheckCookie(const Cookie &cookie)
{
   const char *fault = NameFault(cookie.name);
   if (fault == nullptr) {
      fault = ValueFault(cookie.value);
   }
   if (fault == nullptr) {
      fault = PathFault(cookie.path);
   }
   if (fault != nullptr) {
      throw Exception(std::string("Refused cookie '") +
                      (NameFault(cookie.name) ? std::string("?") : cookie.name) + "': " + fault);
   }
}

/* Cookie-path match of RFC 6265 section 5.1.4 against the path part of a request target. */
bool PathCovers(std::string_view cookiePath, std::string_view requestPath)
{
   if (cookiePath.empty()) {
      return true;
   }
   // The query takes no part in the match: "/sdk/a?x=1" is compared as "/sdk/a".
   requestPath = requestPath.substr(0, requestPath.find('?'));
   if (requestPath.substr(0, cookiePath.size()) != cookiePath) {
      return false;
   }
   // A shared prefix is not enough; it must end at a segment border. "/sdk" covers "/sdk" and
   // "/sdk/a" but not "/sdkold", while "/sdk/" covers "/sdk/a" because the cookie path itself ends
   // in '/'.
   return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' ||
          requestPath[cookiePath.size()] == '/';
}

/* Default path of RFC 6265 section 5.1.4: the request path up to its last '/'. */
std::string DefaultPath(std::string_view requestPath)
{
   // The query goes first, or a '/' inside it would be taken for the last one. "/sdk/a?u=/b" gives
   // "/sdk"; "/sdk" has its only '/' at 0 and gives "/".
   requestPath = requestPath.substr(0, requestPath.find('?'));
   size_t slash = requestPath.rfind('/');
   if (requestPath.empty() || requestPath.front() != '/' || slash == 0 ||
       slash == std::string_view::npos) {
      return "/";
   }
   return std::string(requestPath.substr(0, slash));
}

/* Splits "a=b" at its first '='; false when there is none. */
bool SplitPair(std::string_view item, std::string_view &name, std::string_view &value)
{
   // Only the first '=' splits, so a value may hold more of them: "a=b=c" gives "a" and "b=c". On
   // false, name and value are left untouched.
   size_t eq = item.find('=');
   if (eq == std::string_view::npos) {
      return false;
   }
   name = Trim(item.substr(0, eq));
   value = Trim(item.substr(eq + 1));
   return true;
}

// Calls f with each trimmed, non-empty piece between semicolons. An exception from f ends the walk
// and reaches the caller.
template <class F>
void ForEachItem(std::string_view text, F f)
{
   size_t start = 0;
   // The last piece sets end to the text size, so start becomes size + 1 and the loop stops. For
   // "a=1; b=2" (8 characters) start runs 0, 4, 9.
   while (start <= text.size()) {
      size_t end = text.find(';', start);
      if (end == std::string_view::npos) {
         end = text.size();
      }
      std::string_view item = Trim(text.substr(start, end - start));
      if (!item.empty()) {
         f(item);
      }
      start = end + 1;
   }
}

} // namespace

// Name and path together identify a cookie, so one name may be stored under several paths, and an
// empty path differs from "/". A replaced cookie keeps its place in the order.
void CookieStore::Store(Cookie cookie)
{
   for (Cookie &c : mCookies) {
      if (c.name == cookie.name && c.path == cookie.path) {
         c.value = std::move(cookie.value);
         return;
      }
   }
   mCookies.push_back(std::move(cookie));
}

void CookieStore::Remove(const std::string &name, const std::string &path)
{
   std::erase_if(mCookies, [&](const Cookie &c) { return c.name == name && c.path == path; });
}

std::string CookieStore::ToString() const
{
   std::lock_guard<std::mutex> guard(mLock);
   std::string text;
   for (const Cookie &c : mCookies) {
      if (!text.empty()) {
         text += "; ";
      }
      text += c.name + "=" + c.value;
      // The path is joined with ';' and no blank: "a=1" with path "/" followed by "b=2" without
      // one reads "a=1;$Path=/; b=2".
      if (!c.path.empty()) {
         text += ";$Path=" + c.path;
      }
   }
   return text;
}

void CookieStore::SetCookie(const std::string &name, const std::string &value,
                            const std::string &path)
{
   Cookie cookie{name, value, path};
   // Checked before the lock is taken, so a refused cookie leaves the store unchanged.
   CheckCookie(cookie);
   std::lock_guard<std::mutex> guard(mLock);
   Store(std::move(cookie));
}

std::vector<Cookie> CookieStore::GetCookies() const
{
   std::lock_guard<std::mutex> guard(mLock);
   return mCookies;
}

std::string CookieStore::GetCookieHeader(std::string_view requestPath) const
{
   std::lock_guard<std::mutex> guard(mLock);
   std::string header;
   for (const Cookie &c : mCookies) {
      if (PathCovers(c.path, requestPath)) {
         if (!header.empty()) {
            header += "; ";
         }
         header += c.name + "=" + c.value;
      }
   }
   return header;
}

bool CookieStore::AddFromSetCookie(std::string_view headerValue, std::string_view requestPath)
{
   size_t firstSemi = headerValue.find(';');
   std::string_view pair = headerValue.substr(0, firstSemi);
   // The npos case needs its own branch: npos + 1 wraps to 0 and would hand the whole header over
   // as attributes.
   std::string_view attributes =
      firstSemi == std::string_view::npos ? std::string_view() : headerValue.substr(firstSemi + 1);
   std::string_view name;
   std::string_view value;
   if (!SplitPair(Trim(pair), name, value)) {
      return false;
   }
   Cookie cookie{std::string(name), std::string(value), {}};
   bool expired = false;
   bool hasMaxAge = false;
   bool bad = false;
   ForEachItem(attributes, [&](std::string_view item) {
      std::string_view key = item;
      std::string_view val;
      if (!SplitPair(item, key, val)) {
         return; /* Secure, HttpOnly and other flags */
      }
      if (EqualsNoCase(key, "Path")) {
         // A Path that is empty or does not start with '/' is skipped; if no other Path is usable,
         // the default path below applies.
         if (!val.empty() && val.front() == '/') {
            cookie.path = std::string(val);
         }
      } else if (EqualsNoCase(key, "Max-Age")) {
         char *end = nullptr;
         std::string number(val);
         long seconds = std::strtol(number.c_str(), &end, 10);
         // The whole value must be a number: "60" passes, "60s" stops at 's' and rejects the
         // header.
         if (number.empty() || *end != '\0') {
            // The return leaves only the lambda, so the flag carries the rejection out of the
            // walk.
            bad = true;
            return;
         }
         hasMaxAge = true;
         // Max-Age wins over Expires in either order: it overwrites an earlier result here, and
         // hasMaxAge keeps a later Expires from being looked at.
         expired = seconds <= 0;
      } else if (EqualsNoCase(key, "Expires") && !hasMaxAge) {
         time_t when = curl_getdate(std::string(val).c_str(), nullptr);
         // curl_getdate gives -1 for a date it cannot read; the cookie is then kept as unexpired.
         expired = when != -1 && when < Platform_Time(nullptr);
      }
   });
   if (bad) {
      return false;
   }
   if (cookie.path.empty()) {
      cookie.path = DefaultPath(requestPath);
   }
   if (NameFault(cookie.name) || ValueFault(cookie.value) || PathFault(cookie.path)) {
      return false;
   }
   std::lock_guard<std::mutex> guard(mLock);
   // Removal matches the exact name and path, so the expiring header must resolve to the path the
   // cookie was stored under. The result is true even when nothing matched.
   if (expired) {
      Remove(cookie.name, cookie.path);
   } else {
      Store(std::move(cookie));
   }
   return true;
}

Ref<CookieStore> CreateCookieStore(const std::string &text)
{
   Ref<CookieStore> store = MakeRef<CookieStore>();
   std::vector<Cookie> cookies;
   for (char c : text) {
      if (c == '\r' || c == '\n') {
         throw Exception("Malformed cookie text: holds CR or LF");
      }
      if (IsControl(c)) {
         throw Exception("Malformed cookie text: holds a control character");
      }
   }
   // Cookies are collected first and stored afterwards, because a $Path item follows the cookie it
   // belongs to and the path is part of the key in Store.
   ForEachItem(text, [&](std::string_view item) {
      std::string_view name;
      std::string_view value;
      if (!SplitPair(item, name, value)) {
         throw Exception("Malformed cookie text: '" + std::string(item) + "' is not name=value");
      }
      if (!name.empty() && name.front() == '$') {
         if (EqualsNoCase(name, "$Path")) {
            if (cookies.empty()) {
               throw Exception("Malformed cookie text: $Path before any cookie");
            }
            cookies.back().path = std::string(value);
         } else if (!EqualsNoCase(name, "$Version") && !EqualsNoCase(name, "$Domain") &&
                    !EqualsNoCase(name, "$Port")) {
            throw Exception("Malformed cookie text: unknown attribute '" + std::string(name) + "'");
         }
         return;
      }
      cookies.push_back(Cookie{std::string(name), std::string(value), {}});
   });
   for (Cookie &cookie : cookies) {
      CheckCookie(cookie);
      store->SetCookie(cookie.name, cookie.value, cookie.path);
   }
   return store;
}

} // namespace Pendrix::Http
