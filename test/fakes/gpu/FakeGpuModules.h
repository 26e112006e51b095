//===- test/fakes/gpu/FakeGpuModules.h - The module tables of both fake APIs -*- C++ -*-===//
//
// The modules under the fake CUDA driver and the fake HIP runtime: a loaded
// module owns its functions (by name) and the device memory of its globals
// (by name); the table knows which modules and functions are alive, so a
// handle of an unloaded module or its functions is refused as the vendors'
// are. The vendor files read their binaries and keep their entry points and
// status codes.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_FAKES_GPU_FAKEGPUMODULES_H
#define XELRT_TEST_FAKES_GPU_FAKEGPUMODULES_H

#include "test/fakes/gpu/FakeGpuMachine.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Q::Testing::FakeGpu {

/// A module's functions and globals; \p Function is the API's function
/// record.
template <typename Function> struct FakeModule {
  std::map<std::string, std::unique_ptr<Function>> functions;
  std::map<std::string, GlobalPlace> globals;

  /// Gives every global's memory back through \p release.
  template <typename Release> void releaseGlobals(Release release) {
    for (auto &[name, place] : globals)
      release(place.address);
    globals.clear();
  }
};

/// The modules and functions alive, guarded by the API's lock.
template <typename Module, typename Function> class ModuleTable {
public:
  explicit ModuleTable(std::mutex &lock) : lock(lock) {}

  /// Takes \p module, and its functions, alive.
  void add(Module *module) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto &[name, function] : module->functions)
      functions.insert(function.get());
    modules.insert(module);
  }
  /// Forgets \p module and its functions; false when it is not alive.
  bool remove(Module *module) {
    std::lock_guard<std::mutex> guard(lock);
    if (!modules.erase(module))
      return false;
    for (auto &[name, function] : module->functions)
      functions.erase(function.get());
    return true;
  }
  bool isFunction(Function *function) {
    std::lock_guard<std::mutex> guard(lock);
    return functions.count(function) != 0;
  }

  enum class Lookup { Found, NoModule, NotFound };
  /// The function named \p name of a live \p module.
  Lookup function(Module *module, const std::string &name, Function *&found) {
    std::lock_guard<std::mutex> guard(lock);
    if (!modules.count(module))
      return Lookup::NoModule;
    auto it = module->functions.find(name);
    if (it == module->functions.end())
      return Lookup::NotFound;
    found = it->second.get();
    return Lookup::Found;
  }
  /// The global named \p name of a live \p module.
  Lookup global(Module *module, const std::string &name, GlobalPlace &found) {
    std::lock_guard<std::mutex> guard(lock);
    if (!modules.count(module))
      return Lookup::NoModule;
    return findGlobal(*module, name, found) ? Lookup::Found : Lookup::NotFound;
  }
  /// The global named \p name of \p module, the module of a live function.
  bool globalOf(Module &module, const std::string &name, GlobalPlace &found) {
    std::lock_guard<std::mutex> guard(lock);
    return findGlobal(module, name, found);
  }

private:
  static bool findGlobal(Module &module, const std::string &name, GlobalPlace &found) {
    auto it = module.globals.find(name);
    if (it == module.globals.end())
      return false;
    found = it->second;
    return true;
  }

  std::mutex &lock;
  std::set<Module *> modules;
  std::set<Function *> functions;
};

} // namespace Q::Testing::FakeGpu

#endif
