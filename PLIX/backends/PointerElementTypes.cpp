//===- PLIX/backends/PointerElementTypes.cpp - What pointers point to -----===//
#include "PLIX/backends/PointerElementTypes.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/CallingConv.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Intrinsics.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/TypedPointerType.h"

using namespace llvm;

namespace Q::PLIX {

namespace {

unsigned addressSpaceOf(const Type *type) {
  if (auto *pointer = dyn_cast<PointerType>(type->getScalarType()))
    return pointer->getAddressSpace();
  return 0;
}

/// A typed pointer to \p element, or null when \p element cannot be pointed to
/// (void, labels, metadata, tokens).
Type *typedPointer(Type *element, unsigned addressSpace) {
  if (!TypedPointerType::isValidElementType(element))
    return nullptr;
  return TypedPointerType::get(element, addressSpace);
}

/// Sets the entries; a later set replaces an earlier one. A module uses few
/// distinct (element, address space) pairs, so a small direct-mapped cache
/// saves most of the context's uniquing lookups.
class ElementTypeRecorder {
public:
  explicit ElementTypeRecorder(PointerElementTypeMap &map) : map(map) {}

  void set(const Value *pointer, Type *element) {
    if (Type *typed = typedPointerCached(element, addressSpaceOf(pointer->getType())))
      map[const_cast<Value *>(pointer)] = typed;
  }

  /// Like set, but keeps an existing entry.
  void setIfAbsent(const Value *pointer, Type *element) {
    if (Type *typed = typedPointerCached(element, addressSpaceOf(pointer->getType())))
      map.try_emplace(const_cast<Value *>(pointer), typed);
  }

  void setTyped(const Value *value, Type *typed) { map[const_cast<Value *>(value)] = typed; }

  Type *typedPointerCached(Type *element, unsigned addressSpace) {
    auto slot = (reinterpret_cast<uintptr_t>(element) >> 4 ^ addressSpace) % CacheSize;
    CacheEntry &entry = cache[slot];
    if (entry.element != element || entry.addressSpace != addressSpace)
      entry = {element, addressSpace, typedPointer(element, addressSpace)};
    return entry.typed;
  }

private:
  static constexpr unsigned CacheSize = 16;
  struct CacheEntry {
    Type *element = nullptr;
    unsigned addressSpace = 0;
    Type *typed = nullptr;
  };

  PointerElementTypeMap &map;
  CacheEntry cache[CacheSize];
};

void recordInstruction(const Instruction &instruction, ElementTypeRecorder &recorder) {
  switch (instruction.getOpcode()) {
  case Instruction::Alloca:
    recorder.set(&instruction, cast<AllocaInst>(instruction).getAllocatedType());
    break;
  case Instruction::Load: {
    auto &load = cast<LoadInst>(instruction);
    recorder.set(load.getPointerOperand(), load.getType());
    break;
  }
  case Instruction::Store: {
    auto &store = cast<StoreInst>(instruction);
    const Value *value = store.getValueOperand();
    auto *constant = dyn_cast<Constant>(value);
    recorder.set(store.getPointerOperand(), constant ? getTypedConstantType(*constant) : value->getType());
    break;
  }
  case Instruction::GetElementPtr: {
    auto &gep = cast<GetElementPtrInst>(instruction);
    const Value *base = gep.getPointerOperand();
    recorder.setIfAbsent(base, gep.getSourceElementType());
    // The result lives in the base's address space.
    if (Type *typed = recorder.typedPointerCached(gep.getResultElementType(), addressSpaceOf(base->getType())))
      recorder.setTyped(&gep, typed);
    break;
  }
  case Instruction::AtomicCmpXchg: {
    auto &cmpxchg = cast<AtomicCmpXchgInst>(instruction);
    recorder.set(cmpxchg.getPointerOperand(), cmpxchg.getNewValOperand()->getType());
    break;
  }
  case Instruction::AtomicRMW: {
    auto &rmw = cast<AtomicRMWInst>(instruction);
    recorder.set(rmw.getPointerOperand(), rmw.getValOperand()->getType());
    break;
  }
  case Instruction::Call:
  case Instruction::Invoke:
  case Instruction::CallBr: {
    // A pointer that is called points to the signature it is called with.
    auto &call = cast<CallBase>(instruction);
    if (!isa<Function, InlineAsm>(call.getCalledOperand()))
      recorder.set(call.getCalledOperand(), call.getFunctionType());
    break;
  }
  default:
    break;
  }
}

/// The element type that \p use reveals when it is a store through the
/// pointer, a load from it, a getelementptr on it or a call of it.
Type *revealedElementType(const Use &use) {
  const User *user = use.getUser();
  if (auto *store = dyn_cast<StoreInst>(user)) {
    if (use.getOperandNo() != StoreInst::getPointerOperandIndex())
      return nullptr;
    // As for the store's own entry: a stored block address is an i8 pointer.
    const Value *value = store->getValueOperand();
    auto *constant = dyn_cast<Constant>(value);
    return constant ? getTypedConstantType(*constant) : value->getType();
  }
  if (auto *load = dyn_cast<LoadInst>(user))
    return load->getType();
  if (auto *gep = dyn_cast<GetElementPtrInst>(user))
    return use.getOperandNo() == GetElementPtrInst::getPointerOperandIndex() ? gep->getSourceElementType() : nullptr;
  if (auto *call = dyn_cast<CallBase>(user))
    return call->isCallee(&use) ? call->getFunctionType() : nullptr;
  return nullptr;
}

/// The element type that the first revealing use of \p argument gives, in
/// use-list order. Without one, the uses behind same-type bitcasts count: the
/// pointer rewriter puts such a bitcast in front of every memory use, and the
/// argument keeps the element type those uses reveal. The use lists of the
/// bitcasts follow the order in which the rewriter made them, so the first of
/// those uses is taken in instruction order, which a printed and re-read
/// module keeps.
Type *elementTypeFromUses(const Argument &argument) {
  SmallVector<const Value *, 8> casts;
  for (const Use &use : argument.uses()) {
    if (Type *element = revealedElementType(use))
      return element;
    if (auto *bitcast = dyn_cast<BitCastInst>(use.getUser()); bitcast && bitcast->getType() == argument.getType())
      casts.push_back(bitcast);
  }
  if (casts.empty())
    return nullptr;

  SmallDenseMap<const Instruction *, Type *, 8> revealing;
  SmallPtrSet<const Value *, 8> visited(casts.begin(), casts.end());
  while (!casts.empty()) {
    const Value *bitcast = casts.pop_back_val();
    for (const Use &use : bitcast->uses()) {
      auto *user = cast<Instruction>(use.getUser());
      if (Type *element = revealedElementType(use))
        revealing.try_emplace(user, element);
      else if (isa<BitCastInst>(user) && user->getType() == argument.getType() && visited.insert(user).second)
        casts.push_back(user);
    }
  }
  if (revealing.empty())
    return nullptr;
  for (const Instruction &instruction : instructions(*argument.getParent()))
    if (Type *element = revealing.lookup(&instruction))
      return element;
  return nullptr;
}

/// The typed signature of each function as far as it is known; null for a
/// function not yet looked at.
using SignatureMap = DenseMap<const Function *, FunctionType *>;

/// The element type that a direct call reveals for \p argument when its own
/// uses reveal none: the argument, or a same-type bitcast of it, is passed as
/// parameter i of a function whose typed signature makes parameter i a typed
/// pointer in the argument's address space. The first such call in
/// instruction order wins. \p waitsForCallee is set when a call goes to a
/// function whose signature is not known yet.
Type *elementTypeFromCalls(const Argument &argument, const SignatureMap &signatures, bool &waitsForCallee) {
  unsigned space = addressSpaceOf(argument.getType());
  SmallDenseMap<const Instruction *, Type *, 4> revealing;
  SmallVector<const Value *, 8> values{&argument};
  SmallPtrSet<const Value *, 8> visited{&argument};
  while (!values.empty()) {
    const Value *value = values.pop_back_val();
    for (const Use &use : value->uses()) {
      auto *user = dyn_cast<Instruction>(use.getUser());
      if (!user)
        continue;
      if (isa<BitCastInst>(user) && user->getType() == argument.getType()) {
        if (visited.insert(user).second)
          values.push_back(user);
        continue;
      }
      auto *call = dyn_cast<CallBase>(user);
      if (!call || !call->isArgOperand(&use))
        continue;
      auto *callee = dyn_cast<Function>(call->getCalledOperand());
      if (!callee)
        continue;
      FunctionType *signature = signatures.lookup(callee);
      if (!signature) {
        waitsForCallee = true;
        continue;
      }
      unsigned position = call->getArgOperandNo(&use);
      if (position >= signature->getNumParams())
        continue;
      if (auto *typed = dyn_cast<TypedPointerType>(signature->getParamType(position));
          typed && typed->getAddressSpace() == space)
        revealing.try_emplace(call, typed->getElementType());
    }
  }
  if (revealing.size() <= 1)
    return revealing.empty() ? nullptr : revealing.begin()->second;
  for (const Instruction &instruction : instructions(*argument.getParent()))
    if (Type *element = revealing.lookup(&instruction))
      return element;
  return nullptr;
}

/// Typed signatures of the intrinsics that take or return untyped memory.
FunctionType *getIntrinsicSignature(const Function &function) {
  FunctionType *declared = function.getFunctionType();
  LLVMContext &context = function.getContext();
  Type *i8 = Type::getInt8Ty(context);
  Type *i32 = Type::getInt32Ty(context);
  Type *voidType = Type::getVoidTy(context);
  // The address space of the function's own type at position k: 0 the
  // result, k the k-th parameter.
  auto spaceAt = [&](unsigned k) -> unsigned {
    if (k == 0)
      return addressSpaceOf(declared->getReturnType());
    return k <= declared->getNumParams() ? addressSpaceOf(declared->getParamType(k - 1)) : 0;
  };
  auto p = [&](Type *element, unsigned k) -> Type * { return TypedPointerType::get(element, spaceAt(k)); };
  auto make = [](Type *result, ArrayRef<Type *> parameters) {
    return FunctionType::get(result, parameters, /*isVarArg=*/false);
  };

  switch (function.getIntrinsicID()) {
  case Intrinsic::addressofreturnaddress:
  case Intrinsic::sponentry:
  case Intrinsic::stacksave:
  case Intrinsic::thread_pointer:
    return make(p(i8, 0), {});
  case Intrinsic::clear_cache:
  case Intrinsic::vacopy:
    return make(voidType, {p(i8, 1), p(i8, 2)});
  case Intrinsic::frameaddress:
  case Intrinsic::returnaddress:
    return make(p(i8, 0), {i32});
  case Intrinsic::gcread:
    return make(p(i8, 0), {p(i8, 1), p(p(i8, 2), 2)});
  case Intrinsic::gcroot:
    return make(voidType, {p(p(i8, 1), 1), p(i8, 2)});
  case Intrinsic::gcwrite:
    return make(voidType, {p(i8, 1), p(i8, 2), p(p(i8, 3), 3)});
  case Intrinsic::prefetch:
    return make(voidType, {p(i8, 1), i32, i32, i32});
  case Intrinsic::stackrestore:
  case Intrinsic::vaend:
  case Intrinsic::vastart:
    return make(voidType, {p(i8, 1)});
  default:
    return nullptr;
  }
}

/// The usable (parameter index, element type) pairs of "arg_eltypes". A pair
/// whose index is not a constant integer naming a pointer parameter, or whose
/// type operand is not a value of a type that can be pointed to, is ignored,
/// as is a trailing odd operand.
void forEachArgumentElementType(const MDNode &node, FunctionType *declared,
                                function_ref<void(unsigned, Type *)> callback) {
  for (unsigned k = 0; k + 1 < node.getNumOperands(); k += 2) {
    auto *index = dyn_cast_or_null<ConstantAsMetadata>(node.getOperand(k).get());
    auto *value = dyn_cast_or_null<ValueAsMetadata>(node.getOperand(k + 1).get());
    if (!index || !value)
      continue;
    auto *constant = dyn_cast<ConstantInt>(index->getValue());
    if (!constant)
      continue;
    // The low 32 bits, read as a signed number.
    auto position = static_cast<int32_t>(static_cast<uint32_t>(constant->getValue().zextOrTrunc(32).getZExtValue()));
    if (position < 0 || static_cast<unsigned>(position) >= declared->getNumParams())
      continue;
    if (!declared->getParamType(position)->isPointerTy())
      continue;
    Type *element = value->getValue()->getType();
    if (!TypedPointerType::isValidElementType(element))
      continue;
    callback(static_cast<unsigned>(position), element);
  }
}

} // namespace

bool treatAsKernel(const Function &function) {
  if (function.isDeclaration())
    return false;
  if (function.hasFnAttribute("kernel") || function.hasFnAttribute("metal.kernel") ||
      function.hasFnAttribute("gpu.kernel"))
    return true;
  switch (function.getCallingConv()) {
  case CallingConv::PTX_Kernel:
  case CallingConv::SPIR_KERNEL:
  case CallingConv::AMDGPU_KERNEL:
    return true;
  default:
    break;
  }
  if (function.getLinkage() != GlobalValue::ExternalLinkage)
    return false;
  return any_of(function.getFunctionType()->params(), [](Type *parameter) { return parameter->isPointerTy(); });
}

FunctionType *getTypedFunctionSignature(const Function &function) {
  FunctionType *declared = function.getFunctionType();
  StringRef name = function.getName();
  if (name.starts_with("llvm.agx3.") && name.contains(".with.emask")) {
    SmallVector<Type *, 8> parameters(declared->params());
    for (Type *&parameter : parameters)
      if (auto *pointer = dyn_cast<PointerType>(parameter))
        parameter = TypedPointerType::get(Type::getInt8Ty(function.getContext()), pointer->getAddressSpace());
    return FunctionType::get(declared->getReturnType(), parameters, declared->isVarArg());
  }
  if (FunctionType *intrinsic = getIntrinsicSignature(function))
    return intrinsic;
  if (MDNode *node = function.hasMetadata() ? function.getMetadata("arg_eltypes") : nullptr) {
    SmallVector<Type *, 8> parameters(declared->params());
    forEachArgumentElementType(*node, declared, [&](unsigned index, Type *element) {
      parameters[index] = TypedPointerType::get(element, addressSpaceOf(declared->getParamType(index)));
    });
    return FunctionType::get(declared->getReturnType(), parameters, declared->isVarArg());
  }
  return declared;
}

Type *getTypedConstantType(const Constant &constant) {
  if (isa<BlockAddress>(constant))
    return TypedPointerType::get(Type::getInt8Ty(constant.getContext()), addressSpaceOf(constant.getType()));
  auto *aggregate = dyn_cast<ConstantAggregate>(&constant);
  if (!aggregate || isa<ConstantVector>(aggregate))
    return constant.getType();
  SmallVector<Type *, 8> elements;
  bool changed = false;
  for (const Use &element : aggregate->operands()) {
    elements.push_back(getTypedConstantType(*cast<Constant>(element.get())));
    changed |= elements.back() != element->getType();
  }
  if (!changed)
    return constant.getType();
  if (auto *array = dyn_cast<ArrayType>(constant.getType())) {
    if (!all_equal(elements))
      return constant.getType();
    return ArrayType::get(elements.front(), array->getNumElements());
  }
  auto *structure = cast<StructType>(constant.getType());
  if (!structure->isLiteral())
    return constant.getType();
  return StructType::get(constant.getContext(), elements, structure->isPacked());
}

SmallVector<CallBase *, 8> getDirectCalls(const Function &function) {
  SmallVector<CallBase *, 8> calls;
  for (const User *user : function.users())
    if (auto *call = dyn_cast<CallBase>(user))
      if (call->getCalledOperand() == &function)
        calls.push_back(const_cast<CallBase *>(call));
  return calls;
}

PointerElementTypeMap inferPointerElementTypes(const Module &module) {
  PointerElementTypeMap map;
  ElementTypeRecorder recorder(map);
  LLVMContext &context = module.getContext();

  // A global holding block addresses has the typed type of its initializer,
  // so that the variable and its initializer agree.
  for (const GlobalVariable &global : module.globals())
    recorder.set(&global,
                 global.hasInitializer() ? getTypedConstantType(*global.getInitializer()) : global.getValueType());

  for (const Function &function : module)
    for (const BasicBlock &block : function)
      for (const Instruction &instruction : block)
        recordInstruction(instruction, recorder);

  // A kernel's generic pointer that no use explains points to float.
  Type *genericFloat = TypedPointerType::get(Type::getFloatTy(context), 0);
  SignatureMap signatures;
  SmallVector<Type *, 8> parameters;
  // The typed signature of one function. An argument that only flows into
  // calls takes the type the callee's signature gives it.
  auto typeSignature = [&](const Function &function, bool &waitsForCallee) {
    FunctionType *declared = function.getFunctionType();
    FunctionType *typed = getTypedFunctionSignature(function);
    if (declared->getNumParams() == 0)
      return typed;
    bool kernel = treatAsKernel(function);
    bool changed = false;
    parameters.clear();
    for (const Argument &argument : function.args()) {
      unsigned i = argument.getArgNo();
      Type *declaredType = declared->getParamType(i);
      if (!declaredType->isPointerTy()) {
        parameters.push_back(declaredType);
        continue;
      }
      Type *known = typed->getParamType(i);
      unsigned space = declaredType->getPointerAddressSpace();
      // Every entry keeps the argument's own address space: a typed
      // signature in another space than the argument's would contradict
      // its uses (a generic kernel pointer becomes device memory only when
      // the kernel's signature is rewritten).
      Type *parameter = nullptr;
      if (known != declaredType && isa<TypedPointerType>(known))
        parameter = known;
      else if (Type *element = elementTypeFromUses(argument))
        parameter = recorder.typedPointerCached(element, space);
      else if (Type *element = elementTypeFromCalls(argument, signatures, waitsForCallee))
        parameter = recorder.typedPointerCached(element, space);
      else if (kernel && space == 0)
        parameter = genericFloat;
      if (!parameter) {
        parameters.push_back(declaredType);
        continue;
      }
      parameters.push_back(parameter);
      changed = true;
    }
    return changed ? FunctionType::get(declared->getReturnType(), parameters, declared->isVarArg()) : typed;
  };

  // Module order first. A function that passes an argument to one later in
  // the module is typed again once that one is known, until nothing changes
  // (a call chain against module order needs one round per link).
  SmallVector<const Function *, 8> waiting;
  for (const Function &function : module) {
    bool waitsForCallee = false;
    signatures[&function] = typeSignature(function, waitsForCallee);
    if (waitsForCallee)
      waiting.push_back(&function);
  }
  for (size_t round = 0, changed = true; changed && round < waiting.size(); ++round) {
    changed = false;
    for (const Function *function : waiting) {
      bool waitsForCallee = false;
      FunctionType *typed = typeSignature(*function, waitsForCallee);
      FunctionType *&known = signatures[function];
      changed |= typed != known;
      known = typed;
    }
  }

  // The entries, in module order: a function's arguments and the function,
  // then the arguments of the calls to it.
  for (const Function &function : module) {
    FunctionType *declared = function.getFunctionType();
    FunctionType *typed = signatures.lookup(&function);
    for (const Argument &argument : function.args())
      if (argument.getType()->isPointerTy() && isa<TypedPointerType>(typed->getParamType(argument.getArgNo())))
        recorder.setTyped(&argument, typed->getParamType(argument.getArgNo()));
    recorder.setTyped(&function, TypedPointerType::get(typed, function.getAddressSpace()));
    if (typed == declared)
      continue;
    SmallVector<CallBase *, 8> calls = getDirectCalls(function);
    for (unsigned i = 0, e = declared->getNumParams(); i != e; ++i) {
      Type *parameter = typed->getParamType(i);
      if (parameter == declared->getParamType(i))
        continue;
      for (CallBase *call : calls)
        if (i < call->arg_size())
          recorder.setTyped(call->getArgOperand(i), parameter);
    }
  }
  return map;
}

} // namespace Q::PLIX
