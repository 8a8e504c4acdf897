// labels: asan
// Intrusive reference counting: counts, deletion at zero, self-assignment, release below zero.
#include "counted_ptr.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts its destructions through a caller-owned int, so each test can see the exact moment the
// reference count reaches zero.
struct Tracked : public RefCount {
    explicit Tracked(int* deletions) : deletions(deletions) {}
    ~Tracked() override { ++*deletions; }
    int* deletions;
};

// Counted through a virtual base, as tasks are.
struct Base : public virtual RefCount {
    explicit Base(int* deletions) : deletions(deletions) {}
    ~Base() override { ++*deletions; }
    int* deletions;
};
// Inherits Base's constructor and adds nothing. It exists so that CountedPtr<Derived> can be
// converted to CountedPtr<Base>.
struct Derived : public Base {
    using Base::Base;
};

}  // namespace

TEST(CountedPtrTest, DeletesExactlyWhenTheLastReferenceGoes) {
    int deletions = 0;
    Tracked* raw = new Tracked(&deletions);
    CountedPtr<Tracked> a(raw);
    // Wrapping a fresh raw pointer takes the first reference.
    EXPECT_EQ(raw->_getReferenceCount(), 1);
    {
        CountedPtr<Tracked> b = a;
        EXPECT_EQ(raw->_getReferenceCount(), 2);
        a = nullptr;
        EXPECT_EQ(deletions, 0);  // b keeps it alive
        EXPECT_EQ(raw->_getReferenceCount(), 1);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(CountedPtrTest, AssigningANewObjectReleasesTheOld) {
    int deletions = 0;
    CountedPtr<Tracked> p(new Tracked(&deletions));
    // Assigning a raw pointer releases the previous object, which goes from count 1 to 0 and is
    // destroyed.
    p = new Tracked(&deletions);
    EXPECT_EQ(deletions, 1);
    CountedPtr<Tracked> q(new Tracked(&deletions));
    // Move assignment releases p's old object, leaves q empty and takes no extra reference, so the
    // count stays 1.
    p = std::move(q);
    EXPECT_EQ(deletions, 2);
    EXPECT_FALSE(q);
    EXPECT_EQ(p->_getReferenceCount(), 1);
    p = nullptr;
    EXPECT_EQ(deletions, 3);
}

TEST(CountedPtrTest, SelfAssignmentKeepsTheObjectAlive) {
    int deletions = 0;
    CountedPtr<Tracked> p(new Tracked(&deletions));
    CountedPtr<Tracked>& alias = p;
    // Assigning the pointer's own raw value must take the new reference before dropping the old
    // one; otherwise the count would pass through zero and delete the object.
    p = p.get();
    p = alias;
    p = std::move(alias);
    EXPECT_EQ(deletions, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->_getReferenceCount(), 1);
}

TEST(CountedPtrTest, CountsThroughAVirtualBaseAndConvertsToTheBase) {
    int deletions = 0;
    CountedPtr<Derived> d(new Derived(&deletions));
    CountedPtr<Base> b = d;
    EXPECT_EQ(b->_getReferenceCount(), 2);
    d = nullptr;
    EXPECT_EQ(deletions, 0);
    b = nullptr;
    EXPECT_EQ(deletions, 1);
}

TEST(CountedPtrTest, ReleaseBelowZeroThrows) {
    int deletions = 0;
    Tracked t(&deletions);
    try {
        // The object is on the stack and no CountedPtr holds it, so its count is 0 and this
        // release must throw with the message checked below.
        t._releaseReference();
        FAIL() << "expected an exception";
    } catch (const T::Exception& e) {
        EXPECT_EQ(std::string(e.what()), "referenceCount has dropped below 0");
    }
    t._addReference();
    t._addReference();  // back to 1 after the failed release
    EXPECT_EQ(t._releaseReference(), 0);
}
