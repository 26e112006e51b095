//===- PLIX/backends/PointerRewriter.cpp - One value per pointer use ------===//
#include "PLIX/backends/PointerRewriter.h"

#include "PLIX/backends/PointerElementTypes.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SetVector.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/ErrorHandling.h"

using namespace llvm;

namespace Q::PLIX {

namespace {

/// Where a value that replaces operand \p index of \p user is computed: in
/// front of the user, or for a PHI node at the end of the incoming block.
BasicBlock::iterator insertionPoint(Instruction &user, unsigned index) {
  if (auto *phi = dyn_cast<PHINode>(&user))
    return phi->getIncomingBlock(index)->getTerminator()->getIterator();
  return user.getIterator();
}

/// Replaces instruction operands by values built at their insertion point. A
/// PHI node may name one predecessor several times, and then all its entries
/// for that block must hold one value: the first build serves them all.
class OperandReplacer {
public:
  void replace(Instruction &user, unsigned index, function_ref<Value *(BasicBlock::iterator)> build) {
    auto *phi = dyn_cast<PHINode>(&user);
    if (!phi) {
      user.setOperand(index, build(user.getIterator()));
      return;
    }
    std::pair<PHINode *, BasicBlock *> entry(phi, phi->getIncomingBlock(index));
    if (Value *built = phiEntries.lookup(entry)) {
      user.setOperand(index, built);
      return;
    }
    Value *built = build(insertionPoint(user, index));
    phiEntries[entry] = built;
    user.setOperand(index, built);
  }

private:
  DenseMap<std::pair<PHINode *, BasicBlock *>, Value *> phiEntries;
};

bool hasOpaquePointerElement(const ConstantAggregate &aggregate) {
  return any_of(aggregate.operands(), [](const Use &element) { return element->getType()->isPointerTy(); });
}

/// The aggregate built element by element: insertvalue for arrays and
/// structures, insertelement for vectors.
Value *rebuildAggregate(ConstantAggregate &aggregate, BasicBlock::iterator before) {
  Value *value = UndefValue::get(aggregate.getType());
  bool vector = isa<ConstantVector>(aggregate);
  Type *indexType = Type::getInt64Ty(aggregate.getContext());
  for (unsigned k = 0, e = aggregate.getNumOperands(); k != e; ++k) {
    Value *element = aggregate.getOperand(k);
    if (vector)
      value = InsertElementInst::Create(value, element, ConstantInt::get(indexType, k), "", before);
    else
      value = InsertValueInst::Create(value, element, {k}, "", before);
  }
  return value;
}

/// Levels of constant-expression nesting from \p root down, counted level by
/// level over distinct expressions so that shared sub-expressions cost once
/// per level; stops counting past \p limit.
unsigned nestingLevels(ConstantExpr *root, unsigned limit) {
  SmallSetVector<ConstantExpr *, 8> level, next;
  level.insert(root);
  unsigned levels = 0;
  while (!level.empty() && levels <= limit) {
    ++levels;
    next.clear();
    for (ConstantExpr *expression : level)
      for (Value *operand : expression->operands())
        if (auto *inner = dyn_cast<ConstantExpr>(operand))
          next.insert(inner);
    std::swap(level, next);
  }
  return levels;
}

/// Turns the constant expression \p root and every constant expression inside
/// it into instructions in front of \p before. A sub-expression shared by
/// several paths becomes one instruction: the conversion visits depth first
/// and places each instruction right in front of its user, so one converted
/// earlier always stands before a later user.
Instruction *convertConstantExpressions(ConstantExpr &root, BasicBlock::iterator before) {
  if (nestingLevels(&root, PointerRewriter::MaxConstantExpressionDepth) > PointerRewriter::MaxConstantExpressionDepth)
    reportFatalInternalError("PointerRewriter: compiler pointer constant-expression nesting "
                             "exceeded the expected depth. Please file a bug report.");

  DenseMap<ConstantExpr *, Instruction *> converted;
  SmallVector<std::pair<Instruction *, unsigned>, 16> pending;
  auto convert = [&](ConstantExpr &expression, BasicBlock::iterator at) {
    Instruction *instruction = expression.getAsInstruction();
    instruction->insertBefore(at);
    converted[&expression] = instruction;
    for (unsigned j = 0, e = instruction->getNumOperands(); j != e; ++j)
      if (isa<ConstantExpr>(instruction->getOperand(j)))
        pending.emplace_back(instruction, j);
    return instruction;
  };

  Instruction *result = convert(root, before);
  while (!pending.empty()) {
    auto [user, index] = pending.pop_back_val();
    auto *expression = cast<ConstantExpr>(user->getOperand(index));
    Instruction *instruction = converted.lookup(expression);
    if (!instruction)
      instruction = convert(*expression, user->getIterator());
    user->setOperand(index, instruction);
  }
  return result;
}

template <typename Callback> void forEachDefinedInstruction(Module &module, Callback callback) {
  for (Function &function : module)
    for (BasicBlock &block : function)
      for (Instruction &instruction : block)
        callback(instruction);
}

using OperandList = SmallVector<std::pair<Instruction *, unsigned>, 32>;

bool rewriteAggregateConstants(Module &module) {
  OperandList operands;
  forEachDefinedInstruction(module, [&](Instruction &instruction) {
    for (Use &use : instruction.operands())
      if (auto *aggregate = dyn_cast<ConstantAggregate>(use.get()))
        if (hasOpaquePointerElement(*aggregate))
          operands.emplace_back(&instruction, use.getOperandNo());
  });
  OperandReplacer replacer;
  for (auto [user, index] : operands)
    replacer.replace(*user, index, [&, user = user, index = index](BasicBlock::iterator before) {
      return rebuildAggregate(*cast<ConstantAggregate>(user->getOperand(index)), before);
    });
  return !operands.empty();
}

bool rewriteConstantExpressions(Module &module) {
  OperandList operands;
  forEachDefinedInstruction(module, [&](Instruction &instruction) {
    for (Use &use : instruction.operands())
      if (isa<ConstantExpr>(use.get()))
        operands.emplace_back(&instruction, use.getOperandNo());
  });
  OperandReplacer replacer;
  // Last collected first, as a stack.
  for (auto [user, index] : reverse(operands))
    replacer.replace(*user, index, [&, user = user, index = index](BasicBlock::iterator before) {
      return convertConstantExpressions(*cast<ConstantExpr>(user->getOperand(index)), before);
    });
  return !operands.empty();
}

void bitcastGlobalUses(Module &module) {
  OperandList operands;
  for (GlobalVariable &global : module.globals()) {
    operands.clear();
    for (Use &use : global.uses())
      if (auto *user = dyn_cast<Instruction>(use.getUser()))
        operands.emplace_back(user, use.getOperandNo());
    OperandReplacer replacer;
    for (auto [user, index] : operands)
      replacer.replace(*user, index, [&](BasicBlock::iterator before) {
        return new BitCastInst(&global, global.getType(), "", before);
      });
  }
}

bool usedByLifetimeMarker(const AllocaInst &alloca) {
  return any_of(alloca.users(), [](const User *user) {
    if (auto *intrinsic = dyn_cast<IntrinsicInst>(user))
      return intrinsic->getIntrinsicID() == Intrinsic::lifetime_start ||
             intrinsic->getIntrinsicID() == Intrinsic::lifetime_end;
    return false;
  });
}

bool bitcastMemoryInstructions(Module &module) {
  SmallVector<Instruction *, 64> instructions;
  forEachDefinedInstruction(module, [&](Instruction &instruction) {
    if (isa<AllocaInst, LoadInst, StoreInst, GetElementPtrInst, AtomicCmpXchgInst, AtomicRMWInst>(instruction))
      instructions.push_back(&instruction);
  });
  for (Instruction *instruction : instructions) {
    switch (instruction->getOpcode()) {
    case Instruction::Load:
    case Instruction::AtomicCmpXchg:
    case Instruction::AtomicRMW:
      bitcastOperand(*instruction, 0);
      break;
    case Instruction::Store:
      bitcastOperand(*instruction, StoreInst::getPointerOperandIndex());
      break;
    case Instruction::GetElementPtr:
      bitcastOperand(*instruction, GetElementPtrInst::getPointerOperandIndex());
      bitcastResult(*instruction);
      break;
    case Instruction::Alloca:
      if (!usedByLifetimeMarker(cast<AllocaInst>(*instruction)) && !instruction->isSwiftError())
        bitcastResult(*instruction);
      break;
    default:
      break;
    }
  }
  return !instructions.empty();
}

/// Each argument that a typed signature types differently gets a value of its
/// own at every direct call. The pointer parameters of a definition are typed
/// from their uses, so its pointer arguments get one too.
bool bitcastTypedCallArguments(Module &module) {
  bool changed = false;
  for (Function &function : module) {
    FunctionType *declared = function.getFunctionType();
    FunctionType *typed = getTypedFunctionSignature(function);
    bool definition = !function.isDeclaration();
    if (typed == declared && !definition)
      continue;
    for (CallBase *call : getDirectCalls(function)) {
      unsigned count = std::min<unsigned>(call->arg_size(), declared->getNumParams());
      for (unsigned j = 0; j != count; ++j) {
        Value *argument = call->getArgOperand(j);
        bool retyped =
            typed->getParamType(j) != declared->getParamType(j) ||
            (definition && declared->getParamType(j)->isPointerTy() && !call->paramHasAttr(j, Attribute::SwiftError));
        if (!retyped || !CastInst::castIsValid(Instruction::BitCast, argument, argument->getType()))
          continue;
        call->setArgOperand(j, new BitCastInst(argument, argument->getType(), "", call->getIterator()));
        changed = true;
      }
    }
  }
  return changed;
}

/// A pointer parameter is typed from its uses, while the values it flows into
/// (selects, PHI nodes, comparisons, stored values, call arguments) are not:
/// its uses go through a bitcast of its own, as those of allocas do.
bool bitcastPointerArguments(Module &module) {
  bool changed = false;
  for (Function &function : module) {
    if (function.isDeclaration())
      continue;
    BasicBlock::iterator entry = function.getEntryBlock().getFirstInsertionPt();
    for (Argument &argument : function.args()) {
      if (!argument.getType()->isPointerTy() || argument.use_empty() || argument.hasSwiftErrorAttr())
        continue;
      auto *cast = new BitCastInst(&argument, argument.getType(), "", entry);
      argument.replaceAllUsesWith(cast);
      cast->setOperand(0, &argument);
      changed = true;
    }
  }
  return changed;
}

bool removeArgumentElementTypes(Module &module) {
  bool removed = false;
  for (Function &function : module) {
    if (!function.getMetadata("arg_eltypes"))
      continue;
    function.setMetadata("arg_eltypes", nullptr);
    removed = true;
  }
  return removed;
}

} // namespace

void bitcastOperand(Instruction &instruction, unsigned index) {
  Value *operand = instruction.getOperand(index);
  // A swifterror value may only be loaded, stored or passed on as is.
  if (operand->isSwiftError())
    return;
  instruction.setOperand(index, new BitCastInst(operand, operand->getType(), "", insertionPoint(instruction, index)));
}

void bitcastResult(Instruction &instruction) {
  auto *cast = new BitCastInst(&instruction, instruction.getType(), "");
  cast->insertAfter(instruction.getIterator());
  instruction.replaceAllUsesWith(cast);
  cast->setOperand(0, &instruction);
}

PreservedAnalyses PointerRewriter::run(Module &module, ModuleAnalysisManager &) {
  bool changed = rewriteAggregateConstants(module);
  changed |= rewriteConstantExpressions(module);
  bitcastGlobalUses(module);
  changed |= !module.global_empty();
  changed |= bitcastMemoryInstructions(module);
  // Counted too: reporting no change after adding instructions would leave
  // cached analyses stale.
  changed |= bitcastTypedCallArguments(module);
  changed |= bitcastPointerArguments(module);
  changed |= removeArgumentElementTypes(module);
  return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace Q::PLIX
