/*
 * User agents and cookie stores used from several threads at once.
 */
#include "pendrix/http.h"

#include "pendrix/tests/support/http_test_agents.h"

#include "tools/testsupport/https_test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace Pendrix;

// Four threads make ten requests each, taking turns between an agent of their own and one shared
// by all, while every agent uses the same cookie store. This puts load on the agent's
// serialisation and on the store's locking together.
TEST(HttpConcurrency, SharedAgentSerialisesAndSharedStoreStaysWhole)
{
   GzaTest::HttpsTestServer server;
   std::string url = server.Url("/");
   std::string thumbprint = server.Certificate().sha1Thumbprint;
   Ref<Http::CookieStore> cookies = Http::CreateCookieStore("tarnex_soap_session=\"s\";$Path=/");
   Ref<Http::UserAgent> shared = GzaTest::MakeAgent(url, thumbprint, cookies);

   constexpr int kThreads = 4;
   constexpr int kRequests = 10;
   std::atomic<int> ok{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      // The thread number is captured by value because the loop changes it. Everything else is
      // captured by reference and outlives the threads, since they are joined below.
      threads.emplace_back([&, t] {
         Ref<Http::UserAgent> own = GzaTest::MakeAgent(url, thumbprint, cookies);
         for (int i = 0; i < kRequests; i++) {
            std::string path = "/set-cookie/t";
            // Thread 2 in round 7 asks for "/set-cookie/t2/7", which sets the cookie t2 to 7. A
            // thread writes only its own name, so each round replaces its previous value.
            path += std::to_string(t) + "/" + std::to_string(i);
            const Ref<Http::UserAgent> &agent = i % 2 ? shared : own;
            Ref<Http::Response> r = GzaTest::Get(agent, path);
            if (r->GetStatusCode() == Http::ResponseCode::Ok) {
               ok++;
            }
            // The text is not used. The call reads the whole store while other threads are writing
            // to it.
            cookies->ToString();
         }
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   EXPECT_EQ(ok.load(), kThreads * kRequests);
   /* One cookie per thread plus the session: the last value each thread set. */
   std::vector<Http::Cookie> all = cookies->GetCookies();
   // One session cookie and four thread cookies make 5. A lost update would give fewer, and a
   // value added instead of replaced would give more.
   EXPECT_EQ(all.size(), 1u + kThreads);
   for (const Http::Cookie &c : all) {
      if (c.name != "tarnex_soap_session") {
         EXPECT_EQ(c.value, std::to_string(kRequests - 1));
      }
   }
}

} // namespace
