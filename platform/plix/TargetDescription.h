//===- platform/plix/TargetDescription.h - The kernel target -----*- C++ -*-===//
//
// The kernel compiler's description of the target it generates code for.
// The runtime library reads it at fixed byte offsets (its accessors take the
// address of the compiler's pointer to it), so the layout is part of the
// contract and every offset is checked below.
//
// The triple and the CPU name keep their historical offsets (8 and 64) and
// the data layout begins at 112; LLVM 22's DataLayout is 784 bytes, so the
// pointer-width override follows it at 896 (value) and 904 (bit 0: present).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_PLIX_TARGETDESCRIPTION_H
#define XELRT_PLATFORM_PLIX_TARGETDESCRIPTION_H

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/TargetParser/Triple.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Q::PLIX {

class TargetDescription {
public:
  TargetDescription(const llvm::Triple &triple, llvm::StringRef cpu, const llvm::DataLayout &dataLayout,
                    std::optional<unsigned> pointerWidth = std::nullopt)
      : triple(triple), cpuStorage(cpu.str()), dataLayout(dataLayout) {
    cpuData = cpuStorage.data();
    cpuLength = cpuStorage.size();
    pointerWidthValue = pointerWidth.value_or(0);
    pointerWidthPresent = pointerWidth.has_value();
  }
  // The CPU name points into the object itself.
  TargetDescription(const TargetDescription &) = delete;
  TargetDescription &operator=(const TargetDescription &) = delete;

  uint64_t compilerData = 0;
  llvm::Triple triple;
  const char *cpuData = nullptr;
  size_t cpuLength = 0;
  std::string cpuStorage;
  llvm::DataLayout dataLayout;
  uint64_t pointerWidthValue = 0;
  uint8_t pointerWidthPresent = 0;
};

/// How the description is handed around: the address of the compiler's
/// pointer to it. A null handle (or a null pointer behind it) means no target.
using TargetDescriptionHandle = const TargetDescription *const *;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(TargetDescription, triple) == 8);
static_assert(sizeof(llvm::Triple) == 56);
static_assert(offsetof(TargetDescription, cpuData) == 64);
static_assert(offsetof(TargetDescription, cpuLength) == 72);
static_assert(offsetof(TargetDescription, dataLayout) == 112);
static_assert(offsetof(TargetDescription, pointerWidthValue) == 112 + sizeof(llvm::DataLayout));
static_assert(offsetof(TargetDescription, pointerWidthValue) == 896, "LLVM 22's DataLayout is 784 bytes");
static_assert(offsetof(TargetDescription, pointerWidthPresent) == 904);
#pragma GCC diagnostic pop

} // namespace Q::PLIX

#endif
