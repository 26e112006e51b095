//===- init/ContextStartup.cpp - Creating and sharing the process context -===//
#include "init/ContextStartup.h"

#include "init/Config.h"
#include "init/Context.h"
#include "init/CrashReporting.h"
#include "init/TelemetryContext.h"
#include "init/TelemetryIds.h"
#include "platform/corvel/CorvelRuntime.h"
#include "platform/globals/NexoGlobals.h"
#include "runtime/TypeRegistry.h"

#include <cstdlib>
#include <mutex>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q {

// The host passes options by reference with this layout.
static_assert(offsetof(Init::Options, cpuDeviceOptions) == 8);
static_assert(sizeof(Init::Options) == 152, "the CPU-device options' presence flag sits at 144");

namespace {
// Ends the value's lifetime without freeing its memory, unlike the deleteValue functions below,
// which use delete.
template <typename T> void destroyInPlace(void *value) { static_cast<T *>(value)->~T(); }
Detail::TypeIndexCache OptionsType("Q::Init::Options", &destroyInPlace<Init::Options>);
Detail::TypeIndexCache ConfigType("Q::Config", &destroyInPlace<Config>);
} // namespace

uint16_t ContextValueType<Init::Options>::typeIndex() { return OptionsType.get(); }
void ContextValueType<Init::Options>::deleteValue(Init::Options *options) { delete options; }
uint16_t ContextValueType<Config>::typeIndex() { return ConfigType.get(); }
void ContextValueType<Config>::deleteValue(Config *config) { delete config; }

namespace Init {

bool Options::operator==(const Options &other) const {
  return disableCrashReporting == other.disableCrashReporting && cpuDeviceOptions == other.cpuDeviceOptions;
}

namespace {

/// The current context, unless there is none or its count already reached
/// zero (its last release is under way): then there is no context to share.
Context *acquireCurrentContext() {
  // A plain addRef could raise a count of zero back to one while the destructor is already
  // running. tryAddRef refuses that, so a dying context reads as absent here.
  Context *current = getCurrentZarvoContextPointerOrNull();
  return current && current->tryAddRef() ? current : nullptr;
}

/// Builds a context; called with the context mutex held. Does not touch the
/// current-context pointer.
Result<Context *> buildContext(llvm::StringRef programName, const Options &options, llvm::StringRef subCommand) {
  // The count starts at 1. On success that reference goes to the caller; on a load error the
  // release below takes it to zero and deletes the half-built context.
  auto *context = new Context();

  Result<Config> config = loadConfigOnce();
  if (!config.ok()) {
    // The destructor takes the (recursive) context mutex again.
    context->release();
    return config.takeError();
  }

  // The configuration and the host's flag must both allow crash reporting. It starts before the
  // telemetry value and the device are made.
  if (isCrashReportingEnabled(config.value()) && !options.disableCrashReporting) {
    const TelemetryIds &ids = getTelemetryIds();
    startCrashReporting(programName, ids.machineId, ids.sessionId, &config.value());
  }

  context->store().emplace<Telemetry::TelemetryContext>(config.value(), programName, subCommand);

  if (options.cpuDeviceOptions) {
    // Work on a copy: the environment may replace the profile name for the device, while the
    // options stored below stay as the host gave them. If the host asks for "a" and the
    // environment says "b", the device gets "b", yet a later getOrCreateContext asking for "a"
    // still matches.
    Corvel::CPUDeviceOptions deviceOptions = *options.cpuDeviceOptions;
    if (const char *profile = std::getenv("VORLANT_PROFILE_FILENAME"); profile && *profile)
      deviceOptions.profileFileName = profile;
    context->setCPUDevice(
        Corvel::getOrCreateCPUDevice(Corvel::CPUDeviceSource::ProcessDefault, deviceOptions, /*forceNew=*/false));
  }

  // Moves the configuration out of the result, so this must follow each use of config.value()
  // above. Value texts handed out earlier stay valid, because the move passes on the allocator
  // memory that holds them.
  context->store().emplace<Config>(config.takeValue());
  context->store().emplace<Options>(options);
  return context;
}

} // namespace

Result<Context *> createContext(llvm::StringRef programName, const Options &options, llvm::StringRef subCommand) {
  std::lock_guard<std::recursive_mutex> lock(getGlobalContextMutex());
  // A context whose count is zero may still be the current pointer, since its destructor needs
  // this mutex to clear it. Creation then goes ahead, and the old destructor leaves the new
  // pointer alone because it clears only its own address.
  if (Context *current = getCurrentZarvoContextPointerOrNull(); current && current->useCount() > 0)
    fatalInternalError("Init::createContext() attempted to create a new Q::Context when one"
                       "already exists, considering using Init::getContext() instead.");
  Result<Context *> built = buildContext(programName, options, subCommand);
  if (built.ok())
    setCurrentZarvoContextPointer(built.value());
  return built;
}

Result<Context *> getOrCreateContext(llvm::StringRef programName, const Options &options, llvm::StringRef subCommand) {
  // Held across both the check and the build, so of two threads racing at start-up the second
  // finds the first one's context.
  std::lock_guard<std::recursive_mutex> lock(getGlobalContextMutex());
  if (Context *current = acquireCurrentContext()) {
    // Null when the context carries no options; that counts as a mismatch and is fatal too.
    const Options *existing = current->getValue<Options>();
    if (existing && *existing == options)
      return current;
    fatalInternalError("Init::getOrCreateContext() requested an Q::Context with different"
                       "Init::Options to those used to create the existing Q::Context, check"
                       "the options that are being requested.");
  }
  Result<Context *> built = buildContext(programName, options, subCommand);
  if (built.ok())
    setCurrentZarvoContextPointer(built.value());
  return built;
}

Context *getContext() {
  std::lock_guard<std::recursive_mutex> lock(getGlobalContextMutex());
  if (Context *current = acquireCurrentContext())
    return current;
  fatalInternalError("Init::getContext() requested the Q::Context but no context has been"
                     "created yet, Init::createContext() must be called to create the"
                     "Q::Context before calling Init::getContext().");
}

} // namespace Init
} // namespace Q
