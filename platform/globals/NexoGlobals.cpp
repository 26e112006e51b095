//===- platform/globals/NexoGlobals.cpp - Process-wide globals ------------===//
#include "platform/globals/NexoGlobals.h"

#include <atomic>

namespace Q {

namespace {
// Never destroyed: libraries may use them while the process exits.
template <typename T> T &immortal() {
  // One object exists per type T, so a second accessor using the same type would share it.
  // Initialisation is thread-safe.
  static T *object = new T();
  return *object;
}
// A plain pointer: the functions below take no lock, so callers must hold getGlobalContextMutex.
Context *currentContext = nullptr;
std::atomic<ProfilingDetail::GlobalProfilerContext *> profilerContext{nullptr};
} // namespace

std::recursive_mutex &getGlobalContextMutex() { return immortal<std::recursive_mutex>(); }

Context *getCurrentZarvoContextPointerOrNull() { return currentContext; }
void setCurrentZarvoContextPointer(Context *context) { currentContext = context; }
void clearGlobalContextPointerIfEquals(Context *context) {
  // The comparison keeps a context being torn down from clearing a newer one.
  if (currentContext == context)
    currentContext = nullptr;
}

namespace Globals {

std::mutex &getConfigOverridesMutex() { return immortal<std::mutex>(); }
llvm::StringMap<std::string> &getConfigOverrides() { return immortal<llvm::StringMap<std::string>>(); }

Detail::TypeInfoTable *getTypeInfoTableSingleton(Detail::TypeInfoTable *(*factory)()) {
  // Only the first call runs its factory; later calls get that table whatever they pass.
  static Detail::TypeInfoTable *table = factory();
  return table;
}

ProfilingDetail::GlobalProfilerContext *getGlobalProfilerContext() { return profilerContext.load(); }
ProfilingDetail::GlobalProfilerContext *exchangeGlobalProfilerContext(ProfilingDetail::GlobalProfilerContext *context) {
  // The atomic swap hands each previous context to exactly one caller, even when threads race.
  return profilerContext.exchange(context);
}

} // namespace Globals
} // namespace Q
