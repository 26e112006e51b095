//===- PLIX/backends/TargetBackendOptions.h - Compiler options --*- C++ -*-===//
//
// The records that cross the back-end interface: the compiler's options,
// copied member for member, and its code-generation settings. The compiler
// owns every member; back ends read only the named ones, and the others keep
// their place so that the compiler's declaration and ours agree.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_TARGETBACKENDOPTIONS_H
#define XELRT_PLIX_BACKENDS_TARGETBACKENDOPTIONS_H

#include "llvm/ADT/SmallVector.h"

#include <cstdint>
#include <string>

namespace Q::PLIX {

/// Bits of TargetBackendOptions::sanitizers.
enum SanitizerBits : uint8_t {
  SanitizeAddress = 1u << 0,
  SanitizeThread = 1u << 1,
};

struct TargetBackendOptions {
  /// Optimisation level 0 to 3.
  uint32_t optLevel = 0;
  uint32_t compilerWord0 = 0;
  /// Debug information: 0 none, 1 and 2 line tables only, 3 full.
  uint32_t debugLevel = 0;
  uint32_t compilerWord1 = 0;
  uint32_t compilerWord2 = 0;
  /// SanitizerBits.
  uint8_t sanitizers = 0;
  uint8_t compilerBytes0[4] = {};

  std::string compilerString0;
  /// Target triple text, CPU or GPU chip name, feature string.
  std::string triple;
  std::string cpu;
  std::string features;
  std::string compilerString1;

  uint64_t compilerWord3 = 0;
  std::string compilerString2;
  uint64_t compilerWord4 = 0;
  uint32_t compilerWord5 = 0;
  /// Path prefix of save-temps files; empty keeps no intermediate files.
  std::string saveTempsPrefix;
  std::string compilerString3;
  uint32_t compilerWord6 = 0;
  std::string compilerString4;
  llvm::SmallVector<std::string, 1> compilerList0;
  llvm::SmallVector<std::string, 1> compilerList1;

  /// Keep frame pointers in all frames.
  bool framePointer = false;
  bool compilerFlags0[7] = {};

  std::string compilerString5;
  std::string compilerString6;
  uint64_t compilerWord7 = 0;
  uint32_t compilerWord8 = 0;
  llvm::SmallVector<std::string, 1> compilerList2;
  std::string compilerString7;
};

/// The compiler's code-generation settings: three 64-bit words it interprets.
/// Back ends pass the record through or set its first 32-bit member.
struct CodeGenConfig {
  uint32_t first = 0;
  uint32_t compilerWord0 = 0;
  uint64_t compilerWord1 = 0;
  uint64_t compilerWord2 = 0;
};
static_assert(sizeof(CodeGenConfig) == 24, "three 64-bit words");

} // namespace Q::PLIX

#endif
