//===- PLIX/backends/metal/DeviceCastFolding.cpp - Drop device-to-generic casts ===//
//
// Only users that take a pointer of any address space get the device
// pointer: load and store addresses, element-address bases and ptrtoint.
// Calls of overloaded intrinsics are redirected to the declaration for the
// device address space. Every other user (comparisons, PHIs, selects, calls,
// a store of the pointer itself) keeps the generic pointer, so the cast or
// element address it reads stays in place.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/metal/DeviceCastFolding.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Intrinsics.h"

using namespace llvm;

namespace Q::PLIX {
namespace {

constexpr unsigned GenericAddressSpace = 0;
constexpr unsigned DeviceAddressSpace = 1;

void copyAccessProperties(const Instruction &from, Instruction &to) {
  if (MDNode *tbaa = from.getMetadata(LLVMContext::MD_tbaa))
    to.setMetadata(LLVMContext::MD_tbaa, tbaa);
}

/// Rebuilds a load through \p address, keeping volatility, ordering,
/// alignment and "tbaa".
void rebuildLoad(LoadInst &load, Value *address) {
  IRBuilder<> builder(&load);
  LoadInst *rebuilt = builder.CreateAlignedLoad(load.getType(), address, load.getAlign(), load.isVolatile());
  rebuilt->setAtomic(load.getOrdering(), load.getSyncScopeID());
  copyAccessProperties(load, *rebuilt);
  load.replaceAllUsesWith(rebuilt);
  load.eraseFromParent();
}

void rebuildStore(StoreInst &store, Value *address) {
  IRBuilder<> builder(&store);
  StoreInst *rebuilt =
      builder.CreateAlignedStore(store.getValueOperand(), address, store.getAlign(), store.isVolatile());
  rebuilt->setAtomic(store.getOrdering(), store.getSyncScopeID());
  copyAccessProperties(store, *rebuilt);
  store.eraseFromParent();
}

/// Points a call of an overloaded intrinsic at the declaration whose
/// signature takes \p device in place of \p generic's operands.
bool redeclareIntrinsic(IntrinsicInst &call, Value *generic, Value *device) {
  FunctionType *type = call.getFunctionType();
  SmallVector<Type *, 8> parameters(type->params());
  for (unsigned i = 0, e = call.arg_size(); i != e; ++i)
    if (call.getArgOperand(i) == generic)
      parameters[i] = device->getType();
  auto *wanted = FunctionType::get(type->getReturnType(), parameters, type->isVarArg());
  SmallVector<Type *, 4> overloads;
  if (!Intrinsic::getIntrinsicSignature(call.getIntrinsicID(), wanted, overloads))
    return false;
  Function *declaration = Intrinsic::getOrInsertDeclaration(call.getModule(), call.getIntrinsicID(), overloads);
  if (declaration->getFunctionType() != wanted)
    return false;
  for (unsigned i = 0, e = call.arg_size(); i != e; ++i)
    if (call.getArgOperand(i) == generic)
      call.setArgOperand(i, device);
  call.setCalledFunction(declaration);
  return true;
}

/// Switches \p user from \p generic to \p device where the user accepts a
/// pointer of any address space; returns whether it did.
bool retarget(User &user, Value *generic, Value *device) {
  if (auto *load = dyn_cast<LoadInst>(&user)) {
    load->setOperand(LoadInst::getPointerOperandIndex(), device);
    return true;
  }
  if (auto *store = dyn_cast<StoreInst>(&user)) {
    if (store->getValueOperand() == generic)
      return false;
    store->setOperand(StoreInst::getPointerOperandIndex(), device);
    return true;
  }
  if (isa<PtrToIntInst>(&user)) {
    user.setOperand(0, device);
    return true;
  }
  if (auto *intrinsic = dyn_cast<IntrinsicInst>(&user))
    return redeclareIntrinsic(*intrinsic, generic, device);
  return false;
}

/// Rebuilds element address \p gep on \p device and moves its loads and
/// stores there; erases \p gep unless a user still needs the generic one.
void foldElementAddress(GetElementPtrInst &gep, Value *device) {
  IRBuilder<> builder(&gep);
  SmallVector<Value *, 4> indices(gep.indices());
  Value *rebuilt = builder.CreateGEP(gep.getSourceElementType(), device, indices);
  SmallVector<User *, 8> users(gep.users());
  for (User *user : users) {
    if (auto *load = dyn_cast<LoadInst>(user))
      rebuildLoad(*load, rebuilt);
    else if (auto *store = dyn_cast<StoreInst>(user);
             store && store->getPointerOperand() == &gep && store->getValueOperand() != &gep)
      rebuildStore(*store, rebuilt);
    else
      retarget(*user, &gep, rebuilt);
  }
  if (gep.use_empty())
    gep.eraseFromParent();
  else if (auto *unused = dyn_cast<Instruction>(rebuilt); unused && unused->use_empty())
    unused->eraseFromParent();
}

void foldCast(AddrSpaceCastInst &cast) {
  Value *device = cast.getPointerOperand();
  SmallVector<User *, 8> users(cast.users());
  for (User *user : users) {
    if (auto *gep = dyn_cast<GetElementPtrInst>(user); gep && gep->getPointerOperand() == &cast)
      foldElementAddress(*gep, device);
    else
      retarget(*user, &cast, device);
  }
  if (cast.use_empty())
    cast.eraseFromParent();
}

} // namespace

void foldDeviceAddressSpaceCasts(Module &module) {
  for (Function &function : module) {
    SmallVector<AddrSpaceCastInst *, 16> casts;
    for (Instruction &inst : instructions(function))
      if (auto *cast = dyn_cast<AddrSpaceCastInst>(&inst))
        casts.push_back(cast);
    for (AddrSpaceCastInst *cast : casts) {
      auto *from = dyn_cast<PointerType>(cast->getSrcTy());
      auto *to = dyn_cast<PointerType>(cast->getDestTy());
      if (!from || !to)
        continue;
      if (from->getAddressSpace() == DeviceAddressSpace && to->getAddressSpace() == GenericAddressSpace) {
        foldCast(*cast);
      } else if (from->getAddressSpace() == to->getAddressSpace()) {
        cast->replaceAllUsesWith(cast->getPointerOperand());
        cast->eraseFromParent();
      }
    }
  }
}

} // namespace Q::PLIX
