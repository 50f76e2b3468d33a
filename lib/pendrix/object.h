/*
 * Reference-counted objects of the core runtime.
 *
 * Shared objects derive from ObjectImpl (which carries the count) and are held through Ref<T>.
 * Object is the virtual base so that an interface (RpcConnection, SpecController ...) and its
 * implementation share one count. A fresh object has count 0; the first Ref takes it to 1 and
 * the last Ref's release deletes it.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace Pendrix {

class Object {
public:
   virtual ~Object() = default;
   virtual void IncRef() const = 0;
   virtual void DecRef() const = 0;
   virtual int GetRefCount() const = 0;
};

class ObjectImpl : public virtual Object {
public:
   ObjectImpl() = default;
   ObjectImpl(const ObjectImpl &) : Object() {}
   ObjectImpl &operator=(const ObjectImpl &) { return *this; }

   void IncRef() const override { mRefs.fetch_add(1, std::memory_order_relaxed); }
   void DecRef() const override
   {
      if (mRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         delete this;
      }
   }
   int GetRefCount() const override { return mRefs.load(std::memory_order_relaxed); }

   /*
    * Takes a reference only while the object is still alive (count above 0); false once the
    * last reference is gone, even though the object may not yet be deleted. Weak links
    * resolve through it, so they can never bring a dying object back.
    */
   bool TryIncRef() const
   {
      int refs = mRefs.load(std::memory_order_relaxed);
      while (refs > 0) {
         if (mRefs.compare_exchange_weak(refs, refs + 1, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
            return true;
         }
      }
      return false;
   }

private:
   mutable std::atomic<int> mRefs{0};
};

/* Counted reference: like an intrusive pointer. */
template <class T>
class Ref {
public:
   Ref() = default;
   Ref(std::nullptr_t) {}
   Ref(T *p) : mPtr(p) { if (mPtr) mPtr->IncRef(); }
   Ref(const Ref &o) : mPtr(o.mPtr) { if (mPtr) mPtr->IncRef(); }
   Ref(Ref &&o) noexcept : mPtr(std::exchange(o.mPtr, nullptr)) {}
   template <class U>
   Ref(const Ref<U> &o) : mPtr(o.get()) { if (mPtr) mPtr->IncRef(); }
   ~Ref() { if (mPtr) mPtr->DecRef(); }

   Ref &operator=(Ref o) noexcept { std::swap(mPtr, o.mPtr); return *this; }

   T *get() const { return mPtr; }
   T *operator->() const { return mPtr; }
   T &operator*() const { return *mPtr; }
   explicit operator bool() const { return mPtr != nullptr; }
   void reset() { Ref().swap(*this); }
   void swap(Ref &o) noexcept { std::swap(mPtr, o.mPtr); }

private:
   T *mPtr = nullptr;
};

template <class T, class U>
bool operator==(const Ref<T> &a, const Ref<U> &b) { return a.get() == b.get(); }

template <class T, class... Args>
Ref<T> MakeRef(Args &&...args) { return Ref<T>(new T(std::forward<Args>(args)...)); }

} // namespace Pendrix
