//===- PLIX/backends/metal/MetalKernelPointerRewriter.cpp - Kernel pointers into Metal address spaces ===//
#include "PLIX/backends/metal/MetalKernelPointerRewriter.h"

#include "PLIX/backends/metal/KernelAttributes.h"
#include "PLIX/backends/metal/MetalKernelArgumentRewriter.h"

#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/AttributeMask.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Operator.h"

#include <string>

using namespace llvm;

namespace Q::PLIX {
namespace {

// Moves what kernels receive into Metal address spaces and rebuilds the code this touches.
// Planning comes first: collectFunctions seeds the kernel parameters, and propagateTypes spreads
// the new types through uses, operands, stack slots, calls and returns, filling NewTypes,
// NewReturnTypes and NewAllocatedTypes. Only when no conflict turned up does the rebuild start:
// rewriteFunction recreates each body in the planned types and rewriteCall fits the calls to the
// new signatures. Thread-position parameters must be in place beforehand, since seeding and buffer
// marking find them by their "_idx" attributes.
constexpr unsigned DeviceAddressSpace = 1;
// Kernel parameters passed by value as integers or floats are read through a pointer into this
// space; generic pointers and aggregates go to the device space above.
constexpr unsigned ConstantAddressSpace = 2;

bool isAggregate(const Type *type) { return type->isStructTy() || type->isArrayTy(); }

/// A literal structure of \p members with \p like's packing.
StructType *literalLike(StructType *like, ArrayRef<Type *> members) {
  // Literal structures are uniqued by content, so two results with the same members are the same
  // Type and can be compared by pointer, as the code below does.
  return StructType::get(like->getContext(), members, like->isPacked());
}

/// Every use of \p from becomes a use of \p to, whatever the two types.
void replaceAllUsesIgnoringType(Value *from, Value *to) {
  // The list is copied first because setting a use unlinks it from the chain being walked. Unlike
  // LLVM's replaceAllUsesWith, this allows a type mismatch, which the caller has to resolve before
  // the function is valid again.
  SmallVector<Use *, 8> uses;
  for (Use &use : from->uses())
    uses.push_back(&use);
  for (Use *use : uses)
    use->set(to);
}

/// The value of a decimal "_idx" attribute, or none when it is not one.
std::optional<unsigned> decimalAttribute(const Function &function, StringRef name) {
  // getAsInteger returns true on failure, so a missing attribute and text that is not a number
  // both end in none.
  Attribute attribute = function.getFnAttribute(name);
  unsigned value;
  if (!attribute.isStringAttribute() || attribute.getValueAsString().getAsInteger(10, value))
    return std::nullopt;
  return value;
}

struct BufferAccess {
  bool Reads = false, Writes = false;
};

/// How a kernel reads and writes through \p argument, following the
/// pointers derived from it. Whatever the walk cannot see through (a store
/// of the pointer, an unknown call, a conversion to an integer) counts as
/// both.
BufferAccess inferBufferAccess(Argument &argument) {
  BufferAccess access;
  SmallVector<Value *, 16> worklist{&argument};
  SmallPtrSet<Value *, 16> seen{&argument};
  auto follow = [&](Value *value) {
    if (seen.insert(value).second)
      worklist.push_back(value);
  };
  while (!worklist.empty() && !(access.Reads && access.Writes)) {
    Value *pointer = worklist.pop_back_val();
    for (Use &use : pointer->uses()) {
      auto *user = dyn_cast<Instruction>(use.getUser());
      if (!user) {
        access.Reads = access.Writes = true;
        continue;
      }
      if (isa<LoadInst>(user)) {
        access.Reads = true;
      } else if (auto *store = dyn_cast<StoreInst>(user)) {
        // Storing through the pointer writes; storing the pointer itself lets it escape to code
        // that could do either.
        if (use.getOperandNo() == store->getPointerOperandIndex())
          access.Writes = true;
        else
          access.Reads = access.Writes = true;
      } else if (isa<GetElementPtrInst, BitCastInst, AddrSpaceCastInst, PHINode>(user) ||
                 (isa<SelectInst>(user) && use.getOperandNo() != 0)) {
        follow(user);
      } else if (isa<ICmpInst, SelectInst>(user)) {
        // Comparing or choosing by a pointer touches no memory.
      } else if (isa<MemTransferInst>(user)) {
        (use.getOperandNo() == 0 ? access.Writes : access.Reads) = true;
      } else if (auto *set = dyn_cast<MemSetInst>(user); set && use.getOperandNo() == 0) {
        access.Writes = true;
      } else if (isa<LifetimeIntrinsic>(user) || isa<DbgInfoIntrinsic>(user)) {
      } else if (auto *call = dyn_cast<CallBase>(user); call && call->isArgOperand(&use) &&
                                                        call->onlyReadsMemory(call->getArgOperandNo(&use)) &&
                                                        call->doesNotCapture(call->getArgOperandNo(&use))) {
        // Both properties are needed: a callee that only reads but keeps a copy of the pointer
        // could have it written through later.
        access.Reads = true;
      } else {
        access.Reads = access.Writes = true;
      }
    }
  }
  return access;
}

/// The buffer attributes of a rewritten kernel's pointer parameters: the
/// ones before the first thread-position parameter.
void markKernelBuffers(Function &kernel) {
  // Starts from the whole parameter list and cuts it at the lowest position index: a kernel with
  // three parameters of its own has indices 3 to 7, so buffers becomes 3. Without the attributes
  // no parameter is cut off.
  unsigned buffers = kernel.arg_size();
  for (const ThreadPositionBuiltin &builtin : getThreadPositionBuiltins(kernel.getContext()))
    if (std::optional<unsigned> index = decimalAttribute(kernel, ("metal." + builtin.Name + "_idx").str()))
      buffers = std::min(buffers, *index);
  for (unsigned i = 0; i != buffers; ++i) {
    Argument *argument = kernel.getArg(i);
    if (!argument->getType()->isPointerTy())
      continue;
    argument->addAttr(Attribute::get(kernel.getContext(), "air-buffer-no-alias"));
    kernel.addParamAttr(i, Attribute::get(kernel.getContext(), "nocapture"));
    kernel.addParamAttr(i, Attribute::get(kernel.getContext(), "noundef"));
    BufferAccess access = inferBufferAccess(*argument);
    // An unused buffer has neither flag set and becomes readonly; one that is both read and
    // written gets neither attribute.
    if (!access.Writes)
      kernel.addParamAttr(i, Attribute::get(kernel.getContext(), "readonly"));
    else if (!access.Reads)
      kernel.addParamAttr(i, Attribute::get(kernel.getContext(), "writeonly"));
  }
}

/// Mends the instructions outside the rebuild that now see an operand in a
/// new address space: an intrinsic is declared again for the new pointer
/// types, any other callee that is not rewritten gets its pointers cast
/// back to the types it takes, a comparison compares in one type, and a
/// cast into the address space the value already has goes.
void repairUsesOfRetypedValues(Function &function, const DenseSet<Function *> &rewritten) {
  Module &module = *function.getParent();
  for (Instruction &inst : make_early_inc_range(instructions(function))) {
    if (auto *call = dyn_cast<CallInst>(&inst)) {
      Function *callee = calledFunction(*call);
      if (callee && rewritten.contains(callee))
        continue; // Rebuilt with its new callee later.
      FunctionType *type = call->getFunctionType();
      bool mismatch = false;
      SmallVector<Type *, 8> actual;
      for (auto [i, argument] : enumerate(call->args())) {
        actual.push_back(argument->getType());
        mismatch |= i < type->getNumParams() && argument->getType() != type->getParamType(i);
      }
      if (!mismatch)
        continue;
      if (Intrinsic::ID id = call->getIntrinsicID(); id != Intrinsic::not_intrinsic) {
        SmallVector<Type *, 4> overloads;
        auto *wanted = FunctionType::get(call->getType(), actual, type->isVarArg());
        // Recovers the overload types from the actual arguments: a memcpy whose destination moved
        // to space 1 goes from llvm.memcpy.p0.p0.i64 to llvm.memcpy.p1.p0.i64. If the intrinsic
        // cannot take these types, control falls through to the casts below.
        if (Intrinsic::getIntrinsicSignature(id, wanted, overloads)) {
          call->setCalledFunction(Intrinsic::getOrInsertDeclaration(&module, id, overloads));
          continue;
        }
      }
      IRBuilder<> builder(call);
      for (unsigned i = 0; i != std::min<unsigned>(call->arg_size(), type->getNumParams()); ++i) {
        Value *argument = call->getArgOperand(i);
        Type *parameter = type->getParamType(i);
        if (argument->getType() != parameter && argument->getType()->isPtrOrPtrVectorTy() &&
            parameter->isPtrOrPtrVectorTy())
          call->setArgOperand(i, builder.CreateAddrSpaceCast(argument, parameter));
      }
    } else if (auto *compare = dyn_cast<ICmpInst>(&inst)) {
      Value *left = compare->getOperand(0), *right = compare->getOperand(1);
      if (left->getType() == right->getType() || !left->getType()->isPointerTy() || !right->getType()->isPointerTy())
        continue;
      // A constant takes the other side's type (null stays null); else both
      // sides meet in the generic address space.
      unsigned keep = isa<Constant>(right)                        ? 0
                      : isa<Constant>(left)                       ? 1
                      : left->getType()->getPointerAddressSpace() ? 1
                                                                  : 0;
      // With left in space 1 and right generic, keep is 1 and left is cast; with the sides
      // swapped, keep is 0 and right is cast. A null constant on the right makes keep 0, so the
      // null takes left's type.
      Value *other = compare->getOperand(1 - keep);
      Type *type = compare->getOperand(keep)->getType();
      Value *converted = nullptr;
      // A null is recreated in the other type, since casting a null between address spaces is not
      // guaranteed to yield a null.
      if (isa<ConstantPointerNull>(other))
        converted = ConstantPointerNull::get(cast<PointerType>(type));
      else if (auto *constant = dyn_cast<Constant>(other))
        converted = ConstantExpr::getAddrSpaceCast(constant, type);
      else
        converted = IRBuilder<>(compare).CreateAddrSpaceCast(other, type);
      compare->setOperand(1 - keep, converted);
    } else if (auto *addressCast = dyn_cast<AddrSpaceCastInst>(&inst);
               addressCast && addressCast->getSrcTy() == addressCast->getDestTy()) {
      // An addrspacecast must change the address space, so the verifier would reject one whose
      // operand has meanwhile arrived in the target space.
      addressCast->replaceAllUsesWith(addressCast->getPointerOperand());
      addressCast->eraseFromParent();
    }
  }
}

/// Merges \p type into an existing \p record: whether the record changed,
/// or none when the two do not merge.
std::optional<bool> mergeInto(Type *&record, Type *type) {
  // record refers to an entry in one of the type maps and is updated in place. True means it
  // became more specific and its users must be visited again: a recorded ptr meeting ptr
  // addrspace(1) gives true, the reverse gives false.
  if (record == type)
    return false;
  Type *merged = mergeTypes(record, type);
  if (!merged)
    return std::nullopt;
  if (merged == record)
    return false;
  record = merged;
  return true;
}

void reportError(Module &module, const Twine &message) { module.getContext().diagnose(DiagnosticInfoGeneric(message)); }

} // namespace

// Only pointers in space 0 change. With addressSpace 1, {ptr, i32, ptr addrspace(3)} becomes {ptr
// addrspace(1), i32, ptr addrspace(3)}.
Type *mapPointerAddressSpace(Type *type, unsigned addressSpace) {
  if (auto *pointer = dyn_cast<PointerType>(type))
    return pointer->getAddressSpace() == 0 ? PointerType::get(type->getContext(), addressSpace) : type;
  if (auto *vector = dyn_cast<VectorType>(type))
    return VectorType::get(mapPointerAddressSpace(vector->getElementType(), addressSpace), vector->getElementCount());
  if (auto *array = dyn_cast<ArrayType>(type))
    return ArrayType::get(mapPointerAddressSpace(array->getElementType(), addressSpace), array->getNumElements());
  if (auto *structure = dyn_cast<StructType>(type)) {
    SmallVector<Type *, 8> members;
    for (Type *member : structure->elements())
      members.push_back(mapPointerAddressSpace(member, addressSpace));
    // A named structure comes back as a literal one even when it holds no pointers, so a result
    // that differs from the input does not prove that an address space changed.
    return literalLike(structure, members);
  }
  return type;
}

bool containsGenericPointer(Type *type) {
  if (auto *pointer = dyn_cast<PointerType>(type))
    return pointer->getAddressSpace() == 0;
  return any_of(type->subtypes(), containsGenericPointer);
}

// The result is a itself when b adds nothing, so callers detect a change by comparing pointers.
// Generic pointers give way to specific ones member by member: {ptr addrspace(1), ptr} and {ptr,
// ptr addrspace(3)} merge into {ptr addrspace(1), ptr addrspace(3)}, while spaces 1 and 3 in the
// same position give null. Types other than pointers, arrays and structures, vectors included,
// merge only when identical.
Type *mergeTypes(Type *a, Type *b) {
  if (a == b)
    return a;
  if (!a || !b)
    return nullptr;
  if (a->isPointerTy() && b->isPointerTy()) {
    unsigned left = a->getPointerAddressSpace(), right = b->getPointerAddressSpace();
    if (left == 0)
      return b;
    return right == 0 ? a : nullptr;
  }
  auto *leftArray = dyn_cast<ArrayType>(a), *rightArray = dyn_cast<ArrayType>(b);
  if (leftArray && rightArray && leftArray->getNumElements() == rightArray->getNumElements()) {
    Type *element = mergeTypes(leftArray->getElementType(), rightArray->getElementType());
    if (!element)
      return nullptr;
    return element == leftArray->getElementType() ? a : ArrayType::get(element, leftArray->getNumElements());
  }
  auto *left = dyn_cast<StructType>(a), *right = dyn_cast<StructType>(b);
  if (!left || !right || left->getNumElements() != right->getNumElements())
    return nullptr;
  SmallVector<Type *, 8> members;
  bool changed = false;
  for (auto [leftMember, rightMember] : zip(left->elements(), right->elements())) {
    Type *member = mergeTypes(leftMember, rightMember);
    if (!member)
      return nullptr;
    changed |= member != leftMember;
    members.push_back(member);
  }
  return changed ? literalLike(left, members) : a;
}

// Rebuilds each level along the path as the recursion returns: for {i32, {ptr, float}}, indices 1,
// 0 and ptr addrspace(1), the result is {i32, {ptr addrspace(1), float}}. A path that leaves the
// aggregate gives null.
Type *replaceIndexedType(Type *aggregate, ArrayRef<unsigned> indices, Type *type) {
  if (indices.empty())
    return type;
  if (auto *array = dyn_cast<ArrayType>(aggregate)) {
    // An array has one element type, so a new type for one element applies to all of them and the
    // index itself does not matter.
    Type *element = replaceIndexedType(array->getElementType(), indices.drop_front(), type);
    return element ? ArrayType::get(element, array->getNumElements()) : nullptr;
  }
  auto *structure = dyn_cast<StructType>(aggregate);
  if (!structure || indices.front() >= structure->getNumElements())
    return nullptr;
  SmallVector<Type *, 8> members(structure->elements());
  members[indices.front()] = replaceIndexedType(members[indices.front()], indices.drop_front(), type);
  return members[indices.front()] ? literalLike(structure, members) : nullptr;
}

MetalKernelPointerRewriter::~MetalKernelPointerRewriter() = default;

// A null type, or the type the value already has, leaves nothing to record and counts as success.
// False means a conflict, and the callers pass it up until the collection ends.
bool MetalKernelPointerRewriter::setNewType(Value *value, Type *type, Worklist &worklist) {
  if (!type || type == value->getType())
    return true;
  auto [entry, inserted] = NewTypes.try_emplace(value, type);
  if (inserted) {
    worklist.push_back(value);
    return true;
  }
  std::optional<bool> changed = mergeInto(entry->second, type);
  if (!changed)
    return conflict();
  if (*changed) {
    // A value already expanded is expanded again with the stricter type. Merging turns generic
    // pointers into specific ones and never back, so this repetition ends.
    Visited.erase(value);
    worklist.push_back(value);
  }
  return true;
}

// Answers what type the result of user takes once the operand with this number has the given type;
// null means nothing is passed on. It records nothing itself, though the insertvalue case consults
// NewTypes.
Type *MetalKernelPointerRewriter::transferType(Instruction &user, unsigned operand, Type *type) {
  switch (user.getOpcode()) {
  case Instruction::Load:
  case Instruction::BitCast:
    if (operand != 0)
      return nullptr;
    // A pointer loaded through a pointer takes that pointer's space: loading ptr from ptr
    // addrspace(1) gives ptr addrspace(1), while loading float stays float. A bitcast follows the
    // same rule.
    return mapPointerAddressSpace(user.getType(),
                                  type->isPointerTy() ? type->getPointerAddressSpace() : DeviceAddressSpace);
  case Instruction::GetElementPtr: {
    if (operand != 0 || !type->isPtrOrPtrVectorTy())
      return nullptr;
    // A vector of addresses stays a vector.
    return mapPointerAddressSpace(user.getType(), type->getPointerAddressSpace());
  }
  case Instruction::PHI:
    return type;
  case Instruction::Select:
    return operand == 1 || operand == 2 ? type : nullptr;
  case Instruction::ExtractElement:
    if (auto *vector = dyn_cast<VectorType>(type); vector && operand == 0)
      return vector->getElementType();
    return nullptr;
  case Instruction::InsertElement:
    if (operand == 0)
      return type;
    if (auto *vector = dyn_cast<VectorType>(user.getOperand(0)->getType()); vector && operand == 1)
      return VectorType::get(type, vector->getElementCount());
    return nullptr;
  case Instruction::ExtractValue: {
    if (operand != 0)
      return nullptr;
    Type *member = ExtractValueInst::getIndexedType(type, cast<ExtractValueInst>(user).getIndices());
    return member == user.getType() ? nullptr : member;
  }
  case Instruction::InsertValue: {
    auto &insert = cast<InsertValueInst>(user);
    if (operand == 0) {
      Value *inserted = insert.getInsertedValueOperand();
      // The member at these indices is about to be overwritten, so its type comes from the
      // inserted value and not from the aggregate.
      Type *insertedType = NewTypes.lookup(inserted);
      Type *replaced = replaceIndexedType(type, insert.getIndices(), insertedType ? insertedType : inserted->getType());
      return replaced ? replaced : type;
    }
    if (operand != 1)
      return nullptr;
    // The aggregate the value goes into, as the rewrite will see it.
    Type *base = nullptr;
    // Climbs the chain of insertvalues towards an aggregate whose new type is known. Each round
    // either sets base, which ends the loop, or moves one insertvalue up.
    for (Value *aggregate = insert.getAggregateOperand(); !base;) {
      if (Type *entry = NewTypes.lookup(aggregate); entry && isAggregate(entry)) {
        base = entry;
      } else if (auto *chained = dyn_cast<InsertValueInst>(aggregate)) {
        aggregate = chained->getAggregateOperand();
      } else if (isa<Argument>(aggregate) && isAggregate(aggregate->getType())) {
        // For a kernel's aggregate parameter the recorded type is a pointer, which the isAggregate
        // test above passes over; what the body will see is the loaded value with device pointers
        // inside.
        base = mapPointerAddressSpace(aggregate->getType(), DeviceAddressSpace);
      } else {
        Type *own = NewTypes.lookup(&insert);
        base = own && isAggregate(own) ? own : insert.getAggregateOperand()->getType();
      }
    }
    return replaceIndexedType(base, insert.getIndices(), type);
  }
  default:
    return nullptr;
  }
}

bool MetalKernelPointerRewriter::setReturnType(Function &function, Type *type, Worklist &worklist) {
  auto [entry, inserted] = NewReturnTypes.try_emplace(&function, type);
  if (!inserted) {
    // Several returns can differ in how specific their types are, so the types are merged. A
    // return that adds nothing stops here, because the callers have already been told.
    std::optional<bool> changed = mergeInto(entry->second, type);
    if (!changed)
      return conflict();
    if (!*changed)
      return true;
  }
  // The callers' results change with the return type: their users must be
  // rebuilt too, so the callers join the rewrite.
  for (User *user : function.users())
    if (auto *call = dyn_cast<CallInst>(user); call && directCallee(*call) == &function) {
      addFunction(*call->getFunction());
      if (!setNewType(call, entry->second, worklist))
        return false;
    }
  return true;
}

// Runs to a fixed point: a value taken from the worklist hands its type back to the operands that
// must share it and on to its users, and setNewType queues whatever changed.
bool MetalKernelPointerRewriter::propagateTypes(Worklist &worklist) {
  Visited.clear();
  while (!worklist.empty()) {
    Value *value = worklist.pop_back_val();
    // A value can be queued twice before its turn. The second copy is dropped, because the first
    // visit already read the merged type from NewTypes.
    if (!Visited.insert(value).second)
      continue;
    Type *type = NewTypes.lookup(value);
    // For instance, a value cast from space 3 to generic that reaches a phi of type ptr
    // addrspace(1) is a conflict, while one cast from space 1 is not.
    auto backward = [&](Value *operand, Type *operandType) {
      // A pointer cast into the generic space from another specific space
      // meets this one: the value cannot live in both.
      if (auto *cast = dyn_cast<AddrSpaceCastOperator>(operand);
          cast && operandType->isPointerTy() && cast->getSrcAddressSpace() != 0 &&
          cast->getSrcAddressSpace() != operandType->getPointerAddressSpace())
        return conflict();
      return isa<Constant>(operand) || setNewType(operand, operandType, worklist);
    };
    if (auto *inst = dyn_cast<Instruction>(value)) {
      if (isa<BitCastInst>(inst)) {
        if (!backward(inst->getOperand(0), type))
          return false;
      } else if (auto *phi = dyn_cast<PHINode>(inst)) {
        for (Value *incoming : phi->incoming_values())
          if (!backward(incoming, type))
            return false;
      } else if (isa<SelectInst>(inst)) {
        if (!backward(inst->getOperand(1), type) || !backward(inst->getOperand(2), type))
          return false;
      } else if (isa<InsertElementInst>(inst)) {
        if (!backward(inst->getOperand(0), type))
          return false;
      } else if (auto *insert = dyn_cast<InsertValueInst>(inst)) {
        if (!backward(insert->getAggregateOperand(), type))
          return false;
        Value *inserted = insert->getInsertedValueOperand();
        // A type already recorded for the inserted value is kept; where two pointer types then
        // differ, the rebuild casts the value to the member's type.
        if (Type *member = ExtractValueInst::getIndexedType(type, insert->getIndices());
            member && !NewTypes.count(inserted) && !backward(inserted, member))
          return false;
      }
    }

    for (Use &use : value->uses()) {
      auto *user = dyn_cast<Instruction>(use.getUser());
      if (!user || isa<AllocaInst>(user))
        continue;
      unsigned operand = use.getOperandNo();
      if (isa<ReturnInst>(user)) {
        if (!setReturnType(*user->getFunction(), type, worklist))
          return false;
      } else if (auto *store = dyn_cast<StoreInst>(user)) {
        auto *slot = dyn_cast<AllocaInst>(store->getPointerOperand());
        if (operand != 0 || !type->isPointerTy() || !slot)
          continue;
        // A slot has a single content type and, unlike a value, does not merge: two stores of
        // pointers in different spaces are a conflict. Loads from the slot take the stored type.
        auto [entry, inserted] = NewAllocatedTypes.try_emplace(slot, type);
        if (!inserted && entry->second != type)
          return conflict();
        for (User *slotUser : slot->users())
          if (isa<LoadInst>(slotUser) && !setNewType(slotUser, type, worklist))
            return false;
      } else if (auto *call = dyn_cast<CallInst>(user)) {
        Function *callee = calledFunction(*call);
        // The callee is itself the last operand of a call, and variadic arguments have no
        // parameter; both fall outside arg_size.
        if (!callee || operand >= callee->arg_size())
          continue;
        Argument *parameter = callee->getArg(operand);
        if (callee->isDeclaration()) {
          // Other external functions keep their signature; repairUsesOfRetypedValues casts the
          // pointers back at their calls.
          if (!callee->getName().starts_with("air.atomic.global."))
            continue;
          addFunction(*callee);
          if (type->isPointerTy() && parameter->getType()->isPointerTy() && !setNewType(parameter, type, worklist))
            return false;
          continue;
        }
        if (!parameter->getType()->isPointerTy() && type->isPointerTy())
          continue;
        if (!setNewType(parameter, type, worklist))
          return false;
        addFunction(*callee);
      } else if (Type *transferred = transferType(*user, operand, type);
                 transferred && transferred != user->getType() && !setNewType(user, transferred, worklist)) {
        return false;
      }
    }
  }
  return true;
}

bool MetalKernelPointerRewriter::seedKernel(Function &kernel, Worklist &worklist) {
  LLVMContext &context = kernel.getContext();
  // This position is a scalar that stays passed by value, so it must not be taken for one of the
  // kernel's own scalars. The other positions are integer vectors, which none of the branches
  // below retype.
  Attribute simdIndex = kernel.getFnAttribute("metal.thread_index_in_simdgroup_idx");
  for (Argument &argument : kernel.args()) {
    Type *type = argument.getType();
    if (type->isIntegerTy() || type->isFloatingPointTy()) {
      if (simdIndex.isStringAttribute() && simdIndex.getValueAsString() == std::to_string(argument.getArgNo()))
        continue;
      // Entered without queueing: rewriteFunction loads the scalar in its old type, so its users
      // see no change.
      NewTypes.try_emplace(&argument, PointerType::get(context, ConstantAddressSpace));
    } else if (type->isPointerTy()) {
      if (type->getPointerAddressSpace() == 0 &&
          !setNewType(&argument, PointerType::get(context, DeviceAddressSpace), worklist))
        return false;
    } else if (isAggregate(type)) {
      // The parameter itself becomes a pointer, but its users will see the loaded aggregate with
      // device pointers inside. One map entry cannot hold both types, so the second is handed to
      // the users directly in the loop below.
      NewTypes.try_emplace(&argument, PointerType::get(context, DeviceAddressSpace));
      Type *mapped = mapPointerAddressSpace(type, DeviceAddressSpace);
      if (mapped == type)
        continue;
      for (Use &use : argument.uses()) {
        auto *user = dyn_cast<Instruction>(use.getUser());
        if (!user)
          continue;
        if (auto *call = dyn_cast<CallInst>(user)) {
          Function *callee = directCallee(*call);
          if (!callee || callee->isDeclaration() || use.getOperandNo() >= callee->arg_size())
            continue;
          if (!setNewType(callee->getArg(use.getOperandNo()), mapped, worklist))
            return false;
          addFunction(*callee);
        } else if (Type *transferred = transferType(*user, use.getOperandNo(), mapped);
                   transferred && transferred != user->getType() && !setNewType(user, transferred, worklist)) {
          return false;
        }
      }
    } else if (containsGenericPointer(type) &&
               !setNewType(&argument, mapPointerAddressSpace(type, DeviceAddressSpace), worklist)) {
      return false;
    }
  }
  return true;
}

bool MetalKernelPointerRewriter::retypeSlotLoad(LoadInst &load, Type *stored, uint64_t size, bool &changed,
                                                Worklist &worklist) {
  TypeSize loadSize = M.getDataLayout().getTypeAllocSize(load.getType());
  // A load of another size does not read exactly the stored value, so its members cannot be
  // matched.
  if (loadSize.isScalable() || loadSize.getFixedValue() != size)
    return true;
  // A load of {ptr, i64} from a slot holding {ptr addrspace(1), i64} merges into the stored type.
  // A load of [2 x ptr] has the same size with 64-bit pointers but does not merge, so the fallback
  // makes it [2 x ptr addrspace(1)].
  Type *type = mergeTypes(load.getType(), stored);
  if (!type)
    type = mapPointerAddressSpace(load.getType(), DeviceAddressSpace);
  if (type == load.getType())
    return true;
  changed = true;
  return setNewType(&load, type, worklist);
}

// Covers what propagateTypes leaves out: aggregates with pointers that pass through stack memory,
// where the load may use another type than the store. For each slot it finds the stored type, then
// retypes loads of the same size here and in callees that receive the slot's address. changed
// tells the caller to propagate again.
bool MetalKernelPointerRewriter::retypeAggregateSlots(bool &changed, Worklist &worklist) {
  const DataLayout &layout = M.getDataLayout();
  auto isPointerAggregate = [](Type *type) { return isAggregate(type) && containsGenericPointer(type); };
  // Counted by index because addFunction, called inside the loop, may extend Ordered.
  for (size_t f = 0; f != Ordered.size(); ++f) {
    Function &function = *Ordered[f];
    if (function.isDeclaration())
      continue;
    for (Instruction &inst : instructions(function)) {
      auto *slot = dyn_cast<AllocaInst>(&inst);
      if (!slot)
        continue;
      SmallVector<LoadInst *, 4> loads;
      SmallVector<std::pair<CallInst *, unsigned>, 4> calls;
      Type *stored = nullptr;
      uint64_t size = 0;
      bool abandoned = false;
      for (Use &use : slot->uses()) {
        User *user = use.getUser();
        if (auto *load = dyn_cast<LoadInst>(user)) {
          if (isPointerAggregate(load->getType()))
            loads.push_back(load);
        } else if (auto *call = dyn_cast<CallInst>(user)) {
          if (Function *callee = directCallee(*call); callee && !callee->isDeclaration())
            calls.push_back({call, use.getOperandNo()});
        } else if (auto *store = dyn_cast<StoreInst>(user); store && use.getOperandNo() == 1) {
          Value *value = store->getValueOperand();
          Type *type = value->getType();
          if (containsGenericPointer(type))
            if (Type *entry = NewTypes.lookup(value))
              type = entry;
          if (!isAggregate(type) || containsGenericPointer(type))
            continue;
          TypeSize typeSize = layout.getTypeAllocSize(type);
          if (typeSize.isScalable()) {
            abandoned = true;
            break;
          }
          size = typeSize.getFixedValue();
          stored = type;
        }
      }
      if (abandoned || size == 0 || (loads.empty() && calls.empty()))
        continue;
      for (LoadInst *load : loads)
        if (!retypeSlotLoad(*load, stored, size, changed, worklist))
          return false;
      for (auto [call, operand] : calls) {
        Function *callee = directCallee(*call);
        // A function visible outside the module can be called with other memory, so its loads are
        // left alone.
        if (!callee->hasLocalLinkage() || operand >= callee->arg_size() ||
            !callee->getArg(operand)->getType()->isPointerTy())
          continue;
        bool calleeChanged = false;
        SmallVector<Value *, 8> pending{callee->getArg(operand)};
        SmallPtrSet<Value *, 8> seen{callee->getArg(operand)};
        // Bitcasts keep the address at the start of the slot. A pointer moved by a getelementptr
        // may no longer address the whole value and is not followed.
        while (!pending.empty()) {
          Value *pointer = pending.pop_back_val();
          for (User *user : pointer->users()) {
            if (isa<BitCastInst>(user) && seen.insert(user).second)
              pending.push_back(user);
            else if (auto *load = dyn_cast<LoadInst>(user);
                     load && isPointerAggregate(load->getType()) &&
                     !retypeSlotLoad(*load, stored, size, calleeChanged, worklist))
              return false;
          }
        }
        if (calleeChanged) {
          addFunction(*callee);
          changed = true;
        }
      }
    }
  }
  return true;
}

// Returns false both for a conflict and when there is nothing to rewrite;
// moveKernelPointersToMetalAddressSpaces tells the two apart with hasConflict. The order matters:
// slots can be judged only after the first propagation has recorded the types of the values stored
// in them.
bool MetalKernelPointerRewriter::collectFunctions() {
  Worklist worklist;
  for (Function &function : M) {
    if (!isMetalKernel(function))
      continue;
    addFunction(function);
    if (!seedKernel(function, worklist))
      return false;
  }

  // Pointers loaded from device memory live in device memory too.
  for (size_t f = 0; f != Ordered.size(); ++f)
    for (Instruction &inst : instructions(*Ordered[f]))
      if (auto *load = dyn_cast<LoadInst>(&inst);
          load && load->getPointerOperandType() == PointerType::get(M.getContext(), DeviceAddressSpace)) {
        // This catches loads whose address was in the device space from the start; for addresses
        // only now moved there, transferType does the same.
        Type *type = mapPointerAddressSpace(load->getType(), DeviceAddressSpace);
        if (type != load->getType() && !setNewType(load, type, worklist))
          return false;
      }

  if (!propagateTypes(worklist) || Ordered.empty())
    return false;
  bool changed = false;
  if (!retypeAggregateSlots(changed, worklist))
    return false;
  // The slot pass only queued the loads it retyped; their users get their new types here.
  if (changed && !propagateTypes(worklist))
    return false;
  return !Ordered.empty();
}

// Works on the old body in place: retyped arguments are replaced by placeholder loads, the
// recorded instructions are rebuilt, and only then does the body move into the new function and
// the placeholders give way to the real parameters. In between, operand types do not agree, so the
// body must not be verified or analysed before repairUsesOfRetypedValues has run. Calls to
// rewritten functions keep their old form until rewriteCall.
Function *MetalKernelPointerRewriter::rewriteFunction(Function &old) {
  const DataLayout &layout = M.getDataLayout();

  SmallVector<Type *, 8> parameters;
  for (Argument &argument : old.args()) {
    Type *type = NewTypes.lookup(&argument);
    parameters.push_back(type ? type : argument.getType());
  }
  Type *returnType = NewReturnTypes.lookup(&old);
  if (!returnType)
    returnType = old.getReturnType();
  Function *replacement = Function::Create(FunctionType::get(returnType, parameters, /*isVarArg=*/false),
                                           old.getLinkage(), old.getAddressSpace(), old.getName() + ".tmp", &M);
  replacement->copyAttributesFrom(&old);
  // An attribute of the old type may not fit the new one (signext on a
  // scalar now passed by pointer): the verifier would reject it.
  for (unsigned i = 0; i != parameters.size(); ++i)
    replacement->removeParamAttrs(
        i, AttributeFuncs::typeIncompatible(parameters[i], replacement->getAttributes().getParamAttrs(i)));
  replacement->removeRetAttrs(AttributeFuncs::typeIncompatible(returnType, replacement->getAttributes().getRetAttrs()));
  // A declaration, such as an atomic collected by propagateTypes, is finished once its signature
  // is.
  if (old.isDeclaration())
    return replacement;

  IRBuilder<> builder(&*old.getEntryBlock().getFirstInsertionPt());
  // Each placeholder load has the new parameter type, and its slot exists only to give the load an
  // address. Nothing is stored there, and both are erased before the function returns.
  SmallVector<std::pair<LoadInst *, unsigned>, 8> placeholders;
  SmallVector<AllocaInst *, 8> placeholderSlots;
  SmallVector<unsigned, 8> unchanged;
  auto slotFor = [&](Type *type, const Twine &name) {
    AllocaInst *slot = builder.CreateAlloca(type, layout.getAllocaAddrSpace(), nullptr, name);
    slot->setAlignment(layout.getPrefTypeAlign(type));
    placeholderSlots.push_back(slot);
    return slot;
  };
  for (Argument &argument : old.args()) {
    Type *type = argument.getType();
    Type *newType = NewTypes.lookup(&argument);
    unsigned number = argument.getArgNo();
    if (!newType || newType == type) {
      unchanged.push_back(number);
      continue;
    }
    bool byPointer = newType->isPointerTy();
    if (byPointer && (type->isIntegerTy() || type->isFloatingPointTy() || isAggregate(type))) {
      // Two loads are built: the first is the placeholder for the new pointer parameter, the
      // second stays for good and reads the value through it. A parameter i32 %n thus ends as a
      // load of i32 from ptr addrspace(2) %n.
      AllocaInst *slot = slotFor(newType, ".dummy.ptr.alloca");
      LoadInst *pointer = builder.CreateAlignedLoad(newType, slot, layout.getABITypeAlign(newType), ".dummy.ptr");
      bool aggregate = isAggregate(type);
      LoadInst *loaded =
          builder.CreateAlignedLoad(type, pointer, layout.getABITypeAlign(type), aggregate ? ".agg.loaded" : ".loaded");
      // Pointers inside the loaded aggregate lie in the device space; this entry makes the rebuild
      // below recreate the load in the mapped type.
      if (Type *mapped = mapPointerAddressSpace(type, DeviceAddressSpace); aggregate && mapped != type)
        NewTypes[loaded] = mapped;
      argument.replaceAllUsesWith(loaded);
      placeholders.push_back({pointer, number});
      continue;
    }
    AllocaInst *slot = slotFor(newType, ".dummy.alloca");
    LoadInst *placeholder = builder.CreateAlignedLoad(newType, slot, layout.getABITypeAlign(newType), ".dummy");
    replaceAllUsesIgnoringType(&argument, placeholder);
    placeholders.push_back({placeholder, number});
  }

  for (Instruction &inst : make_early_inc_range(instructions(old))) {
    auto *slot = dyn_cast<AllocaInst>(&inst);
    if (!slot)
      continue;
    auto entry = NewAllocatedTypes.find(slot);
    if (entry == NewAllocatedTypes.end())
      continue;
    auto *retyped = new AllocaInst(entry->second, slot->getAddressSpace(), slot->getArraySize(), slot->getAlign(), "",
                                   slot->getIterator());
    retyped->takeName(slot);
    slot->replaceAllUsesWith(retyped);
    // The maps are keyed by address, so an entry must not outlive its instruction: a later
    // allocation at the same address would inherit its type.
    NewAllocatedTypes.erase(entry);
    NewTypes.erase(slot);
    slot->eraseFromParent();
  }

  DenseMap<Value *, Value *> replacements;
  SmallVector<Instruction *, 32> replaced;
  auto lookup = [&](Value *value) {
    Value *replacement = replacements.lookup(value);
    return replacement ? replacement : value;
  };
  auto castPointer = [&](Value *value, Type *type) {
    return value->getType()->isPointerTy() && type->isPointerTy() && value->getType() != type
               ? builder.CreateAddrSpaceCast(value, type)
               : value;
  };
  // In reverse post-order a definition is rebuilt before its uses, except for values that reach a
  // phi along a loop's back edge.
  ReversePostOrderTraversal<Function *> order(&old);
  for (BasicBlock *block : order) {
    for (Instruction &inst : make_early_inc_range(*block)) {
      Type *type = NewTypes.lookup(&inst);
      if (!type)
        continue;
      builder.SetInsertPoint(&inst);
      builder.SetCurrentDebugLocation(inst.getDebugLoc());
      Value *rebuilt = nullptr;
      if (auto *call = dyn_cast<CallInst>(&inst)) {
        // The result of a call whose callee returns in a new type: a stand-in
        // until the new call is built.
        Function *callee = calledFunction(*call);
        if (!callee || !Functions.contains(callee))
          continue;
        if (Type *returned = NewReturnTypes.lookup(callee))
          type = returned;
        builder.SetInsertPoint(call->getNextNode());
        AllocaInst *slot = new AllocaInst(type, layout.getAllocaAddrSpace(), nullptr, layout.getPrefTypeAlign(type),
                                          ".dummy.call.alloca", old.getEntryBlock().getFirstInsertionPt());
        LoadInst *placeholder = builder.CreateAlignedLoad(type, slot, layout.getABITypeAlign(type), ".dummy.call");
        // rewriteCall looks this pair up under the old call, puts the new call in the load's place
        // and erases both.
        CallPlaceholders[call] = {placeholder, slot};
        replaceAllUsesIgnoringType(call, placeholder);
        replacements[call] = placeholder;
        continue;
      }
      switch (inst.getOpcode()) {
      case Instruction::BitCast: {
        Value *operand = lookup(inst.getOperand(0));
        Type *operandType = operand->getType();
        // A bitcast cannot change the address space, so such a cast becomes an addrspacecast. If
        // the operand already has the wanted type, no instruction is needed.
        if (operandType->isPointerTy() && type->isPointerTy() &&
            operandType->getPointerAddressSpace() != type->getPointerAddressSpace())
          rebuilt = builder.CreateAddrSpaceCast(operand, type);
        else if (operandType != type)
          rebuilt = builder.CreateBitCast(operand, type);
        else
          rebuilt = operand;
        break;
      }
      case Instruction::PHI: {
        auto *phi = cast<PHINode>(&inst);
        PHINode *newPhi = builder.CreatePHI(type, phi->getNumIncomingValues());
        for (auto [incoming, from] : zip(phi->incoming_values(), phi->blocks())) {
          // A value from a back edge may not be rebuilt yet. The old one goes in and is exchanged
          // when its own turn comes, as its uses then include this phi.
          Value *value = incoming == phi ? newPhi : lookup(incoming);
          // Constants are cast as constant expressions because no ordinary instruction may stand
          // between a block's phis.
          if (auto *constant = dyn_cast<Constant>(value);
              constant && type->isPointerTy() && constant->getType()->isPointerTy() && constant->getType() != type)
            value = ConstantExpr::getAddrSpaceCast(constant, type);
          newPhi->addIncoming(value, from);
        }
        rebuilt = newPhi;
        break;
      }
      case Instruction::Load: {
        // Volatility and atomic ordering are kept; the alignment never grows
        // beyond what the old load promised.
        auto *load = cast<LoadInst>(&inst);
        LoadInst *newLoad =
            builder.CreateAlignedLoad(type, lookup(load->getPointerOperand()),
                                      std::min(load->getAlign(), layout.getABITypeAlign(type)), load->isVolatile());
        newLoad->setAtomic(load->getOrdering(), load->getSyncScopeID());
        rebuilt = newLoad;
        break;
      }
      case Instruction::GetElementPtr: {
        auto *gep = cast<GetElementPtrInst>(&inst);
        SmallVector<Value *, 4> indices;
        for (Value *index : gep->indices())
          indices.push_back(lookup(index));
        // The result's space follows from the rebuilt base pointer, not from type; the element
        // type and the no-wrap flags carry over.
        rebuilt = builder.CreateGEP(gep->getSourceElementType(), lookup(gep->getPointerOperand()), indices, "",
                                    gep->getNoWrapFlags());
        break;
      }
      case Instruction::Select: {
        auto *select = cast<SelectInst>(&inst);
        Value *whenTrue = lookup(select->getTrueValue()), *whenFalse = lookup(select->getFalseValue());
        if (type->isPointerTy()) {
          whenTrue = castPointer(whenTrue, type);
          whenFalse = castPointer(whenFalse, type);
        }
        rebuilt = builder.CreateSelect(select->getCondition(), whenTrue, whenFalse);
        break;
      }
      case Instruction::ExtractElement:
        rebuilt = builder.CreateExtractElement(lookup(inst.getOperand(0)), lookup(inst.getOperand(1)));
        break;
      case Instruction::InsertElement:
        rebuilt = builder.CreateInsertElement(lookup(inst.getOperand(0)), lookup(inst.getOperand(1)),
                                              lookup(inst.getOperand(2)));
        break;
      case Instruction::ExtractValue: {
        Value *member =
            builder.CreateExtractValue(lookup(inst.getOperand(0)), cast<ExtractValueInst>(inst).getIndices());
        rebuilt = member->getType() != type && member->getType()->isPointerTy() && type->isPointerTy()
                      ? builder.CreateAddrSpaceCast(member, type)
                      : member;
        break;
      }
      case Instruction::InsertValue: {
        auto *insert = cast<InsertValueInst>(&inst);
        ArrayRef<unsigned> indices = insert->getIndices();
        Value *aggregate = lookup(insert->getAggregateOperand());
        Value *value = lookup(insert->getInsertedValueOperand());
        if (isa<UndefValue>(aggregate)) { // undef and poison
          aggregate = UndefValue::get(type);
        } else if (isa<ConstantAggregateZero>(aggregate)) {
          aggregate = ConstantAggregateZero::get(type);
        } else if (auto *from = dyn_cast<StructType>(aggregate->getType()), *to = dyn_cast<StructType>(type);
                   from && to && from != to && from->getNumElements() == to->getNumElements() && indices.size() == 1) {
          // No cast turns one structure type into another, so the members are moved one at a time.
          // Going from {ptr, ptr, i32} to {ptr addrspace(1), ptr, i32} with index 0, members 1 and
          // 2 are copied and member 0 is left for the inserted value.
          Value *copy = UndefValue::get(type);
          for (unsigned i = 0; i != to->getNumElements(); ++i) {
            if (i == indices[0])
              continue;
            Value *member = builder.CreateExtractValue(aggregate, i);
            Type *memberType = to->getElementType(i);
            if (member->getType()->isPointerTy() && memberType->isPointerTy())
              member = castPointer(member, memberType);
            copy = builder.CreateInsertValue(copy, member, i);
          }
          aggregate = copy;
        }
        if (Type *target = ExtractValueInst::getIndexedType(type, indices);
            target && target != value->getType() && target->isPointerTy() && value->getType()->isPointerTy())
          value = builder.CreateAddrSpaceCast(value, target);
        rebuilt = builder.CreateInsertValue(aggregate, value, indices);
        break;
      }
      default:
        continue;
      }
      // replacements answers lookups for instructions still to be rebuilt, while redirecting the
      // uses also reaches instructions that are not rebuilt here, such as stores.
      replacements[&inst] = rebuilt;
      replaceAllUsesIgnoringType(&inst, rebuilt);
      replaced.push_back(&inst);
    }
  }
  // Erased only after the walk, so that no new instruction can take the address of an old one
  // while replacements and NewTypes still hold it as a key.
  for (Instruction *inst : replaced) {
    NewTypes.erase(inst);
    inst->eraseFromParent();
  }

  replacement->splice(replacement->end(), &old);
  for (auto [from, to] : zip(old.args(), replacement->args()))
    to.setName(from.getName());
  for (unsigned number : unchanged)
    old.getArg(number)->replaceAllUsesWith(replacement->getArg(number));
  for (auto [placeholder, number] : placeholders) {
    placeholder->replaceAllUsesWith(replacement->getArg(number));
    placeholder->eraseFromParent();
  }
  for (AllocaInst *slot : placeholderSlots)
    slot->eraseFromParent();
  // Runs once the real parameters are in place and operand types are final; calls to functions in
  // Functions are left to rewriteCall.
  repairUsesOfRetypedValues(*replacement, Functions);

  // The access flags are inferred from the rewritten body, because parameters that were scalars or
  // aggregates are now pointers with loads behind them.
  if (replacement->hasFnAttribute(MetalKernelAttribute))
    markKernelBuffers(*replacement);
  return replacement;
}

// Fits the old arguments to the callee's new parameters, trying in turn an address space cast, a
// bitcast and the first member of an aggregate. The casts go in front of the old call; the new
// call is returned without being placed in a block.
Value *MetalKernelPointerRewriter::rewriteCall(CallInst &call, Function &callee, Function &) {
  IRBuilder<> builder(&call);
  builder.SetCurrentDebugLocation(call.getDebugLoc());
  FunctionType *type = callee.getFunctionType();
  SmallVector<Value *, 8> arguments;
  for (auto [i, argument] : enumerate(call.args())) {
    Value *value = argument;
    if (i < type->getNumParams() && value->getType() != type->getParamType(i)) {
      Type *parameter = type->getParamType(i);
      if (value->getType()->isPointerTy() && parameter->isPointerTy()) {
        value = builder.CreateAddrSpaceCast(value, parameter);
      } else if (CastInst::castIsValid(Instruction::BitCast, value, parameter)) {
        value = builder.CreateBitCast(value, parameter);
      } else if (isAggregate(value->getType()) && ExtractValueInst::getIndexedType(value->getType(), 0) == parameter) {
        value = builder.CreateExtractValue(value, 0);
      } else {
        // Nothing passes this value as the new parameter (a scalar where the
        // callee now takes a pointer): say so instead of building bad IR.
        std::string calleeName = call.getCalledOperand()->stripPointerCasts()->getName().str();
        reportError(M, "cannot pass argument " + Twine(i) + " of a call to '" + calleeName + "' in '" +
                           call.getFunction()->getName() + "' as " +
                           (parameter->isPointerTy() ? "a pointer" : "its new type") +
                           " after the kernel pointer rewrite");
        // Poison of the right type keeps the call well formed after the error.
        value = PoisonValue::get(parameter);
      }
    }
    arguments.push_back(value);
  }
  CallInst *newCall = CallInst::Create(type, &callee, arguments);
  if (auto placeholder = CallPlaceholders.find(&call); placeholder != CallPlaceholders.end()) {
    auto [load, slot] = placeholder->second;
    // From here the users of the old result read the new call. The load is erased before the slot
    // because it uses the slot.
    replaceAllUsesIgnoringType(load, newCall);
    load->eraseFromParent();
    slot->eraseFromParent();
    CallPlaceholders.erase(placeholder);
  }
  NewTypes.erase(&call);
  return newCall;
}

// Returns false only on a conflict; a module with nothing to move gives true. hasConflict is asked
// before rewriteCallsToFunctions starts, because the recorded types are then incomplete and no
// body may be rebuilt from them.
bool moveKernelPointersToMetalAddressSpaces(Module &module, ModuleAnalysisManager &analyses) {
  MetalKernelPointerRewriter rewriter(module, analyses);
  rewriter.collectFunctions();
  if (rewriter.hasConflict()) {
    analyses.clear();
    reportError(module, "kernel pointers reach one value in two different address spaces: the kernels' pointer "
                        "arguments were not moved to Metal address spaces");
    return false;
  }
  rewriter.rewriteCallsToFunctions();
  return true;
}

} // namespace Q::PLIX
