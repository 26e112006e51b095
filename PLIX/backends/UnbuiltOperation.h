//===- PLIX/backends/UnbuiltOperation.h - Operations still to come -*- C++ -*-===//
//
// Some operations of the GPU back ends are not part of this build yet. They
// fail clearly instead of quietly doing what the host back end would: a
// fallible operation returns an error; one that cannot report an error ends
// the process through LLVM's fatal-error reporting, because carrying on would
// produce wrong code without a word.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_UNBUILTOPERATION_H
#define XELRT_PLIX_BACKENDS_UNBUILTOPERATION_H

#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

namespace Q::PLIX {

/// "<Backend>::<operation> is not available in this build of the library".
inline ErrorText unbuiltOperationError(llvm::StringRef backend, llvm::StringRef operation) {
  return makeErrorMessage(backend + "::" + operation + " is not available in this build of the library");
}

[[noreturn]] inline void reportUnbuiltOperation(llvm::StringRef backend, llvm::StringRef operation) {
  ErrorText error = unbuiltOperationError(backend, operation);
  fatalInternalError(error.message());
}

} // namespace Q::PLIX

#endif
