//===- TAVRIK/lib/Driver/DeviceContext/GPU/GPUFatalError.h - Errors nobody can take -*- C++ -*-===//
//
// A native GPU object that cannot be destroyed has nobody to report to: the
// error and a line break go to standard error and the process ends.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_GPUFATALERROR_H
#define XELRT_TAVRIK_DRIVER_GPUFATALERROR_H

#include "TAVRIK/lib/Driver/DeviceContext/DriverError.h"

#include "llvm/Support/raw_ostream.h"

#include <cstdlib>

namespace Q::Driver {

[[noreturn]] inline void abortWithGPUError(const ErrorText &error) {
  llvm::errs() << error.message() << "\n";
  llvm::errs().flush();
  std::abort();
}

} // namespace Q::Driver

#endif
