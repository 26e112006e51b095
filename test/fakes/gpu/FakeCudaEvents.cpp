//===- test/fakes/gpu/FakeCudaEvents.cpp - Simulated CUDA events -===//
//
// Events are objects the fake tracks; destroyed or foreign handles fail as
// the driver's do.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeCudaState.h"

#include <set>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

// Hands out event handles as heap objects whose addresses are kept in a set guarded by
// driverMutex(); membership in that set is what makes a handle live. The simulated handle count
// rises and falls with each successful create and destroy.
struct Q::Driver::CUevent_st {
  unsigned flags;
  CUdevice device;
};

namespace {
std::set<CUevent> events;
} // namespace

FAKE_EXPORT CUresult cuEventCreate(CUevent *event, unsigned flags) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!event || (flags & ~0x7u))
    return CUDA_ERROR_INVALID_VALUE;
  auto *created = new CUevent_st{flags, deviceOfContext(currentContext())};
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    events.insert(created);
  }
  Fake::handleCreated("cuda-event");
  *event = created;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuEventDestroy(CUevent event) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  {
    std::lock_guard<std::mutex> lock(driverMutex());
    // The erase both tests and claims the handle, so a null, foreign or already destroyed one is
    // refused before delete.
    if (!events.erase(event))
      return CUDA_ERROR_INVALID_HANDLE;
  }
  delete event;
  Fake::handleDestroyed("cuda-event");
  return CUDA_SUCCESS;
}
