//===- TAVRIK/lib/Driver/DeviceContext/CUDA/ExternalPtxas.h - ptxas as a child -*- C++ -*-===//
//
// The external road from PTX to a cubin: the ptxas that
// VORLANT_NVPTX_COMPILER_PATH names, run as a child process on files in a
// private temporary folder, under a time limit.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TAVRIK_DRIVER_CUDA_EXTERNALPTXAS_H
#define XELRT_TAVRIK_DRIVER_CUDA_EXTERNALPTXAS_H

#include "runtime/BinaryBuffer.h"
#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/StringRef.h"

#include <string>

namespace Q::Driver {

/// The variable that bounds one ptxas run, in whole seconds.
inline constexpr const char *PtxasTimeLimitVariable = "VORLANT_NVPTX_COMPILER_TIMEOUT";
/// The limit when the variable is unset.
inline constexpr unsigned DefaultPtxasTimeLimitSeconds = 600;
/// The most of a failed run's log that goes into the error text.
inline constexpr size_t PtxasLogLimitBytes = 1 << 20;

/// Compiles \p ptx with the program \p ptxas and \p arguments (after the
/// input and "-o <cubin>"). The child gets an argument vector, standard input
/// from /dev/null and a log file for its output; every temporary file and
/// the folder holding them are gone when this returns.
XELRT_API Result<BinaryBufferRef> compileWithExternalPtxas(const std::string &ptxas, llvm::StringRef ptx,
                                                           llvm::ArrayRef<std::string> arguments);

} // namespace Q::Driver

#endif
