//===- runtime/BinaryID.h - The library's build identifier -------*- C++ -*-===//
#ifndef XELRT_RUNTIME_BINARYID_H
#define XELRT_RUNTIME_BINARYID_H

#include "runtime/Export.h"

#include <string>

namespace Q::XELRT {

/// This library's GNU build id as lower-case hex; when
/// VORLANT_NVPTX_COMPILER_PATH is set, followed by "-" and the 32 hex digits
/// of the XXH3-128 digest of its value (the low 64 bits, then the high 64
/// bits, each in little-endian byte order), so caches keyed on it change with
/// the external compiler. Empty before the suffix when the library carries no
/// build id.
XELRT_API std::string getXELRTBinaryID();

} // namespace Q::XELRT

#endif
