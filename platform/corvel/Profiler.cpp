//===- platform/corvel/Profiler.cpp - Recording profile events ------------===//
#include "platform/corvel/Profiler.h"

#include "platform/globals/NexoGlobals.h"
#include "platform/globals/ProfilerContext.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Q::Corvel::Profiling {

using namespace ProfilingDetail;

namespace {
// Records begin, end, sample and debug events into per-thread buffers that belong to one global
// context. Until startProfiling publishes that context, the recording functions store nothing.
// Event records go through withThreadBuffer, which makes the calling thread's buffer on first use
// and holds the context's mutex while appending; input shapes go straight to the context under the
// same mutex. Begin and end are separate records joined by the event id, and a thread-local stack
// of open ids supplies parents.
std::mutex startMutex;
// Starts at 1 because 0 stands for "no parent" and for "not recorded".
std::atomic<uint64_t> nextEventId{1};
/// The thread's buffer in the current context. The context clears the word
/// when it goes away, so a thread never writes into a buffer of a context
/// that no longer exists; and a thread that ends takes its word out of the
/// context first, so the context never writes into a thread's freed storage.
struct ThreadBufferWord {
  ThreadBuffer *buffer = nullptr; // the registered word: first, pointer-sized

  ~ThreadBufferWord() {
    // A thread with no buffer leaves here without taking the mutex.
    if (!__atomic_load_n(&buffer, __ATOMIC_ACQUIRE))
      return;
    GlobalProfilerContext *context = Globals::getGlobalProfilerContext();
    if (!context)
      return;
    pthread_mutex_lock(&context->mutex);
    // Looks again under the mutex, since the context may have cleared the word after the first
    // check.
    if (buffer && context->registeredWords.contains(reinterpret_cast<void **>(&buffer)))
      context->registeredWords.erase(reinterpret_cast<void **>(&buffer));
    buffer = nullptr;
    pthread_mutex_unlock(&context->mutex);
  }
};
thread_local ThreadBufferWord threadWord;
thread_local std::vector<uint64_t> openEvents;

int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

char *copyText(const char *text, size_t length) {
  auto *copy = static_cast<char *>(std::malloc(length + 1));
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// A null text gets length 0, as strlen must not see null. The pointer is passed on without
// copyText.
TraceNameRecord nameRecord(const char *text, uint64_t tag) { return {text, text ? std::strlen(text) : 0, tag}; }

/// Runs \p record with this thread's buffer, under the context's mutex.
template <typename Fn> bool withThreadBuffer(Fn record) {
  // The callback runs with the context's mutex held, so it must not call another recording
  // function: that would lock the same mutex again.
  GlobalProfilerContext *context = Globals::getGlobalProfilerContext();
  if (!context)
    return false;
  pthread_mutex_lock(&context->mutex);
  // A reference to the thread's own word, so the assignment below fills the very storage whose
  // address is registered with the context.
  ThreadBuffer *&threadBuffer = threadWord.buffer;
  if (!threadBuffer) {
    auto *buffer = new ThreadBuffer();
    buffer->threadId = int64_t(syscall(SYS_gettid));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    buffer->name = copyText(name, std::strlen(name));
    buffer->nameLength = std::strlen(name);
    context->threadBuffers.push_back(buffer);
    threadBuffer = buffer;
    context->registeredWords.insert(reinterpret_cast<void **>(&threadBuffer));
  }
  record(*threadBuffer);
  pthread_mutex_unlock(&context->mutex);
  return true;
}
} // namespace

void startProfiling() {
  std::lock_guard<std::mutex> lock(startMutex);
  if (Globals::getGlobalProfilerContext())
    return;
  auto *context = new GlobalProfilerContext();
  pthread_mutex_init(&context->mutex, nullptr);
  char comm[64] = {};
  if (FILE *f = std::fopen("/proc/self/comm", "r")) {
    if (std::fgets(comm, sizeof comm, f))
      comm[std::strcspn(comm, "\n")] = '\0';
    std::fclose(f);
  }
  context->processName = copyText(comm, std::strlen(comm));
  context->processNameLength = std::strlen(comm);
  context->processId = int32_t(getpid());
  // Wall-clock and steady time are taken side by side, which ties the two clocks together: with
  // baseTime 400, an event at steady time 450 lies 50 ns after beginningOfTime.
  context->beginningOfTime =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  context->baseTime = now();
  // Published last, once the mutex and the fields above are set, because recording threads use the
  // context as soon as they find it.
  Globals::exchangeGlobalProfilerContext(context);
}

bool isProfiling() { return Globals::getGlobalProfilerContext() != nullptr; }

uint64_t beginEvent(const char *name, const char *detail, uint64_t tag) {
  uint64_t id = nextEventId.fetch_add(1);
  // The innermost open event of this thread is the parent: if event 1 is open, event 2 begun
  // inside it gets parent 1, while event 1 itself got 0.
  uint64_t parent = openEvents.empty() ? 0 : openEvents.back();
  bool recorded = withThreadBuffer([&](ThreadBuffer &buffer) {
    BeginRecord &r = buffer.begins.append<BeginRecord>();
    r.id = id;
    r.parentId = parent;
    // Read after the mutex is taken, so waiting for the lock does not count towards the event.
    r.startTime = now();
    r.name = nameRecord(name, tag);
    r.detail = nameRecord(detail, NoTag);
  });
  // The id is not pushed, so an unrecorded event never becomes a parent.
  if (!recorded)
    return 0;
  openEvents.push_back(id);
  return id;
}

void endEvent(uint64_t id) {
  // Pops only the innermost event; for any other id the stack stays as it is, yet the end record
  // is still written.
  if (!openEvents.empty() && openEvents.back() == id)
    openEvents.pop_back();
  withThreadBuffer([&](ThreadBuffer &buffer) {
    EndRecord &r = buffer.ends.append<EndRecord>();
    r.beginId = id;
    r.endTime = now();
  });
}

void recordSample(const char *name, uint64_t value) {
  withThreadBuffer([&](ThreadBuffer &buffer) {
    SampleRecord &r = buffer.samples.append<SampleRecord>();
    r.time = now();
    r.value = value;
    r.name = nameRecord(name, NoTag);
  });
}

void recordDebugMessage(const std::string &message) {
  withThreadBuffer([&](ThreadBuffer &buffer) {
    DebugRecord &r = buffer.debugMessages.append<DebugRecord>();
    r.time = now();
    // Copied, because the caller's string may be gone by the time the record is read.
    r.message = copyText(message.data(), message.size());
    r.length = message.size();
  });
}

void recordInputShape(std::string shape) {
  GlobalProfilerContext *context = Globals::getGlobalProfilerContext();
  if (!context)
    return;
  pthread_mutex_lock(&context->mutex);
  context->inputShapes.push_back(std::move(shape));
  pthread_mutex_unlock(&context->mutex);
}

} // namespace Q::Corvel::Profiling
