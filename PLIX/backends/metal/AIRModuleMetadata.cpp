//===- PLIX/backends/metal/AIRModuleMetadata.cpp - Module-level AIR records ===//
#include "PLIX/backends/metal/AIRModuleMetadata.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Metadata.h"

using namespace llvm;

namespace Q::PLIX {
namespace {

// Completes the module-level metadata of an AIR module: named records for compile options,
// versions, source file and identification, plus the module flags. addAIRModuleMetadata drives the
// work through two guarded paths, addNamedOnce for named metadata and addModuleFlags for flags, so
// entries already in the module win over the ones built here. A second run therefore adds nothing.
// The source file name is settled before its record is built, so that a new record carries the
// renamed form.
Metadata *int32(LLVMContext &context, uint32_t value) {
  return ConstantAsMetadata::get(ConstantInt::get(Type::getInt32Ty(context), value));
}

/// Creates \p name with \p tuples unless the module already has it.
void addNamedOnce(Module &module, StringRef name, ArrayRef<MDNode *> tuples) {
  // An existing node is left alone even when it has no operands; appending to it would mix two
  // sets of records.
  if (module.getNamedMetadata(name))
    return;
  NamedMDNode *node = module.getOrInsertNamedMetadata(name);
  for (MDNode *tuple : tuples)
    node->addOperand(tuple);
}

// Only the last extension counts: "kernels.vexa" has its final dot at 7, loses the 5 characters of
// ".vexa" and becomes "kernels.metal", while "a.vexa.txt" comes back unchanged.
std::string metalSourceFileName(StringRef name) {
  if (name.empty())
    return "debug_gpu_status.metal";
  size_t dot = name.rfind('.');
  if (dot != StringRef::npos && name.substr(dot) == ".vexa")
    return (name.drop_back(5) + ".metal").str();
  return name.str();
}

// A module flag is a tuple of behaviour, key and value, so the key is operand 1. A flag without a
// string there gives an empty key, which matches neither name tested below, so the flag is kept.
StringRef flagKey(const MDNode *flag) {
  if (flag->getNumOperands() < 2)
    return {};
  if (auto *key = dyn_cast_or_null<MDString>(flag->getOperand(1)))
    return key->getString();
  return {};
}

/// Drops "Debug Info Version" flags, then adds the AIR flags unless an
/// "SDK Version" flag is present. A key that is already there is kept as it
/// is: a second entry with the same key would make the module invalid.
void addModuleFlags(Module &module) {
  LLVMContext &context = module.getContext();
  bool hasSDKVersion = false;
  StringSet<> present;
  if (NamedMDNode *flags = module.getModuleFlagsMetadata()) {
    SmallVector<MDNode *, 16> kept;
    bool dropped = false;
    for (MDNode *flag : flags->operands()) {
      StringRef key = flagKey(flag);
      if (key == "Debug Info Version") {
        dropped = true;
        continue;
      }
      hasSDKVersion |= key == "SDK Version";
      present.insert(key);
      kept.push_back(flag);
    }
    // NamedMDNode cannot drop a single operand, so the list is emptied and refilled from the kept
    // flags in their old order.
    if (dropped) {
      flags->clearOperands();
      for (MDNode *flag : kept)
        flags->addOperand(flag);
    }
  }
  // This return comes after the rebuild, so debug flags are gone even from a module that already
  // names its SDK.
  if (hasSDKVersion)
    return;
  auto add = [&](Module::ModFlagBehavior behaviour, StringRef key, Metadata *value) {
    if (present.contains(key))
      return;
    module.addModuleFlag(behaviour, key, value);
  };
  Type *i32 = Type::getInt32Ty(context);
  Constant *sdk = ConstantArray::get(ArrayType::get(i32, 2), {ConstantInt::get(i32, 15), ConstantInt::get(i32, 5)});
  // The behaviours decide what linking does when two modules disagree: Error rejects, Warning
  // reports, Override replaces, Max keeps the larger value.
  add(Module::Error, "SDK Version", ConstantAsMetadata::get(sdk));
  add(Module::Warning, "wchar_size", int32(context, 4));
  add(Module::Override, "frame-pointer", int32(context, 2));
  add(Module::Max, "air.max_device_buffers", int32(context, 31));
  add(Module::Max, "air.max_constant_buffers", int32(context, 31));
  add(Module::Max, "air.max_threadgroup_buffers", int32(context, 31));
  add(Module::Max, "air.max_textures", int32(context, 128));
  add(Module::Max, "air.max_read_write_textures", int32(context, 8));
  add(Module::Max, "air.max_samplers", int32(context, 16));
}

} // namespace

void addAIRModuleMetadata(Module &module, const AIRTargetVersions &versions) {
  LLVMContext &context = module.getContext();
  auto text = [&](StringRef value) -> Metadata * { return MDString::get(context, value); };
  auto tuple = [&](ArrayRef<Metadata *> operands) { return MDNode::get(context, operands); };

  if (!module.getNamedMetadata("air.kernel"))
    module.getOrInsertNamedMetadata("air.kernel");
  addNamedOnce(module, "air.compile_options",
               {tuple(text("air.compile.denorms_disable")), tuple(text("air.compile.fast_math_disable")),
                tuple(text("air.compile.framebuffer_fetch_enable"))});
  addNamedOnce(module, "air.language_version",
               {tuple({text("Metal"), int32(context, versions.MetalMajor), int32(context, versions.MetalMinor),
                       int32(context, versions.MetalPatch)})});

  std::string sourceName = metalSourceFileName(module.getSourceFileName());
  if (sourceName != module.getSourceFileName())
    module.setSourceFileName(sourceName);
  addNamedOnce(module, "air.source_file_name", {tuple(text(sourceName))});
  addNamedOnce(module, "llvm.ident", {tuple(text("Apple metal version 32023.620 (metalfe-32023.620)"))});

  addModuleFlags(module);
  addNamedOnce(module, "air.version",
               {tuple({int32(context, versions.AIRMajor), int32(context, versions.AIRMinor),
                       int32(context, versions.AIRPatch)})});
}

} // namespace Q::PLIX
