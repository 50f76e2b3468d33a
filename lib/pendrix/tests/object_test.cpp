/*
 * Counted objects and weak links.
 */
#include "pendrix/object.h"

#include <gtest/gtest.h>

#include "pendrix/weakLink.h"

namespace {

using Pendrix::Ref;
using Pendrix::WeakLinkable;

// Follows counted objects from creation to deletion through a flag that the destructor sets. The
// flag lies outside the object, so a test can read it after the object is gone. Ref adds and drops
// counts, while a weak link adds none and yields a Ref only as long as the object lives.
class Tracked : public Pendrix::WeakLinkableImpl<Pendrix::ObjectImpl> {
public:
   explicit Tracked(bool *deleted) : mDeleted(deleted) {}
   ~Tracked() override { *mDeleted = true; }

private:
   bool *mDeleted;
};

TEST(ObjectTest, LastRefDeletesAndTryIncRefFailsAtZero)
{
   bool deleted = false;
   auto *raw = new Tracked(&deleted);
   EXPECT_EQ(raw->GetRefCount(), 0);
   EXPECT_FALSE(raw->TryIncRef()) << "a fresh object has no owner to share with";
   {
      Ref<Tracked> a(raw);
      Ref<Tracked> b = a;
      EXPECT_EQ(raw->GetRefCount(), 2);
      EXPECT_TRUE(raw->TryIncRef());
      // Pairs with the TryIncRef above; without it the count would stay at 1 after both Refs are
      // gone and the object would not be deleted.
      raw->DecRef();
   }
   EXPECT_TRUE(deleted);
}

TEST(ObjectTest, WeakLinkResolvesOnlyWhileTheObjectLives)
{
   bool deleted = false;
   Ref<Tracked> strong(new Tracked(&deleted));
   WeakLinkable<Tracked> weak(strong);
   WeakLinkable<Tracked> copy = weak;
   {
      Ref<Tracked> resolved = weak.Resolve();
      EXPECT_EQ(resolved, strong);
      // The resolved Ref counts as an owner of its own, next to strong.
      EXPECT_EQ(strong->GetRefCount(), 2);
   }
   EXPECT_EQ(strong->GetRefCount(), 1) << "a weak link holds no count";

   strong.reset();
   EXPECT_TRUE(deleted);
   EXPECT_FALSE(weak.Resolve());
   EXPECT_FALSE(copy.Resolve());

   WeakLinkable<Tracked> empty;
   EXPECT_FALSE(empty.Resolve());
   WeakLinkable<Tracked> reset = copy;
   reset.Reset();
   EXPECT_FALSE(reset.Resolve());
}

TEST(ObjectTest, CopiedObjectHasItsOwnWeakLinks)
{
   // The copy takes over the pointer, so both objects set this one flag and it cannot tell them
   // apart. It is declared first because the copy's destructor still writes to it when the test
   // ends.
   bool deleted = false;
   Ref<Tracked> original(new Tracked(&deleted));
   Ref<Tracked> copy(new Tracked(*original));
   WeakLinkable<Tracked> toOriginal(original);
   WeakLinkable<Tracked> toCopy(copy);
   EXPECT_NE(original->GetWeakLinkAnchor(), copy->GetWeakLinkAnchor());
   original.reset();
   EXPECT_FALSE(toOriginal.Resolve());
   EXPECT_EQ(toCopy.Resolve(), copy);
}

} // namespace
