/*
 * Weak links to counted objects.
 *
 * A class that wants weak links derives from WeakLinkableImpl<ObjectImpl> (or from
 * WeakLinkableImpl of any class derived from ObjectImpl). Each such object owns a small
 * counted anchor; a WeakLinkable<T> holds the anchor and the object's address but no count
 * on the object. Resolve() gives a counted Ref while the object is still alive and a null Ref
 * once its last Ref is gone.
 *
 * The anchor's mutex closes the race between resolving and the last release: the object's
 * destructor detaches the anchor under that mutex, so a resolver that already found the
 * target finishes its attempt before the memory goes away, and the attempt itself
 * (ObjectImpl::TryIncRef) fails once the count has reached 0. An object never held by a Ref
 * (count 0) cannot be resolved.
 */
#pragma once

#include <mutex>

#include "pendrix/object.h"

namespace Pendrix {

class WeakLinkAnchor : public ObjectImpl {
public:
   explicit WeakLinkAnchor(const ObjectImpl *target) : mTarget(target) {}

   /* Takes a reference on the target when it is still alive. */
   bool TryAcquire() const
   {
      std::lock_guard<std::mutex> guard(mMutex);
      return mTarget != nullptr && mTarget->TryIncRef();
   }

   void Detach()
   {
      std::lock_guard<std::mutex> guard(mMutex);
      mTarget = nullptr;
   }

private:
   mutable std::mutex mMutex;
   const ObjectImpl *mTarget;
};

template <class Base = ObjectImpl>
class WeakLinkableImpl : public Base {
public:
   WeakLinkableImpl() = default;
   using Base::Base;
   /* A copy is a new object: it gets its own anchor, links to the original stay with it. */
   WeakLinkableImpl(const WeakLinkableImpl &other) : Base(other) {}
   WeakLinkableImpl &operator=(const WeakLinkableImpl &other)
   {
      Base::operator=(other);
      return *this;
   }
   ~WeakLinkableImpl() override { mAnchor->Detach(); }

   const Ref<WeakLinkAnchor> &GetWeakLinkAnchor() const { return mAnchor; }

private:
   Ref<WeakLinkAnchor> mAnchor{new WeakLinkAnchor(this)};
};

/* A weak link: no count on the object; Resolve() yields a Ref or null. */
template <class T>
class WeakLinkable {
public:
   WeakLinkable() = default;
   WeakLinkable(T *object)
      : mObject(object), mAnchor(object != nullptr ? object->GetWeakLinkAnchor() : nullptr)
   {
   }
   WeakLinkable(const Ref<T> &object) : WeakLinkable(object.get()) {}

   Ref<T> Resolve() const
   {
      if (!mAnchor || !mAnchor->TryAcquire()) {
         return nullptr;
      }
      Ref<T> ref(mObject);
      mObject->DecRef(); // the count TryAcquire took; ref holds its own
      return ref;
   }

   void Reset()
   {
      mObject = nullptr;
      mAnchor.reset();
   }

private:
   T *mObject = nullptr;
   Ref<WeakLinkAnchor> mAnchor;
};

} // namespace Pendrix
