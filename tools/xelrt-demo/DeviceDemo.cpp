//===- tools/xelrt-demo/DeviceDemo.cpp - Work on the CPU device -------------===//
#include "tools/xelrt-demo/DeviceDemo.h"

#include "TAVRIK/lib/Driver/DeviceContext/Device.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceBuffer.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceContext.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceEvent.h"
#include "TAVRIK/lib/Driver/DeviceContext/DeviceTimer.h"

#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <cstring>
#include <vector>

using namespace Q;
using namespace Q::Driver;

namespace {

constexpr size_t Count = 16;
// Must divide Count, or the integer division below would leave the last elements unsquared; 16 / 4
// gives four elements a slice.
constexpr size_t Slices = 4;

/// A quarter of the host buffer, squared by one parallel task.
struct Slice {
  // Points into the host buffer without owning it, so that buffer must stay alive until the tasks
  // have finished.
  float *values;
  size_t count;
  // Set by markDone and read only after synchronize.
  bool done = false;
};

void doubleAll(void *values) {
  auto *v = static_cast<float *>(values);
  for (size_t i = 0; i < Count; ++i)
    v[i] *= 2;
}

void squareSlice(void *slice) {
  auto *s = static_cast<Slice *>(slice);
  for (size_t i = 0; i < s->count; ++i)
    s->values[i] *= s->values[i];
}

void markDone(void *slice) { static_cast<Slice *>(slice)->done = true; }

void print(llvm::raw_ostream &out, const char *what, const std::vector<float> &values) {
  out << "  " << what << ":";
  for (float v : values)
    out << " " << llvm::format("%g", double(v));
  out << "\n";
}

/// Reports a failed step and gives the exit code.
int failed(llvm::raw_ostream &out, const char *step, const char *error) {
  out << "  " << step << " failed: " << error << "\n";
  return 1;
}

} // namespace

int runDeviceDemo(llvm::raw_ostream &out) {
  out << "Work on the CPU device:\n";
  Result<RCRef<DeviceContext>> created = DeviceContext::getOrCreate("cpu", 0);
  if (!created)
    return failed(out, "getOrCreate", created.errorText());
  // Borrowed from the reference held in created, which lasts until the function returns.
  DeviceContext &context = **created;
  Result<int32_t> workers = context.getAttribute(DeviceAttribute::CPU_NUM_WORKER_THREADS);
  out << "  context on " << context.device().api() << "[" << context.device().id() << "] with "
      << (workers ? *workers : 0) << " worker threads\n";
  // Timing is optional: if the timer cannot start or stop, the time is left out and the exit code
  // is unaffected.
  Result<RCRef<DeviceTimer>> timer = context.startTimer();

  Result<RCRef<DeviceBuffer>> device = context.enqueueCreateBuffer(Count * sizeof(float));
  if (!device)
    return failed(out, "enqueueCreateBuffer", device.errorText());
  Result<RCRef<DeviceBuffer>> host = context.createHostBuffer(Count * sizeof(float));
  if (!host)
    return failed(out, "createHostBuffer", host.errorText());

  std::vector<float> input(Count);
  for (size_t i = 0; i < Count; ++i)
    input[i] = float(i);
  print(out, "input", input);

  // Copy in, fill the upper half with 1.5, copy to the host buffer.
  if (Result<void> r = (*device)->copyFrom(input.data()); !r)
    return failed(out, "copyFrom", r.errorText());
  float fill = 1.5f;
  // The fill is passed as a 4-byte pattern, so the float's bits are copied; converting the value
  // to an integer would turn 1.5 into 1.
  uint32_t fillBits;
  std::memcpy(&fillBits, &fill, 4);
  // The offset and the length are both 8 * 4 = 32 bytes, so elements 8 to 15 become 1.5 and
  // elements 0 to 7 keep the input.
  if (Result<void> r = context.enqueueSetMemory((*device)->ptr() + Count / 2 * sizeof(float), Count / 2 * sizeof(float),
                                                fillBits, 4);
      !r)
    return failed(out, "enqueueSetMemory", r.errorText());
  if (Result<void> r = (*device)->copyTo(**host, 0, Count * sizeof(float)); !r)
    return failed(out, "copyTo", r.errorText());

  // A host function doubles every value, then parallel tasks square the four
  // quarters, each on its own worker.
  auto *values = reinterpret_cast<float *>((*host)->ptr());
  // Doubling has to come before squaring: 3 becomes 6 and then 36, while the other order would
  // give 18.
  if (Result<void> r = context.enqueueHostFunction(&doubleAll, nullptr, values); !r)
    return failed(out, "enqueueHostFunction", r.errorText());
  std::vector<Slice> slices;
  // The slices start at elements 0, 4, 8 and 12.
  for (size_t i = 0; i < Slices; ++i)
    slices.push_back({values + i * Count / Slices, Count / Slices});
  std::vector<void *> items;
  // Addresses are taken only once slices is complete, since a push_back that reallocates would
  // leave earlier ones dangling.
  for (Slice &slice : slices)
    items.push_back(&slice);
  if (Result<void> r = context.enqueueParallelTasks(&squareSlice, &markDone, items.data(), items.size()); !r)
    return failed(out, "enqueueParallelTasks", r.errorText());

  Result<RCRef<DeviceEvent>> event = context.enqueueEvent();
  // The destination of the copy must stay alive, and its contents unread, until synchronize has
  // returned.
  std::vector<float> output(Count, 0);
  if (Result<void> r = (*host)->copyTo(output.data()); !r)
    return failed(out, "copyTo", r.errorText());
  if (Result<void> r = context.synchronize(); !r)
    return failed(out, "synchronize", r.errorText());
  // An event that could not be enqueued counts as not complete, which makes the demo return 1.
  Result<bool> ready = event ? (*event)->isReady() : Result<bool>(false);
  print(out, "output", output);

  bool right = true;
  for (size_t i = 0; i < Count; ++i) {
    // Recomputes each element from its index: element 3 gives 6 * 6 = 36, element 12 gives 3 * 3 =
    // 9. These values are small enough to be exact in a float, so == is a fair comparison.
    float x = (i < Count / 2 ? float(i) : fill) * 2;
    right = right && output[i] == x * x;
  }
  for (const Slice &slice : slices)
    right = right && slice.done;
  out << "  " << (right ? "as computed on the host" : "DIFFERS FROM THE HOST'S RESULT") << "; event "
      << (ready && *ready ? "complete" : "NOT COMPLETE");
  if (timer)
    if (Result<int64_t> nanos = context.stopTimer(**timer))
      out << "; " << *nanos / 1000 << " us on the host clock";
  out << "\n";
  // Success needs the right values, every slice marked done and a completed event.
  return right && ready && *ready ? 0 : 1;
}
