/*
 * Host name to address text. The first address of the resolver's answer is written byte by
 * byte in decimal joined by ".", which for IPv4 is the dotted quad the search index knows.
 * getaddrinfo stands in for the classic resolver call: it is thread-safe and answers the
 * same first IPv4 address.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/util/clientUtil.h"
#include "platform/platformSyscall.h"

namespace KltSdkClient::Util {

std::string ResolveHostAddress(const std::string &hostName)
{
   struct addrinfo hints = {};
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *answer = nullptr;
   if (hostName.find('\0') != std::string::npos ||
       Platform_Getaddrinfo(hostName.c_str(), nullptr, &hints, &answer) != 0 ||
       answer == nullptr) {
      throw KltSdkException("Could not resolve IP address for " + hostName);
   }
   const auto *in = reinterpret_cast<const struct sockaddr_in *>(answer->ai_addr);
   const auto *bytes = reinterpret_cast<const unsigned char *>(&in->sin_addr);
   std::string text;
   for (size_t i = 0; i < sizeof in->sin_addr; i++) {
      if (i != 0) {
         text += '.';
      }
      text += std::to_string(bytes[i]);
   }
   Platform_Freeaddrinfo(answer);
   return text;
}

} // namespace KltSdkClient::Util
