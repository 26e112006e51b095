//===- PLIX/backends/metal/MetalModuleRewritePass.cpp - AIR module shape --===//
#include "PLIX/backends/metal/MetalModuleRewritePass.h"

#include "PLIX/backends/metal/AIRTarget.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"

using namespace llvm;

namespace Q::PLIX {

namespace {

/// Logging reads this many bytes of every message, one per 32-bit slot.
constexpr unsigned LogMessageBytes = 64;
/// AIR's constant address space, where the logging strings live.
constexpr unsigned ConstantAddressSpace = 2;

bool isStaticString(const GlobalVariable &global) {
  return global.getName().starts_with("static_string_") && global.hasInitializer() &&
         isa<ConstantDataArray>(global.getInitializer());
}

/// Replaces the uses of "static_string_" constants in \p function by one
/// stack copy per constant, made at the start of the entry block. Only uses
/// whose type is the copy's own pointer type are replaced: a constant in
/// another address space keeps its uses, whose operand types would change.
bool copyStaticStrings(Function &function) {
  const DataLayout &layout = function.getDataLayout();
  unsigned allocaSpace = layout.getAllocaAddrSpace();
  SmallVector<std::pair<GlobalVariable *, Use *>, 8> uses;
  for (BasicBlock &block : function)
    for (Instruction &instruction : block)
      for (Use &operand : instruction.operands())
        if (auto *global = dyn_cast<GlobalVariable>(operand.get()))
          if (isStaticString(*global) && global->getAddressSpace() == allocaSpace)
            uses.emplace_back(global, &operand);
  if (uses.empty())
    return false;

  BasicBlock &entry = function.getEntryBlock();
  IRBuilder<> builder(&entry, entry.getFirstInsertionPt());
  DenseMap<GlobalVariable *, AllocaInst *> copies;
  for (auto [global, use] : uses) {
    AllocaInst *&copy = copies[global];
    if (!copy) {
      Constant *contents = global->getInitializer();
      copy = builder.CreateAlloca(contents->getType(), allocaSpace, nullptr);
      copy->setAlignment(Align(16));
      builder.CreateAlignedStore(contents, copy, layout.getABITypeAlign(contents->getType()));
    }
    use->set(copy);
  }
  return true;
}

/// The logging string \p name: the module's global of that name when there is
/// one, else a new private constant in the constant address space.
GlobalVariable *getOrCreateLogString(Module &module, StringRef name, StringRef contents) {
  if (GlobalVariable *existing = module.getNamedGlobal(name))
    return existing;
  Constant *initializer = ConstantDataArray::getString(module.getContext(), contents);
  return new GlobalVariable(
      module, initializer->getType(), /*isConstant=*/true, GlobalValue::PrivateLinkage, initializer, name,
      /*InsertBefore=*/nullptr, GlobalValue::NotThreadLocal, ConstantAddressSpace, /*isExternallyInitialized=*/false);
}

/// The address of the first character of \p global, as a constant-space
/// pointer. A global of the name that the module defined itself may have any
/// type and address space.
Value *getFirstCharacter(IRBuilder<> &builder, GlobalVariable &global) {
  Type *type = global.getValueType();
  Value *address = &global;
  if (type->isAggregateType())
    address = builder.CreateInBoundsGEP(type, &global, {builder.getInt64(0), builder.getInt64(0)});
  return builder.CreatePointerBitCastOrAddrSpaceCast(address, builder.getPtrTy(ConstantAddressSpace));
}

bool lowerLogCalls(Module &module) {
  Function *hook = module.getFunction(MetalModuleRewritePass::LogHookName);
  if (!hook)
    return false;
  SmallVector<CallInst *, 8> calls;
  for (Function &function : module)
    for (BasicBlock &block : function)
      for (Instruction &instruction : block)
        if (auto *call = dyn_cast<CallInst>(&instruction))
          if (call->getCalledOperand() == hook && call->getFunctionType() == hook->getFunctionType() &&
              call->arg_size() != 0 && call->getArgOperand(0)->getType()->isPointerTy())
            calls.push_back(call);
  if (calls.empty())
    return false;

  LLVMContext &context = module.getContext();
  std::string conversions;
  for (unsigned k = 0; k != LogMessageBytes; ++k)
    conversions += "%c";
  GlobalVariable *format = getOrCreateLogString(module, ".vexa.log.fmt", conversions);
  GlobalVariable *subsystem = getOrCreateLogString(module, ".vexa.log.subsystem", "vexa");
  GlobalVariable *category = getOrCreateLogString(module, ".vexa.log.category", "print");

  const DataLayout &layout = module.getDataLayout();
  Type *constantPointer = PointerType::get(context, ConstantAddressSpace);
  Type *i32 = Type::getInt32Ty(context);
  Type *i64 = Type::getInt64Ty(context);
  FunctionType *osLogType =
      FunctionType::get(Type::getVoidTy(context),
                        {constantPointer, constantPointer, i32, constantPointer, PointerType::get(context, 0), i64},
                        /*isVarArg=*/false);
  FunctionCallee osLog = module.getOrInsertFunction("air.os_log", osLogType);
  if (auto *declaration = dyn_cast<Function>(osLog.getCallee()))
    declaration->setAttributes(AttributeList());

  ArrayType *bufferType = ArrayType::get(i32, LogMessageBytes);
  for (CallInst *call : calls) {
    BasicBlock &entry = call->getFunction()->getEntryBlock();
    IRBuilder<> entryBuilder(&entry, entry.getFirstInsertionPt());
    AllocaInst *buffer = entryBuilder.CreateAlloca(bufferType, layout.getAllocaAddrSpace(), nullptr, "vexa.log.va");
    buffer->setAlignment(Align(4));

    IRBuilder<> builder(call);
    Value *message = call->getArgOperand(0);
    for (unsigned k = 0; k != LogMessageBytes; ++k) {
      Value *byteAddress = builder.CreateInBoundsGEP(builder.getInt8Ty(), message, builder.getInt64(k));
      Value *byte = builder.CreateAlignedLoad(builder.getInt8Ty(), byteAddress, Align(1));
      Value *slotValue = builder.CreateZExt(byte, i32);
      Value *slot = builder.CreateInBoundsGEP(bufferType, buffer, {builder.getInt32(0), builder.getInt32(k)});
      builder.CreateAlignedStore(slotValue, slot, Align(4));
    }
    Value *subsystemText = getFirstCharacter(builder, *subsystem);
    Value *categoryText = getFirstCharacter(builder, *category);
    Value *formatText = getFirstCharacter(builder, *format);
    Value *bufferAddress = builder.CreatePointerBitCastOrAddrSpaceCast(buffer, PointerType::get(context, 0));
    builder.CreateCall(osLog, {subsystemText, categoryText, builder.getInt32(1), formatText, bufferAddress,
                               builder.getInt64(4 * LogMessageBytes)});
    // The hook returns nothing in a well-formed module; a result that is used
    // anyway must not dangle.
    if (!call->use_empty())
      call->replaceAllUsesWith(PoisonValue::get(call->getType()));
    call->eraseFromParent();
  }
  if (hook->use_empty())
    hook->eraseFromParent();
  return true;
}

/// Internal helpers are inlined into the kernels. A function that must not be
/// optimised keeps its noinline, without which it would not verify.
bool markInternalFunctionsAlwaysInline(Module &module) {
  bool changed = false;
  for (Function &function : module) {
    if (function.getLinkage() != GlobalValue::InternalLinkage || function.hasFnAttribute("metal.kernel") ||
        function.hasOptNone())
      continue;
    if (function.hasFnAttribute(Attribute::NoInline)) {
      function.removeFnAttr(Attribute::NoInline);
      changed = true;
    }
    if (!function.hasFnAttribute(Attribute::AlwaysInline)) {
      function.addFnAttr(Attribute::AlwaysInline);
      changed = true;
    }
  }
  return changed;
}

} // namespace

PreservedAnalyses MetalModuleRewritePass::run(Module &module, ModuleAnalysisManager &) {
  if (!hasAIRTarget(module))
    return PreservedAnalyses::all();
  bool changed = false;
  for (Function &function : module)
    if (!function.isDeclaration())
      changed |= copyStaticStrings(function);
  changed |= lowerLogCalls(module);
  changed |= markInternalFunctionsAlwaysInline(module);
  return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace Q::PLIX
