//===- runtime/TensorPrint.h - Debug prints of tensors -----------*- C++ -*-===//
//
// Compiled model code prints a tensor for debugging through
// XEL_RT_DebugTensorPrint. With a label, the host's choice attached to the
// process context (DebugTensorPrintOptions) picks one of two text layouts,
// one of two binary dump files (runtime/TensorDump.h), or silence:
//
//   0  t = tensor([[1, 2],\n[3, 4]], dtype=si32, shape=[2,2])
//   1  t = tensor<2x2xsi32> [1, 2, 3, 4]
//   2  raw bytes in a file named after the label
//   3  nothing
//   4  "<label>.zarvo": a header, then the raw bytes
//
// Every print and dump first works out the bytes the shape needs and never
// reads past the byte size it is given.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TENSORPRINT_H
#define XELRT_RUNTIME_TENSORPRINT_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/ADT/StringRef.h"

#include <cstdint>
#include <string>

namespace llvm {
class raw_ostream;
}

namespace Q {

class TensorShape;
namespace TAVRIK {
struct TensorBufferRef;
}

enum ResultOutputStyle : uint32_t {
  TensorParenStyle = 0, // "tensor(" layout, elided past six rows or columns
  TensorAngleStyle = 1, // "tensor<" layout, every element
  RawBinaryStyle = 2,
  SilentStyle = 3,
  HeaderBinaryStyle = 4, // ".zarvo" dump
};

/// What a host attaches to the context ("Q::DebugTensorPrintOptions") to
/// choose how labelled tensors are printed.
struct DebugTensorPrintOptions {
  uint32_t style = TensorParenStyle;
  /// Digits after the point of floating elements in the "tensor<" layout.
  uint32_t precision = 6;
  /// Where dump files go; empty: the current directory.
  std::string directory;
};

/// The bytes the elements of \p shape take, checked against the
/// \p availableBytes of the buffer: an unranked shape, a dynamic dimension,
/// an element type without a byte size, an overflowing size or a buffer that
/// is too small is an error.
XELRT_API Result<uint64_t> getTensorDataByteSize(const TensorShape &shape, uint64_t availableBytes);

/// Writes the elements of a tensor in \p style (0 or 1; 2 to 4 write nothing).
/// Style 0 never fails: what it cannot print becomes an error line.
XELRT_API Result<void> printTensorValues(llvm::raw_ostream &os, const void *data, uint64_t byteSize,
                                         const TensorShape &shape, uint32_t style, uint32_t precision);

/// Prints "label = " and the values on standard output, or dumps the tensor
/// to a file, as \p options say.
XELRT_API Result<void> debugTensorPrint(const DebugTensorPrintOptions &options, const void *data, uint64_t byteSize,
                                        const TensorShape &shape, const char *label, uint64_t labelLength);

/// "TensorBufferRef(0x0000000000001000, 24)", with ", " and the owner when
/// there is one.
XELRT_API void printTensorBufferRef(llvm::raw_ostream &os, const TAVRIK::TensorBufferRef &buffer);

} // namespace Q

#endif
