//===- test/runtime/VirtualSlotTest.cpp - Slot order shared with the runtime -===//
//
// The runtime calls an error's information record and a CPU device's
// allocator through their tables of virtual operations, by position. These
// tests read the positions the compiler gave each operation (Itanium C++
// ABI: a pointer to a virtual member holds 1 + the slot's byte offset) and
// call the deleting destructor through its slot.
//
//===----------------------------------------------------------------------===//
#include "runtime/AsyncValue.h"
#include "runtime/CPUDevice.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Q::Corvel;

namespace {

template <typename MemberFunction> size_t slotOf(MemberFunction function) {
  static_assert(sizeof(function) == 2 * sizeof(uintptr_t));
  uintptr_t word;
  std::memcpy(&word, &function, sizeof word);
  EXPECT_EQ(word & 1, 1u) << "not a virtual operation";
  return (word - 1) / sizeof(void *);
}

using Slot = void (*)(void *);
template <typename T> Slot slotAt(T *object, size_t slot) { return (*reinterpret_cast<Slot **>(object))[slot]; }

TEST(VirtualSlots, ErrorInfoOrder) {
  EXPECT_EQ(slotOf(&ErrorInfo::describe), 0u);
  EXPECT_EQ(slotOf(&ErrorInfo::addRef), 1u);
  EXPECT_EQ(slotOf(&ErrorInfo::dropRef), 2u);
  // Slots 3 and 4: the complete and the deleting destructor.
  EXPECT_EQ(slotOf(&ErrorInfo::reserved1), 5u);
}

/// Counts what the deleting destructor does beyond the complete one: free.
int freedObjects = 0;

struct CountedInfo final : ErrorInfo {
  explicit CountedInfo(int &destroyed) : destroyed(destroyed) {}
  ~CountedInfo() override { ++destroyed; }
  static void operator delete(void *object) {
    ++freedObjects;
    ::operator delete(object);
  }
  int &destroyed;
};

TEST(VirtualSlots, ErrorInfoDeletingDestructorIsTheFifthSlot) {
  int destroyed = 0;
  freedObjects = 0;
  auto *info = new CountedInfo(destroyed);
  slotAt(static_cast<ErrorInfo *>(info), 4)(info);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(freedObjects, 1) << "the slot destroyed the record without freeing it";
}

struct CountingAllocator final : CPUAllocator {
  explicit CountingAllocator(int &destroyed) : destroyed(destroyed) {}
  ~CountingAllocator() override { ++destroyed; }
  static void operator delete(void *object) {
    ++freedObjects;
    ::operator delete(object);
  }
  void *allocate(size_t size, size_t) override { return std::malloc(size); }
  void deallocate(void *address, size_t) override { std::free(address); }
  int &destroyed;
};

TEST(VirtualSlots, AllocatorAllocatesAndFreesInTheSecondAndThirdSlots) {
  EXPECT_EQ(slotOf(&CPUAllocator::allocate), 1u);
  EXPECT_EQ(slotOf(&CPUAllocator::deallocate), 2u);

  int destroyed = 0;
  freedObjects = 0;
  CPUAllocator *allocator = new CountingAllocator(destroyed);
  using Allocate = void *(*)(CPUAllocator *, size_t, size_t);
  using Free = void (*)(CPUAllocator *, void *, size_t);
  auto allocate = reinterpret_cast<Allocate>(slotAt(allocator, 1));
  auto release = reinterpret_cast<Free>(slotAt(allocator, 2));
  void *block = allocate(allocator, 24, 1);
  ASSERT_NE(block, nullptr);
  release(allocator, block, 0);
  // The deleting destructor follows the complete one, after free.
  slotAt(allocator, 4)(allocator);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(freedObjects, 1);
}

} // namespace
