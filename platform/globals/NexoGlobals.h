//===- platform/globals/NexoGlobals.h - The product's process-wide globals -*- C++ -*-===//
//
// What every library of the product loaded into one process shares: the
// current process context and its mutex, configuration overrides, the
// value-type table and the profiler context. Provided by libNexoGlobals.so.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_GLOBALS_NEXOGLOBALS_H
#define XELRT_PLATFORM_GLOBALS_NEXOGLOBALS_H

#include "llvm/ADT/StringMap.h"

#include <mutex>
#include <string>

namespace Q {
class Context;
namespace Detail {
struct TypeInfoTable;
}
namespace ProfilingDetail {
struct GlobalProfilerContext;
}

/// Recursive: the holder may lock it again. Guards the current context.
std::recursive_mutex &getGlobalContextMutex();
Context *getCurrentZarvoContextPointerOrNull();
void setCurrentZarvoContextPointer(Context *context);
void clearGlobalContextPointerIfEquals(Context *context);

namespace Globals {
std::mutex &getConfigOverridesMutex();
/// Lower-case configuration key to value; use only with the mutex held.
llvm::StringMap<std::string> &getConfigOverrides();
/// The one table of the process, made with \p factory only when none exists.
Detail::TypeInfoTable *getTypeInfoTableSingleton(Detail::TypeInfoTable *(*factory)());
ProfilingDetail::GlobalProfilerContext *getGlobalProfilerContext();
/// Installs \p context (null detaches) and returns the previous one, which
/// the caller then owns.
ProfilingDetail::GlobalProfilerContext *exchangeGlobalProfilerContext(ProfilingDetail::GlobalProfilerContext *context);
} // namespace Globals
} // namespace Q

#endif
