/*
 * HTTP URL splitting. Every fault gives a Pendrix::Exception whose text quotes the URL, so that a
 * bad server name in a configuration is easy to find in a log.
 */
#include "pendrix/url.h"

#include "pendrix/exception.h"
#include "pendrix/textCase.h"

#include <arpa/inet.h>

#include <cctype>

namespace Pendrix::Http {

namespace {

// Throws in every case, so callers need no return after it. The quoted URL is cut to 200 bytes and
// its control characters become '?', which keeps a line break in the URL from splitting a log
// line.
[[noreturn]] void Fail(std::string_view url, const char *reason)
{
   std::string shown;
   for (char c : url.substr(0, 200)) {
      unsigned char u = static_cast<unsigned char>(c);
      shown += (u < 0x20 || u == 0x7f) ? '?' : c;
   }
   throw Exception("Malformed URL '" + shown + "': " + reason);
}

bool IsControlOrSpace(char c)
{
   // Where char is signed, bytes from 0x80 up are negative and would count as control characters
   // without the cast.
   unsigned char u = static_cast<unsigned char>(c);
   return u <= 0x20 || u == 0x7f;
}

bool IsZoneChar(char c)
{
   return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' ||
          c == '-' || c == '%';
}

/* "[addr]" or "[addr%zone]" with a valid IPv6 address inside. */
bool IsIpv6Literal(std::string_view bracketed)
{
   // Needs both brackets present, as ParseHttpURL passes them. "[fe80::1%eth0]" splits into the
   // address "fe80::1" and the zone "eth0"; without a '%' the whole inner text is the address.
   std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
   size_t zone = inner.find('%');
   std::string address(inner.substr(0, zone));
   if (zone != std::string_view::npos) {
      std::string_view zoneId = inner.substr(zone + 1);
      if (zoneId.empty()) {
         return false;
      }
      for (char c : zoneId) {
         if (!IsZoneChar(c)) {
            return false;
         }
      }
   }
   unsigned char buf[16];
   // inet_pton takes no zone, hence the split above. It also refuses the empty address that "[]"
   // leaves.
   return inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

/* DNS names and IPv4 dotted quads: letters, digits, '-', '_' and '.'. */
bool IsNameHost(std::string_view host)
{
   if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
      return false;
   }
   for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
         return false;
      }
   }
   return true;
}

int ParsePort(std::string_view url, std::string_view text)
{
   if (text.empty()) {
      Fail(url, "empty port");
   }
   // Checked before the digits are added up, so port cannot pass 99999 and overflow. "123456" is
   // refused here, "65536" by the range check below.
   if (text.size() > 5) {
      Fail(url, "port out of range");
   }
   int port = 0;
   for (char c : text) {
      if (c < '0' || c > '9') {
         Fail(url, "port is not a number");
      }
      port = port * 10 + (c - '0');
   }
   if (port < 1 || port > 65535) {
      Fail(url, "port out of range");
   }
   return port;
}

} // namespace

HttpURL ParseHttpURL(std::string_view url)
{
   // Runs over the whole URL before it is split, so neither the host nor the path in the result
   // can hold a line break.
   for (char c : url) {
      if (IsControlOrSpace(c)) {
         Fail(url, "holds white space or a control character");
      }
   }

   HttpURL result;
   std::string_view rest;
   if (StartsWithNoCase(url, "https://")) {
      result.useSsl = true;
      rest = url.substr(8);
   } else if (StartsWithNoCase(url, "http://")) {
      rest = url.substr(7);
   } else {
      Fail(url, "scheme is not http:// or https://");
   }

   // The authority ends at the first '/', '?' or '#': "host?x=1" gives the authority "host" and
   // the tail "?x=1". If none is found, it is all of rest and the tail is empty.
   size_t authorityEnd = rest.find_first_of("/?#");
   std::string_view authority = rest.substr(0, authorityEnd);
   std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view()
                                                                   : rest.substr(authorityEnd);
   // Only the authority is searched, so an '@' in the path or query is accepted.
   if (authority.find('@') != std::string_view::npos) {
      Fail(url, "user information is not accepted");
   }
   if (authority.empty()) {
      Fail(url, "no host");
   }

   std::string_view host;
   std::string_view portText;
   // Tells "host:", whose empty port is an error, from "host", which gets the default port.
   bool hasPort = false;
   if (authority.front() == '[') {
      // A bracketed host is cut at its ']' because the colons inside it would otherwise be taken
      // for the start of the port.
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
         Fail(url, "IPv6 host has no closing ']'");
      }
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
         if (after.front() != ':') {
            Fail(url, "unexpected text after the IPv6 host");
         }
         hasPort = true;
         portText = after.substr(1);
      }
      if (!IsIpv6Literal(host)) {
         Fail(url, "invalid IPv6 host");
      }
   } else {
      // Cuts at the first colon, so an IPv6 address without brackets is refused: "fe80::1" gives
      // the host "fe80" and the port text ":1", which is not a number.
      size_t colon = authority.find(':');
      host = authority.substr(0, colon);
      if (colon != std::string_view::npos) {
         hasPort = true;
         portText = authority.substr(colon + 1);
      }
      if (host.empty()) {
         Fail(url, "no host");
      }
      if (!IsNameHost(host)) {
         Fail(url, "invalid host name");
      }
   }
   result.host = std::string(host);
   result.port = hasPort ? ParsePort(url, portText) : (result.useSsl ? 443 : 80);

   std::string_view path = tail.substr(0, tail.find('#'));
   std::string fullPath;
   // Makes the path start with '/': "?x=1" becomes "/?x=1" and an empty path becomes "/".
   if (path.empty() || path.front() == '?') {
      fullPath.push_back('/');
   }
   fullPath.append(path);
   result.path = std::move(fullPath);
   return result;
}

std::string StripHostBrackets(std::string_view host)
{
   if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      return std::string(host.substr(1, host.size() - 2));
   }
   return std::string(host);
}

std::string BracketHostForURL(std::string_view host)
{
   // A colon marks an IPv6 address, so a host passed here must not carry a port. Finding one also
   // proves that the text is not empty, which front() needs.
   if (host.find(':') != std::string_view::npos && host.front() != '[') {
      std::string bracketed = "[";
      bracketed += host;
      bracketed += ']';
      return bracketed;
   }
   return std::string(host);
}

} // namespace Pendrix::Http
