//===- TAVRIK/lib/Driver/DeviceContext/ModuleFunction.h - Loaded modules -*- C++ -*-===//
//
// A device binary loaded for one kernel, held by its device's module cache so
// every context of the device shares it. Back ends own the native module and
// unload it in their destructor.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_MODULEFUNCTION_H
#define XELRT_TAVRIK_DRIVER_MODULEFUNCTION_H

#include "TAVRIK/lib/Driver/DeviceContext/RCRef.h"
#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"

#include <string>

namespace Q::Driver {

class XELRT_API ModuleFunction : public RefCounted {
public:
  virtual ~ModuleFunction();

  /// The kernel the module was loaded for.
  llvm::StringRef functionName() const { return name; }

protected:
  explicit ModuleFunction(llvm::StringRef functionName) : name(functionName.str()) {}

private:
  std::string name;
};

} // namespace Q::Driver

#endif
