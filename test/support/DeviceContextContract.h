//===- test/support/DeviceContextContract.h - What every device context does -*- C++ -*-===//
//
// One set of typed tests every device context passes: buffers, copies both
// ways and between buffers, fills of each element width, events, event
// handlers, synchronisation and release in either order. A back end's test
// instantiates it with a maker: a type with `RCRef<Driver::DeviceContext>
// make()` that keeps whatever the context needs alive.
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Cpu, DeviceContextContract, CpuContextMaker);
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_SUPPORT_DEVICECONTEXTCONTRACT_H
#define XELRT_TEST_SUPPORT_DEVICECONTEXTCONTRACT_H

#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Q::Testing {

// Drives a device context through the shared driver interface alone, so one set of expectations
// covers every back end a maker can build. SetUp obtains the context; the helpers then supply
// buffers, a synchronised read-back and recognisable bytes, and the test bodies compare what
// returns with what was sent. Enqueued work may still be pending when a call returns, so the
// bodies synchronise before looking at host bytes, event state or handler effects. The last two
// tests drop the fixture's context reference themselves.
template <typename Maker> class DeviceContextContract : public testing::Test {
protected:
  void SetUp() override {
    context = maker.make();
    ASSERT_TRUE(context);
  }

  // A failed creation is recorded without ending the test and yields null, so callers assert on
  // the result before using it.
  RCRef<Driver::DeviceBuffer> buffer(uint64_t size) {
    Result<RCRef<Driver::DeviceBuffer>> made = context->enqueueCreateBuffer(size);
    EXPECT_TRUE(made) << made.errorText();
    return made ? made.takeValue() : RCRef<Driver::DeviceBuffer>();
  }
  std::vector<uint8_t> read(Driver::DeviceBuffer &from, uint64_t size) {
    // Filled with 0xEE so that bytes the copy never wrote cannot pass for expected zeros.
    std::vector<uint8_t> bytes(size, 0xEE);
    EXPECT_TRUE(context->enqueueCopyFromDevice(bytes.data(), from.ptr(), size));
    EXPECT_TRUE(context->synchronize());
    return bytes;
  }
  // Byte i is i * 7 + seed modulo 256: seed 3 gives 3, 10, 17. The values repeat only after 256
  // bytes, so a slightly shifted copy is noticed.
  static std::vector<uint8_t> pattern(uint64_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i)
      bytes[i] = uint8_t(i * 7 + seed);
    return bytes;
  }

  // Declared before context and therefore destroyed after it, so what the maker keeps alive
  // outlasts the fixture's reference.
  Maker maker;
  RCRef<Driver::DeviceContext> context;
};

TYPED_TEST_SUITE_P(DeviceContextContract);

TYPED_TEST_P(DeviceContextContract, BuffersAreDistinctAndRoundTripThroughCopies) {
  constexpr uint64_t Size = 4096 + 24; // not a multiple of any block size
  RCRef<Driver::DeviceBuffer> a = this->buffer(Size), b = this->buffer(Size);
  ASSERT_TRUE(a && b);
  EXPECT_GE(a->byteSize(), Size);
  EXPECT_NE(a->ptr(), b->ptr());
  std::vector<uint8_t> in = this->pattern(Size, 3), other = this->pattern(Size, 90);
  ASSERT_TRUE(this->context->enqueueCopyToDevice(a->ptr(), in.data(), Size));
  ASSERT_TRUE(this->context->enqueueCopyToDevice(b->ptr(), other.data(), Size));
  EXPECT_EQ(this->read(*a, Size), in);
  EXPECT_EQ(this->read(*b, Size), other) << "a copy into one buffer reached the other";
}

TYPED_TEST_P(DeviceContextContract, DeviceToDeviceCopiesTakeTheSourceOffset) {
  for (bool orderAfterSource : {false, true}) {
    SCOPED_TRACE(orderAfterSource);
    RCRef<Driver::DeviceBuffer> src = this->buffer(256), dst = this->buffer(256);
    ASSERT_TRUE(src && dst);
    std::vector<uint8_t> in = this->pattern(256, 1), zeros(256, 0);
    ASSERT_TRUE(this->context->enqueueCopyToDevice(src->ptr(), in.data(), 256));
    ASSERT_TRUE(this->context->enqueueCopyToDevice(dst->ptr(), zeros.data(), 256));
    // Copies 64 bytes from source offset 16 to the start of dst: out[0] must be in[16], which is
    // 16 * 7 + 1 = 113.
    Result<void> copied = this->context->enqueueCopyDeviceToDevice(*dst, *src, 16, 64, orderAfterSource);
    ASSERT_TRUE(copied) << copied.errorText();
    std::vector<uint8_t> out = this->read(*dst, 256);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 64, in.begin() + 16));
    EXPECT_TRUE(std::all_of(out.begin() + 64, out.end(), [](uint8_t v) { return v == 0; }))
        << "the copy wrote past its byte count";
  }
}

TYPED_TEST_P(DeviceContextContract, FillsWriteEachElementWidthAndStopAtTheirEnd) {
  struct Case {
    uint32_t width;
    uint64_t value;
  };
  // Within each wider value all bytes differ, so a fill that repeats one byte or swaps their order
  // is caught.
  for (Case c : {Case{1, 0xA5}, Case{2, 0xBEEF}, Case{4, 0xDEADBEEF}, Case{8, 0x0123456789ABCDEFull}}) {
    SCOPED_TRACE(c.width);
    RCRef<Driver::DeviceBuffer> target = this->buffer(128);
    ASSERT_TRUE(target);
    std::vector<uint8_t> zeros(128, 0);
    ASSERT_TRUE(this->context->enqueueCopyToDevice(target->ptr(), zeros.data(), 128));
    // The 64 counts bytes, not elements: it means 64 elements of width 1 but 8 of width 8. The
    // second half must keep its zeros.
    Result<void> filled = this->context->enqueueSetMemory(target->ptr(), 64, c.value, c.width);
    ASSERT_TRUE(filled) << filled.errorText();
    std::vector<uint8_t> out = this->read(*target, 128);
    for (uint64_t offset = 0; offset < 64; offset += c.width) {
      // Starts at zero because memcpy sets only c.width bytes; on a little-endian host these are
      // the low ones, so comparing with the whole 64-bit value works.
      uint64_t element = 0;
      std::memcpy(&element, out.data() + offset, c.width);
      ASSERT_EQ(element, c.value) << "at byte " << offset;
    }
    EXPECT_TRUE(std::all_of(out.begin() + 64, out.end(), [](uint8_t v) { return v == 0; }));
  }
}

TYPED_TEST_P(DeviceContextContract, EventsAreCompleteOnceTheContextIsSynchronized) {
  RCRef<Driver::DeviceBuffer> target = this->buffer(64);
  ASSERT_TRUE(target);
  std::vector<uint8_t> in = this->pattern(64, 5);
  ASSERT_TRUE(this->context->enqueueCopyToDevice(target->ptr(), in.data(), 64));
  Result<RCRef<Driver::DeviceEvent>> event = this->context->enqueueEvent();
  ASSERT_TRUE(event) << event.errorText();
  ASSERT_TRUE(this->context->synchronize());
  // Queried without waiting on the event first: synchronising the context alone must have
  // completed it.
  Result<bool> ready = (*event)->isReady();
  ASSERT_TRUE(ready) << ready.errorText();
  EXPECT_TRUE(*ready);
  EXPECT_TRUE((*event)->synchronize());
}

TYPED_TEST_P(DeviceContextContract, HandlersRunOnceAndInQueueOrder) {
  std::vector<int> ran;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(this->context->enqueueEventHandler([&ran, i] { ran.push_back(i); }));
  ASSERT_TRUE(this->context->synchronize());
  // Handlers may run during synchronize or only in this poll; the test accepts both.
  ASSERT_TRUE(this->context->pollEventHandlers());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(this->context->pollEventHandlers());
  EXPECT_EQ(ran.size(), 5u) << "a handler ran twice";
}

TYPED_TEST_P(DeviceContextContract, HandlersStillQueuedRunBeforeTheContextIsGone) {
  int ran = 0;
  ASSERT_TRUE(this->context->enqueueEventHandler([&ran] { ++ran; }));
  ASSERT_TRUE(this->context->synchronize());
  // No poll comes before this, so a handler that synchronize left queued has to run during the
  // release.
  this->context.reset();
  EXPECT_EQ(ran, 1);
}

TYPED_TEST_P(DeviceContextContract, ABufferMayOutliveTheCallersContextReference) {
  RCRef<Driver::DeviceBuffer> kept = this->buffer(512);
  RCRef<Driver::DeviceBuffer> dropped = this->buffer(512);
  ASSERT_TRUE(kept && dropped);
  dropped.reset(); // released before the context
  // Taken from the buffer because the fixture's reference goes next; valid only while kept lives.
  Driver::DeviceContext &context = kept->context();
  this->context.reset();
  // The buffer holds its context: copies through it still work.
  std::vector<uint8_t> in = this->pattern(512, 9), out(512, 0);
  ASSERT_TRUE(kept->copyFrom(in.data()));
  ASSERT_TRUE(kept->copyTo(out.data()));
  ASSERT_TRUE(context.synchronize());
  EXPECT_EQ(out, in);
  kept.reset(); // the last reference to the context goes with it
}

// gtest checks this list against the test bodies above, so a new test must be named here too.
REGISTER_TYPED_TEST_SUITE_P(DeviceContextContract, BuffersAreDistinctAndRoundTripThroughCopies,
                            DeviceToDeviceCopiesTakeTheSourceOffset, FillsWriteEachElementWidthAndStopAtTheirEnd,
                            EventsAreCompleteOnceTheContextIsSynchronized, HandlersRunOnceAndInQueueOrder,
                            HandlersStillQueuedRunBeforeTheContextIsGone, ABufferMayOutliveTheCallersContextReference);

} // namespace Q::Testing

#endif
