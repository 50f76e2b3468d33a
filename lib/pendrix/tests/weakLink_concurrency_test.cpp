/*
 * Weak links resolved while the last reference goes away on another thread.
 */
#include "pendrix/weakLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Counts its living instances in the test's own counter, so an object that is leaked or destroyed
// twice leaves a count other than 0.
class Target : public Pendrix::WeakLinkableImpl<Pendrix::ObjectImpl> {
public:
   explicit Target(std::atomic<int> *alive) : mAlive(alive) { (*mAlive)++; }
   ~Target() override { (*mAlive)--; }
   int value = 42;

private:
   std::atomic<int> *mAlive;
};

TEST(WeakLinkTest, ResolvingRacesTheLastReleaseSafely)
{
   std::atomic<int> alive{0};
   for (int round = 0; round < 300; round++) {
      Pendrix::Ref<Target> strong(new Target(&alive));
      const Pendrix::WeakLinkable<Target> weak(strong);
      std::atomic<bool> go{false};
      std::thread resolver([&] {
         // Holds the resolver back until the reference is about to be dropped, so that its 50
         // attempts can overlap the release.
         while (!go) {
            std::this_thread::yield();
         }
         for (int i = 0; i < 50; i++) {
            if (Pendrix::Ref<Target> got = weak.Resolve()) {
               EXPECT_EQ(got->value, 42);
            }
         }
      });
      go = true;
      strong.reset();
      resolver.join();
      // The resolver's own references ended with its loop, so none is left to resolve.
      EXPECT_FALSE(weak.Resolve());
   }
   EXPECT_EQ(alive, 0);
}

} // namespace
