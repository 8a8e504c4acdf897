// Intrusive reference counting: RefCount keeps the count inside the object, CountedPtr owns it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "utils/exception.h"

class RefCount {
public:
    RefCount() : referenceCount(0) {}
    // A copy is a new object: it starts without references.
    RefCount(const RefCount&) : referenceCount(0) {}
    RefCount& operator=(const RefCount&) { return *this; }
    virtual ~RefCount() {}

    void _addReference() { referenceCount.fetch_add(1, std::memory_order_relaxed); }

    // Drops one reference and returns the count left; throws when there was none to drop.
    int _releaseReference() {
        int32_t before = referenceCount.fetch_sub(1, std::memory_order_acq_rel);
        if (before <= 0) {
            T_THROW(T::Exception, "referenceCount has dropped below 0");
        }
        return before - 1;
    }

    int _getReferenceCount() const { return referenceCount.load(std::memory_order_acquire); }

private:
    std::atomic<int32_t> referenceCount;
};

template <class C>
class CountedPtr {
public:
    CountedPtr() : ptr(nullptr) {}
    CountedPtr(std::nullptr_t) : ptr(nullptr) {}
    CountedPtr(C* p) : ptr(nullptr) { assign(p); }
    CountedPtr(const CountedPtr& other) : ptr(nullptr) { assign(other.get()); }
    template <class D>
    CountedPtr(const CountedPtr<D>& other) : ptr(nullptr) {
        assign(other.get());
    }
    CountedPtr(CountedPtr&& other) noexcept : ptr(other.ptr.exchange(nullptr)) {}

    ~CountedPtr() {
        try {
            assign(nullptr);
        } catch (...) {
            std::terminate();  // a destructor must not throw
        }
    }

    CountedPtr& operator=(C* p) {
        assign(p);
        return *this;
    }
    CountedPtr& operator=(const CountedPtr& other) {
        assign(other.get());
        return *this;
    }
    template <class D>
    CountedPtr& operator=(const CountedPtr<D>& other) {
        assign(other.get());
        return *this;
    }
    CountedPtr& operator=(CountedPtr&& other) {
        if (this != &other) {
            C* taken = other.ptr.exchange(nullptr);
            release(ptr.exchange(taken));
        }
        return *this;
    }

    C* get() const { return ptr.load(); }
    C* operator->() const { return ptr.load(); }
    C& operator*() const { return *ptr.load(); }
    explicit operator bool() const { return ptr.load() != nullptr; }

    friend bool operator==(const CountedPtr& a, const CountedPtr& b) { return a.get() == b.get(); }
    friend bool operator==(const CountedPtr& a, const C* b) { return a.get() == b; }
    friend bool operator==(const CountedPtr& a, std::nullptr_t) { return a.get() == nullptr; }

private:
    // The new reference is added before the old one is released, so assigning the object
    // already held keeps it alive.
    void assign(C* p) {
        if (p != nullptr) {
            static_cast<RefCount*>(p)->_addReference();
        }
        release(ptr.exchange(p));
    }

    static void release(C* old) {
        if (old != nullptr && static_cast<RefCount*>(old)->_releaseReference() == 0) {
            delete old;
        }
    }

    std::atomic<C*> ptr;
};
