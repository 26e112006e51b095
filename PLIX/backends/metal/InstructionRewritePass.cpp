//===- PLIX/backends/metal/InstructionRewritePass.cpp - Plain IR for AIR --===//
#include "PLIX/backends/metal/InstructionRewritePass.h"

#include "PLIX/backends/metal/AIRTarget.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/FloatingPointMode.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/TargetFolder.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Module.h"
#include "llvm/Transforms/Utils/InstructionWorklist.h"
#include "llvm/Transforms/Utils/Local.h"

using namespace llvm;

namespace Q::PLIX {

namespace {

// Rewrites a function for AIR by removing heap calls and expanding a fixed set of LLVM intrinsics
// into plain instructions. InstructionRewritePass::run checks the target and hands the function to
// FunctionRewriter, which seeds a worklist with the candidate calls and expands them one at a time
// through a shared builder. ClassTest builds the floating-point class checks with that same
// builder. Each new instruction passes through onCreated, which queues further candidates and
// copies annotations from the call being replaced. An expansion that does not apply returns null
// before building anything, and the call stays.
bool isExpandedIntrinsic(Intrinsic::ID id) {
  switch (id) {
  case Intrinsic::is_fpclass:
  case Intrinsic::stepvector:
  case Intrinsic::vector_interleave2:
  case Intrinsic::vector_deinterleave2:
  case Intrinsic::vector_reduce_add:
  case Intrinsic::vector_reduce_mul:
  case Intrinsic::vector_reduce_and:
  case Intrinsic::vector_reduce_or:
  case Intrinsic::vector_reduce_xor:
  case Intrinsic::vector_reduce_fadd:
  case Intrinsic::vector_reduce_fmul:
  case Intrinsic::vector_reduce_fmax:
  case Intrinsic::vector_reduce_fmin:
  case Intrinsic::vector_reduce_smax:
  case Intrinsic::vector_reduce_smin:
  case Intrinsic::vector_reduce_umax:
  case Intrinsic::vector_reduce_umin:
  case Intrinsic::masked_scatter:
    return true;
  default:
    return false;
  }
}

/// The function that \p call calls directly with the callee's own type.
Function *getDirectCallee(const CallInst &call) {
  // Requiring equal function types means the arguments and result have the shape the callee
  // declares, so the expansions can index operands without checking them again.
  auto *callee = dyn_cast<Function>(call.getCalledOperand());
  if (!callee || callee->getFunctionType() != call.getFunctionType())
    return nullptr;
  return callee;
}

/// A direct call of an intrinsic this pass expands: the only instructions
/// whose turn in the worklist does anything.
bool isExpansionCandidate(const Instruction &instruction) {
  const auto *call = dyn_cast<CallInst>(&instruction);
  if (!call)
    return false;
  // An ordinary function reports the ID not_intrinsic, which falls into the default case and is
  // rejected.
  const Function *callee = getDirectCallee(*call);
  return callee && isExpandedIntrinsic(callee->getIntrinsicID());
}

using Builder = IRBuilder<TargetFolder, IRBuilderCallbackInserter>;

/// An exact expansion of llvm.is.fpclass: each class bit of the mask is tested
/// as it is defined; a mask that holds both signs of a class, or every NaN,
/// infinity or finite class, tests them at once. The sign of a zero and the
/// quiet bit of a NaN are read from the representation.
class ClassTest {
public:
  // The semantics come from the scalar type, so a vector x is tested lane by lane against splatted
  // constants.
  ClassTest(Builder &builder, Value *x)
      : builder(builder), x(x), type(x->getType()), semantics(type->getScalarType()->getFltSemantics()) {}

  // Each group of the mask contributes at most one part, and the parts are joined with "or". Mask
  // 0x23, both NaN bits and negative zero, gives "x uno x" from the NaN group and a bit comparison
  // from the zero group. The mask must hold no bits outside fcAllFlags; otherwise a nonzero mask
  // could leave parts empty and front() would have nothing to return.
  Value *build(unsigned mask) {
    Type *resultType = CmpInst::makeCmpResultType(type);
    if (mask == 0)
      return Constant::getNullValue(resultType);
    if (mask == fcAllFlags)
      return Constant::getAllOnesValue(resultType);

    SmallVector<Value *, 6> parts;
    // With neither bit set no case matches and the group adds nothing; the switches below work the
    // same way.
    switch (mask & fcNan) {
    case fcNan:
      // An unordered comparison of x with itself is true exactly for NaN.
      parts.push_back(compare(FCmpInst::FCMP_UNO, x, x));
      break;
    case fcSNan:
      parts.push_back(isSignalingNaN());
      break;
    case fcQNan:
      parts.push_back(isQuietNaN());
      break;
    }
    switch (mask & fcInf) {
    case fcInf:
      parts.push_back(compare(FCmpInst::FCMP_OEQ, fabs(), infinity(false)));
      break;
    case fcNegInf:
      parts.push_back(compare(FCmpInst::FCMP_OEQ, x, infinity(true)));
      break;
    case fcPosInf:
      parts.push_back(compare(FCmpInst::FCMP_OEQ, x, infinity(false)));
      break;
    }
    // Needs all six finite bits, both signs of normal, subnormal and zero. Any smaller selection
    // is tested group by group.
    if ((mask & fcFinite) == fcFinite) {
      Value *ordered = compare(FCmpInst::FCMP_ORD, x, x);
      Value *notInfinite = compare(FCmpInst::FCMP_ONE, fabs(), infinity(false));
      parts.push_back(builder.CreateAnd(ordered, notInfinite));
    } else {
      addFiniteClasses(mask, parts);
    }

    Value *result = parts.front();
    for (Value *part : ArrayRef(parts).drop_front())
      result = builder.CreateOr(result, part);
    return result;
  }

private:
  // The floating-point comparisons here are ordered, hence false for NaN, so a NaN never slips
  // into a finite class. The bounds are strict or inclusive such that neighbouring classes do not
  // overlap: the smallest normal itself counts as normal, not subnormal.
  void addFiniteClasses(unsigned mask, SmallVectorImpl<Value *> &parts) {
    switch (mask & fcNormal) {
    case fcNormal: // smallest normal <= |x| < infinity
      parts.push_back(both(compare(FCmpInst::FCMP_OGE, fabs(), smallestNormal(false)),
                           compare(FCmpInst::FCMP_OLT, fabs(), infinity(false))));
      break;
    case fcNegNormal:
      // Negative values run the other way: -infinity < x <= -(smallest normal), so the magnitude
      // bounds swap their comparison directions.
      parts.push_back(
          both(compare(FCmpInst::FCMP_OLE, x, smallestNormal(true)), compare(FCmpInst::FCMP_OGT, x, infinity(true))));
      break;
    case fcPosNormal:
      parts.push_back(
          both(compare(FCmpInst::FCMP_OGE, x, smallestNormal(false)), compare(FCmpInst::FCMP_OLT, x, infinity(false))));
      break;
    }
    switch (mask & fcSubnormal) {
    case fcSubnormal: // 0 < |x| < smallest normal
      parts.push_back(both(compare(FCmpInst::FCMP_OLT, fabs(), smallestNormal(false)),
                           compare(FCmpInst::FCMP_ONE, fabs(), zero())));
      break;
    case fcNegSubnormal:
      // Lies strictly between -(smallest normal) and zero; the strict bounds keep out both -0 and
      // the first negative normal.
      parts.push_back(
          both(compare(FCmpInst::FCMP_OLT, x, zero()), compare(FCmpInst::FCMP_OGT, x, smallestNormal(true))));
      break;
    case fcPosSubnormal:
      parts.push_back(
          both(compare(FCmpInst::FCMP_OGT, x, zero()), compare(FCmpInst::FCMP_OLT, x, smallestNormal(false))));
      break;
    }
    switch (mask & fcZero) {
    case fcZero:
      // Floating-point equality treats -0 and +0 as equal, so one comparison covers both signs.
      // For the same reason a single sign has to be read from the bits below.
      parts.push_back(compare(FCmpInst::FCMP_OEQ, x, zero()));
      break;
    case fcNegZero: // the representation of -0 is the sign bit alone
      parts.push_back(builder.CreateICmpEQ(bits(), integer(APFloat::getZero(semantics, true))));
      break;
    case fcPosZero:
      parts.push_back(builder.CreateICmpEQ(bits(), integer(APFloat::getZero(semantics, false))));
      break;
    }
  }

  Value *compare(CmpInst::Predicate predicate, Value *a, Value *b) { return builder.CreateFCmp(predicate, a, b); }
  Value *both(Value *a, Value *b) { return builder.CreateAnd(a, b); }

  // Built on first use and then shared. Reuse is valid because a ClassTest serves one call and
  // emits everything at one insertion point, so the earlier value dominates the later uses. The
  // same holds for bits() and magnitude().
  Value *fabs() {
    if (!absolute)
      absolute = builder.CreateUnaryIntrinsic(Intrinsic::fabs, x);
    return absolute;
  }
  Constant *infinity(bool negative) { return ConstantFP::getInfinity(type, negative); }
  Constant *zero() { return ConstantFP::getZero(type); }
  Constant *smallestNormal(bool negative) {
    return ConstantFP::get(type, APFloat::getSmallestNormalized(semantics, negative));
  }

  /// NaNs are the magnitudes above infinity's; quiet ones have the top
  /// mantissa bit, which starts the quiet NaN's representation.
  Value *isQuietNaN() { return builder.CreateICmpUGE(magnitude(), integer(APFloat::getQNaN(semantics))); }
  // For float, infinity is 0x7F800000 and the first quiet NaN 0x7FC00000, so 0x7F800001 is
  // signaling and 0x7FC00000 is not. Both bounds are exclusive, and the comparison is unsigned on
  // the value without its sign.
  Value *isSignalingNaN() {
    return both(builder.CreateICmpUGT(magnitude(), integer(APFloat::getInf(semantics))),
                builder.CreateICmpULT(magnitude(), integer(APFloat::getQNaN(semantics))));
  }

  // Keeps the vector shape: float becomes i32 and <4 x float> becomes <4 x i32>, as the bitcast
  // needs equal total size.
  Type *integerType() const {
    return type->getWithNewType(IntegerType::get(type->getContext(), type->getScalarSizeInBits()));
  }
  Constant *integer(const APFloat &value) const { return ConstantInt::get(integerType(), value.bitcastToAPInt()); }
  Value *bits() {
    if (!representation)
      representation = builder.CreateBitCast(x, integerType());
    return representation;
  }
  // Clearing the sign bit lets NaNs of either sign share one range check: 0xFFC00000 becomes
  // 0x7FC00000 for float.
  Value *magnitude() {
    if (!withoutSign)
      withoutSign =
          builder.CreateAnd(bits(), ConstantInt::get(integerType(), ~APInt::getSignMask(type->getScalarSizeInBits())));
    return withoutSign;
  }

  Builder &builder;
  Value *x;
  Type *type;
  const fltSemantics &semantics;
  Value *absolute = nullptr;
  Value *representation = nullptr;
  Value *withoutSign = nullptr;
};

// Holds the state for rewriting one function: the worklist, the builder and whether anything
// changed. It is made for a single run().
class FunctionRewriter {
public:
  // The inserter's callback captures this, so the object must stay where it was constructed; a
  // copy's builder would still report to the original.
  explicit FunctionRewriter(Function &function)
      : function(function), folder(function.getDataLayout()),
        builder(function.getContext(), folder,
                IRBuilderCallbackInserter([this](Instruction *created) { onCreated(created); })) {}

  bool run() {
    // Heap calls are erased before seeding, while the worklist holds no instruction pointers yet.
    removeHeapCalls();
    seed();
    processWorklist();
    return changed;
  }

private:
  // Only expansion candidates enter the worklist: every other instruction's
  // turn is a no-op, so leaving them out keeps the order in which the
  // candidates are rewritten and saves a map entry per instruction.
  void onCreated(Instruction *created) {
    if (isExpansionCandidate(*created))
      worklist.add(created);
    // Outside an expansion current is null and new instructions get no annotation.
    if (current)
      if (MDNode *annotation = current->getMetadata(LLVMContext::MD_annotation))
        created->setMetadata(LLVMContext::MD_annotation, annotation);
  }

  /// Heap memory does not exist on the GPU: allocations give null and
  /// releases vanish, and so do their declarations once nothing uses them.
  void removeHeapCalls() {
    // Calls are gathered first because erasing an instruction while iterating over its block would
    // invalidate the iterator.
    SmallVector<CallInst *, 8> calls;
    for (BasicBlock &block : function)
      for (Instruction &instruction : block)
        if (auto *call = dyn_cast<CallInst>(&instruction))
          if (Function *callee = getDirectCallee(*call))
            if (callee->getName() == "malloc" || callee->getName() == "free")
              calls.push_back(call);
    for (CallInst *call : calls) {
      // Null of the call's own type: of the pointer that malloc returns, and
      // harmless for a release whose result someone reads.
      if (!call->use_empty())
        call->replaceAllUsesWith(Constant::getNullValue(call->getType()));
      call->eraseFromParent();
    }
    changed |= !calls.empty();

    Module &module = *function.getParent();
    for (StringRef name : {"free", "malloc"}) {
      Function *declaration = module.getFunction(name);
      // The pass works on one function at a time, so a declaration survives while another function
      // still calls it and goes in a run that finds it unused. A function with a body under one of
      // these names is kept.
      if (declaration && declaration->use_empty() && declaration->isDeclaration()) {
        declaration->eraseFromParent();
        // A change like any other: module analyses may hold the function.
        changed = true;
      }
    }
  }

  void seed() {
    // Reverse post-order reaches a definition before its uses, apart from loop back edges, so
    // operands tend to be expanded before the calls reading them. Blocks unreachable from the
    // entry are not visited, and candidates there stay.
    ReversePostOrderTraversal<Function *> order(&function);
    for (BasicBlock *block : order)
      for (Instruction &instruction : *block)
        if (isExpansionCandidate(instruction))
          worklist.add(&instruction);
  }

  void processWorklist() {
    while (!worklist.isEmpty()) {
      // Deferred entries come out last-first and removeOne also takes from the end, so the two
      // reversals restore the order of addition: A, B, C deferred are pushed as C, B, A and A is
      // taken first.
      while (Instruction *deferred = worklist.popDeferred())
        worklist.push(deferred);
      // remove() leaves a null in an entry's slot, so a null can come out here.
      auto *call = dyn_cast_or_null<CallInst>(worklist.removeOne());
      if (!call || !isExpansionCandidate(*call))
        continue;
      Function *callee = getDirectCallee(*call);
      current = call;
      placeBuilder(call->getIterator(), *call);
      // A scatter works through memory and has no result, so it bypasses the use check that the
      // value-producing intrinsics go through.
      if (callee->getIntrinsicID() == Intrinsic::masked_scatter) {
        expandScatter(*call);
      } else if (!call->use_empty()) {
        if (Value *replacement = expand(*call, callee->getIntrinsicID()))
          replace(*call, replacement);
      }
      // The call may be erased by now; leaving current set would make onCreated read freed memory.
      current = nullptr;
    }
  }

  void placeBuilder(BasicBlock::iterator at, const CallInst &call) {
    builder.SetInsertPoint(at);
    // Moving the insertion point can pick up the location of the instruction found there, so the
    // call's own location has to be set afterwards.
    builder.SetCurrentDebugLocation(call.getDebugLoc());
  }

  void replace(CallInst &call, Value *replacement) {
    // Users are queued before the replacement below, since afterwards the call no longer has any.
    // An instruction's users are instructions, which makes the cast valid, and the worklist
    // ignores one it already holds.
    for (User *user : call.users())
      if (isExpansionCandidate(*cast<Instruction>(user)))
        worklist.push(cast<Instruction>(user));
    if (auto *instruction = dyn_cast<Instruction>(replacement))
      if (instruction->use_empty() && !instruction->hasName() && call.hasName())
        instruction->takeName(&call);
    call.replaceAllUsesWith(replacement);
    changed = true;
    if (isInstructionTriviallyDead(&call)) {
      // Taken out of the worklist before it is freed, so that no stale pointer can come up later.
      worklist.remove(&call);
      call.eraseFromParent();
    }
  }

  /// The replacement of \p call, or null when it stays; nothing is built
  /// before that decision.
  Value *expand(CallInst &call, Intrinsic::ID id) {
    switch (id) {
    case Intrinsic::is_fpclass:
      return expandClassTest(call);
    case Intrinsic::stepvector:
      return expandStepVector(call);
    case Intrinsic::vector_interleave2:
      return expandInterleave(call);
    case Intrinsic::vector_deinterleave2:
      return expandDeinterleave(call);
    case Intrinsic::vector_reduce_add:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateAdd(a, b); });
    case Intrinsic::vector_reduce_mul:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateMul(a, b); });
    case Intrinsic::vector_reduce_and:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateAnd(a, b); });
    case Intrinsic::vector_reduce_or:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateOr(a, b); });
    case Intrinsic::vector_reduce_xor:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateXor(a, b); });
    case Intrinsic::vector_reduce_fadd:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateFAdd(a, b); });
    case Intrinsic::vector_reduce_fmul:
      return reduce(call, [&](Value *a, Value *b) { return builder.CreateFMul(a, b); });
    case Intrinsic::vector_reduce_fmax:
      return reduceWith(call, Intrinsic::maxnum);
    case Intrinsic::vector_reduce_fmin:
      return reduceWith(call, Intrinsic::minnum);
    case Intrinsic::vector_reduce_smax:
      return reduceWith(call, Intrinsic::smax);
    case Intrinsic::vector_reduce_smin:
      return reduceWith(call, Intrinsic::smin);
    case Intrinsic::vector_reduce_umax:
      return reduceWith(call, Intrinsic::umax);
    case Intrinsic::vector_reduce_umin:
      return reduceWith(call, Intrinsic::umin);
    default:
      return nullptr;
    }
  }

  /// The strictly left-to-right chain ((s op e0) op e1) ..., or (e0 op e1) ...
  /// without a start value.
  Value *reduce(CallInst &call, function_ref<Value *(Value *, Value *)> combine) {
    // Only the fadd and fmul reductions carry a start value, as operand 0 with the vector behind
    // it; the others have the vector alone.
    bool hasStart = call.arg_size() == 2;
    Value *vector = call.getArgOperand(hasStart ? 1 : 0);
    // A scalable vector has no element count known at compile time, so it cannot be unrolled and
    // the call stays.
    auto *type = dyn_cast<FixedVectorType>(vector->getType());
    if (!type)
      return nullptr;
    Value *accumulator = hasStart ? call.getArgOperand(0) : nullptr;
    for (unsigned j = 0, n = type->getNumElements(); j != n; ++j) {
      Value *element = builder.CreateExtractElement(vector, uint64_t(j));
      // Without a start value the first element becomes the accumulator and costs no operation:
      // four elements take three operations, or four with a start value. The order is fixed
      // because floating-point addition and multiplication are not associative.
      accumulator = accumulator ? combine(accumulator, element) : element;
    }
    return accumulator;
  }

  Value *reduceWith(CallInst &call, Intrinsic::ID operation) {
    return reduce(call, [&](Value *a, Value *b) { return createBinaryIntrinsic(operation, a, b); });
  }

  /// As IRBuilder's CreateBinaryIntrinsic, which declares the intrinsic
  /// before it folds, with the declaration looked up once per overload: a
  /// 16-wide reduction would otherwise mangle and look up its name 15 times.
  Value *createBinaryIntrinsic(Intrinsic::ID operation, Value *a, Value *b) {
    // A reference into the map, so the assignment below fills the cache. It stays valid because
    // nothing else is inserted while it is in use.
    Function *&declaration = intrinsicDeclarations[{operation, a->getType()}];
    if (!declaration)
      declaration = Intrinsic::getOrInsertDeclaration(function.getParent(), operation, {a->getType()});
    // Two constant operands give a constant here and no call is emitted.
    if (Value *folded = folder.FoldBinaryIntrinsic(operation, a, b, declaration->getReturnType(),
                                                   /*FMFSource=*/nullptr))
      return folded;
    return builder.CreateCall(declaration, {a, b});
  }

  // The result is a plain constant, <0, 1, 2, 3> for four elements, so no instruction is created.
  Value *expandStepVector(CallInst &call) {
    auto *type = dyn_cast<FixedVectorType>(call.getType());
    if (!type)
      return nullptr;
    SmallVector<Constant *, 16> steps;
    for (unsigned j = 0, n = type->getNumElements(); j != n; ++j)
      steps.push_back(ConstantInt::get(type->getElementType(), j));
    return ConstantVector::get(steps);
  }

  Value *expandInterleave(CallInst &call) {
    Value *a = call.getArgOperand(0);
    Value *b = call.getArgOperand(1);
    auto *type = dyn_cast<FixedVectorType>(a->getType());
    if (!type || !isa<FixedVectorType>(call.getType()))
      return nullptr;
    // Starting from poison is fine because the loop writes all 2n lanes: a = <a0, a1> and b = <b0,
    // b1> give <a0, b0, a1, b1>.
    Value *result = PoisonValue::get(call.getType());
    for (unsigned j = 0, n = type->getNumElements(); j != n; ++j) {
      Value *fromA = builder.CreateExtractElement(a, uint64_t(j));
      Value *fromB = builder.CreateExtractElement(b, uint64_t(j));
      result = builder.CreateInsertElement(result, fromA, uint64_t(2 * j));
      result = builder.CreateInsertElement(result, fromB, uint64_t(2 * j + 1));
    }
    return result;
  }

  // The inverse of the interleave: <v0, v1, v2, v3> gives the pair {<v0, v2>, <v1, v3>}. The
  // intrinsic returns a struct, so the two halves are packed with insertvalue at the end.
  Value *expandDeinterleave(CallInst &call) {
    auto *structure = dyn_cast<StructType>(call.getType());
    if (!structure || structure->getNumElements() != 2)
      return nullptr;
    auto *half = dyn_cast<FixedVectorType>(structure->getElementType(0));
    if (!half)
      return nullptr;
    Value *vector = call.getArgOperand(0);
    Value *even = PoisonValue::get(half);
    Value *odd = PoisonValue::get(half);
    // n counts the elements of one half, so 2k + 1 reaches at most 2n - 1, the last lane of the
    // source.
    for (unsigned k = 0, n = half->getNumElements(); k != n; ++k) {
      Value *first = builder.CreateExtractElement(vector, uint64_t(2 * k));
      Value *second = builder.CreateExtractElement(vector, uint64_t(2 * k + 1));
      even = builder.CreateInsertElement(even, first, uint64_t(k));
      odd = builder.CreateInsertElement(odd, second, uint64_t(k));
    }
    Value *result = builder.CreateInsertValue(PoisonValue::get(structure), even, 0);
    return builder.CreateInsertValue(result, odd, 1);
  }

  Value *expandClassTest(CallInst &call) {
    auto *mask = dyn_cast<ConstantInt>(call.getArgOperand(1));
    Value *x = call.getArgOperand(0);
    // The bit tests rely on the IEEE layout of sign, exponent and mantissa with an implicit
    // leading bit; formats such as x86_fp80 are left alone.
    if (!mask || !x->getType()->getScalarType()->isIEEELikeFPTy())
      return nullptr;
    // Cutting the mask down to the defined classes upholds the precondition of build().
    return ClassTest(builder, x).build(unsigned(mask->getZExtValue()) & fcAllFlags);
  }

  /// Per-element conditional stores: element j is stored in block "store.j"
  /// when its mask bit is set, and the code after the scatter continues in
  /// block "cont.j". Splitting with LLVM's own block splitting keeps the
  /// PHI nodes of the successors right.
  void expandScatter(CallInst &call) {
    Value *values = call.getArgOperand(0);
    Value *pointers = call.getArgOperand(1);
    Value *mask = call.getArgOperand(2);
    auto *type = dyn_cast<FixedVectorType>(values->getType());
    if (!type)
      return;
    // The alignment the scatter promises for each pointer, never more.
    Align alignment = call.getParamAlign(1).valueOrOne();
    LLVMContext &context = function.getContext();
    BasicBlock *block = call.getParent();
    // For two elements, the original block tests bit 0 and branches to "store.0" or "cont.0";
    // "store.0" falls into "cont.0", which tests bit 1 and does the same with "store.1" and
    // "cont.1". The code after the scatter ends up in "cont.1". Elements are stored in ascending
    // order, so where pointers overlap the highest enabled element wins, as the intrinsic defines.
    for (unsigned j = 0, n = type->getNumElements(); j != n; ++j) {
      // Emitted before the call, hence it remains in block when the split moves the call away.
      Value *enabled = builder.CreateExtractElement(mask, uint64_t(j));
      // The call and everything after it move to next, and block is closed with an unconditional
      // branch there.
      BasicBlock *next = block->splitBasicBlock(call.getIterator(), "cont." + Twine(j));
      // The store block is placed right after next; when next is the function's last block, the
      // null neighbour means appending at the end.
      BasicBlock *store = BasicBlock::Create(context, "store." + Twine(j), &function, next->getNextNode());
      Instruction *fallThrough = block->getTerminator();
      placeBuilder(fallThrough->getIterator(), call);
      // Replaces the unconditional branch left by the split, which is erased only afterwards
      // because the builder is positioned on it.
      builder.CreateCondBr(enabled, store, next);
      fallThrough->eraseFromParent();

      placeBuilder(store->end(), call);
      Value *value = builder.CreateExtractElement(values, uint64_t(j));
      Value *pointer = builder.CreateExtractElement(pointers, uint64_t(j));
      builder.CreateAlignedStore(value, pointer, alignment);
      builder.CreateBr(next);

      block = next;
      // The builder still points at the end of the store block; the next mask bit must be read
      // before the call, which now heads next.
      placeBuilder(call.getIterator(), call);
    }
    // Debug records that refer to the call have to be updated while it still exists.
    salvageDebugInfo(call);
    worklist.remove(&call);
    call.eraseFromParent();
    changed = true;
  }

  Function &function;
  DenseMap<std::pair<Intrinsic::ID, Type *>, Function *> intrinsicDeclarations;
  InstructionWorklist worklist;
  // Members initialise in declaration order, so this must stay ahead of builder, which is
  // constructed from it.
  const TargetFolder folder;
  Builder builder;
  /// The call being rewritten; its annotations go to what replaces it.
  Instruction *current = nullptr;
  bool changed = false;
};

} // namespace

PreservedAnalyses InstructionRewritePass::run(Function &function, FunctionAnalysisManager &) {
  // For any other target the function is untouched and all analyses stay valid.
  if (!hasAIRTarget(*function.getParent()))
    return PreservedAnalyses::all();
  // After a change nothing is reported as preserved: a scatter adds blocks and edges, which
  // invalidates even analyses of the control flow.
  return FunctionRewriter(function).run() ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace Q::PLIX
