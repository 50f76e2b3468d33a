/*
 * Texts that reach the HTTP client from outside: URLs, thumbprints, cookie texts, Set-Cookie
 * headers and certificates. The first byte picks the reader; every fault must be an exception,
 * and what is accepted must survive its own text form.
 */
#include "pendrix/cookie.h"
#include "pendrix/crypto.h"
#include "pendrix/exception.h"
#include "pendrix/url.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0;
   }
   std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
   try {
      switch (data[0] % 5) {
      case 0: {
         Pendrix::Http::HttpURL u = Pendrix::Http::ParseHttpURL(text);
         if (u.port < 1 || u.port > 65535 || u.path.empty() || u.path[0] != '/') {
            std::abort();
         }
         break;
      }
      case 1: {
         Pendrix::Crypto::Thumbprint t = Pendrix::Crypto::ParseThumbprint(text);
         if (Pendrix::Crypto::ParseThumbprint(Pendrix::Crypto::FormatThumbprint(t.bytes)) != t) {
            std::abort();
         }
         break;
      }
      case 2: {
         Pendrix::Ref<Pendrix::Http::CookieStore> store = Pendrix::Http::CreateCookieStore(text);
         if (Pendrix::Http::CreateCookieStore(store->ToString())->GetCookies() !=
             store->GetCookies()) {
            std::abort();
         }
         break;
      }
      case 3: {
         Pendrix::Ref<Pendrix::Http::CookieStore> store = Pendrix::Http::CreateCookieStore("");
         store->AddFromSetCookie(text, "/sdk/x");
         if (Pendrix::Http::CreateCookieStore(store->ToString())->GetCookies() !=
             store->GetCookies()) {
            std::abort();
         }
         break;
      }
      default:
         Pendrix::Crypto::CreatePEMCertificate(text.data(), text.size())->GetThumbprint();
         break;
      }
   } catch (const Pendrix::Exception &) {
   }
   return 0;
}
