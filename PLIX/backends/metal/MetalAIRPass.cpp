//===- PLIX/backends/metal/MetalAIRPass.cpp - Turn a kernel module into AIR form ===//
#include "PLIX/backends/metal/MetalAIRPass.h"

#include "PLIX/backends/metal/AIRKernelRecords.h"
#include "PLIX/backends/metal/AIRModuleMetadata.h"
#include "PLIX/backends/metal/DeviceCastFolding.h"
#include "PLIX/backends/metal/KernelAttributes.h"
#include "PLIX/backends/metal/MetalKernelArgumentRewriter.h"
#include "PLIX/backends/metal/MetalKernelPointerRewriter.h"
#include "PLIX/backends/metal/ThreadgroupBindings.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Metadata.h"
#include "llvm/TargetParser/Triple.h"

using namespace llvm;

namespace Q::PLIX {
namespace {

// Converts a whole module to AIR form while it temporarily poses as an arm64 macOS module. The AIR
// triple and data layout wait in two scratch module flags: switchToHostTarget writes them, the
// conversion steps run, and restoreAIRTarget reads them back and deletes them. The pass entry
// point works out the target versions first, because the conversion strips the attribute they come
// from, and afterwards clears out markers and instructions that must not reach the AIR writer.
constexpr StringLiteral HostDataLayout = "e-m:o-i64:64-i128:128-n32:64-S128";
constexpr StringLiteral DataLayoutFlag = "metal.air_data_layout";
constexpr StringLiteral TargetTripleFlag = "metal.air_target_triple";

/// The MDString value of module flag \p key, if there is one.
std::optional<StringRef> stringFlag(const Module &module, StringRef key) {
  // A missing flag and a flag whose value is not a string both end up as nullopt.
  if (auto *value = dyn_cast_or_null<MDString>(module.getModuleFlag(key)))
    return value->getString();
  return std::nullopt;
}

void addFlagOnce(Module &module, StringRef key, StringRef value) {
  // The first recorded value stays. If the flag is already there, a later call cannot overwrite
  // the saved AIR layout with the host one.
  if (!module.getModuleFlag(key))
    module.addModuleFlag(Module::Error, key, MDString::get(module.getContext(), value));
}

/// The conversion sees a host layout and triple; the AIR ones are kept in
/// scratch module flags.
void switchToHostTarget(Module &module, const AIRTargetVersions &versions) {
  // A copy, since setDataLayout below replaces the string the module holds.
  std::string layout = module.getDataLayoutStr();
  addFlagOnce(module, DataLayoutFlag, layout);
  if (layout != HostDataLayout)
    module.setDataLayout(HostDataLayout);
  const Triple &triple = module.getTargetTriple();
  if (StringRef(triple.str()).starts_with("air64-")) {
    // With SDKVersion "26.0.0" the flag holds "air64-apple-macosx26.0.0" and the module becomes
    // "arm64-apple-macosx26.0.0".
    addFlagOnce(module, TargetTripleFlag, "air64-apple-macosx" + versions.SDKVersion);
    module.setTargetTriple(Triple("arm64-apple-macosx" + versions.SDKVersion));
  } else if (triple.getArch() == Triple::aarch64 &&
             (triple.getOS() == Triple::Darwin || triple.getOS() == Triple::MacOSX)) {
    // The module already has a host triple, so only the flag is written, and the restore step
    // still turns it into an air64 module. A triple that matches neither branch gets no flag and
    // is left alone by the restore.
    addFlagOnce(module, TargetTripleFlag, "air64-apple-macosx" + versions.SDKVersion);
  }
}

void restoreAIRTarget(Module &module) {
  // The string belongs to the LLVM context, not to the flag list, so it stays valid when the flag
  // is dropped below.
  if (std::optional<StringRef> triple = stringFlag(module, TargetTripleFlag))
    module.setTargetTriple(Triple(*triple));
  if (std::optional<StringRef> layout = stringFlag(module, DataLayoutFlag))
    module.setDataLayout(*layout);
  NamedMDNode *flags = module.getModuleFlagsMetadata();
  if (!flags)
    return;
  auto isScratch = [](const MDNode *flag) {
    if (flag->getNumOperands() < 2)
      return false;
    // A module flag is a tuple of behaviour, key and value, which puts the key at operand 1.
    auto *key = dyn_cast_or_null<MDString>(flag->getOperand(1));
    return key && (key->getString() == DataLayoutFlag || key->getString() == TargetTripleFlag);
  };
  if (none_of(flags->operands(), isScratch))
    return;
  // A named node has no way to remove a single operand, so the survivors are collected before the
  // list is cleared and then added back in their old order.
  SmallVector<MDNode *, 16> kept;
  for (MDNode *flag : flags->operands())
    if (!isScratch(flag))
      kept.push_back(flag);
  flags->clearOperands();
  for (MDNode *flag : kept)
    flags->addOperand(flag);
}

void removeBuiltinMarkers(Module &module) {
  for (const ThreadPositionBuiltin &builtin : getThreadPositionBuiltins(module.getContext())) {
    std::string marker = ("metal." + builtin.Name).str();
    for (Function &function : module)
      function.removeFnAttr(marker);
  }
}

/// freeze gives its operand, and the lifetime markers go with their
/// declarations.
void removeFreezeAndLifetimes(Module &module) {
  // Collected first and erased later, because erasing during the walk would invalidate the
  // instruction iterator.
  SmallVector<Instruction *, 16> instructions;
  SmallVector<Function *, 2> declarations;
  auto isLifetime = [](const Function *function) {
    return function && (function->getIntrinsicID() == Intrinsic::lifetime_start ||
                        function->getIntrinsicID() == Intrinsic::lifetime_end);
  };
  for (Function &function : module) {
    if (function.isDeclaration() && isLifetime(&function))
      declarations.push_back(&function);
    for (Instruction &inst : llvm::instructions(function))
      if (isa<FreezeInst>(inst))
        instructions.push_back(&inst);
      else if (auto *call = dyn_cast<CallInst>(&inst); call && isLifetime(dyn_cast<Function>(call->getCalledOperand())))
        instructions.push_back(&inst);
  }
  for (Instruction *inst : instructions) {
    // The operand is read only now, so chains resolve in either order: for b = freeze a and a =
    // freeze x, users of b end up with x. Lifetime calls return void and have no uses to redirect.
    if (isa<FreezeInst>(inst))
      inst->replaceAllUsesWith(inst->getOperand(0));
    inst->eraseFromParent();
  }
  // An intrinsic is only ever called, so its declarations are unused now.
  for (Function *declaration : declarations)
    declaration->eraseFromParent();
}

void lowerFNeg(Module &module) {
  SmallVector<Instruction *, 16> negations;
  for (Function &function : module)
    for (Instruction &inst : instructions(function))
      if (inst.getOpcode() == Instruction::FNeg)
        negations.push_back(&inst);
  for (Instruction *negation : negations) {
    IRBuilder<> builder(negation);
    builder.SetCurrentDebugLocation(negation->getDebugLoc());
    Value *operand = negation->getOperand(0);
    // The minuend has to be negative zero. For an operand of +0.0, -0.0 - 0.0 gives -0.0 as a
    // negation must, whereas 0.0 - 0.0 would give +0.0. For a vector type the constant is a splat.
    Value *difference = builder.CreateFSub(ConstantFP::getNegativeZero(operand->getType()), operand);
    negation->replaceAllUsesWith(difference);
    negation->eraseFromParent();
  }
}

} // namespace

std::array<uint32_t, 3> parseFeatureVersion(StringRef text) {
  std::array<uint32_t, 3> version{0, 0, 0};
  // For "2_8,+x" the first round reads 2, the second takes the underscore and reads 8, and the
  // third meets the comma and stops, giving {2, 8, 0}. Text that starts with no digit gives 0 for
  // the major part.
  for (unsigned part = 0; part != 3; ++part) {
    if (part != 0) {
      if (!text.consume_front("_"))
        break;
    }
    uint32_t value = 0;
    while (!text.empty() && isDigit(text.front())) {
      value = value * 10 + static_cast<uint32_t>(text.front() - '0');
      text = text.drop_front();
    }
    version[part] = value;
  }
  return version;
}

AIRTargetVersions getAIRTargetVersions(const Module &module) {
  StringRef features;
  // The search ends at the first function that has the attribute, even if its value is empty;
  // later functions are not compared with it.
  for (const Function &function : module)
    if (Attribute attribute = function.getFnAttribute("target-features"); attribute.isStringAttribute()) {
      features = attribute.getValueAsString();
      break;
    }
  AIRTargetVersions versions;
  // The offset 6 skips "+metal", so "+metal3_1" passes "3_1" on. Without the feature the defaults
  // of AIRTargetVersions stand.
  if (size_t at = features.find("+metal"); at != StringRef::npos) {
    auto [major, minor, patch] = parseFeatureVersion(features.substr(at + 6));
    versions.MetalMajor = major, versions.MetalMinor = minor, versions.MetalPatch = patch;
  }
  if (size_t at = features.find("+air"); at != StringRef::npos) {
    auto [major, minor, patch] = parseFeatureVersion(features.substr(at + 4));
    versions.AIRMajor = major, versions.AIRMinor = minor, versions.AIRPatch = patch;
    // The SDK version follows the AIR version alone: 2_8 and 3_0 select "26.0.0", 2_7 selects
    // "15.0.0".
    versions.SDKVersion = major > 2 || (major == 2 && minor >= 8) ? "26.0.0" : "15.0.0";
  }
  return versions;
}

void convertModuleToAIR(Module &module, ModuleAnalysisManager &analyses, const AIRTargetVersions &versions) {
  // Must come first, and restoreAIRTarget last, so that every step between them sees the host
  // layout and triple. The attribute step copies parameter attributes by index, so it works on the
  // signatures as the argument and pointer steps before it leave them.
  switchToHostTarget(module, versions);
  addAIRModuleMetadata(module, versions);
  bindThreadgroupVariables(module);
  addThreadPositionArguments(module, analyses);
  moveKernelPointersToMetalAddressSpaces(module, analyses);
  setKernelAttributes(module, analyses);
  replaceThreadBuiltinCalls(module);
  foldDeviceAddressSpaceCasts(module);
  addAIRKernelRecords(module);
  restoreAIRTarget(module);
}

PreservedAnalyses MetalAIRPass::run(Module &module, ModuleAnalysisManager &analyses) {
  // The versions are computed as an argument, hence before the body of the conversion removes
  // "target-features" from the kernels.
  convertModuleToAIR(module, analyses, getAIRTargetVersions(module));
  removeBuiltinMarkers(module);
  removeFreezeAndLifetimes(module);
  lowerFNeg(module);
  // The signatures, calls and metadata changed: nothing cached holds.
  return PreservedAnalyses::none();
}

} // namespace Q::PLIX
