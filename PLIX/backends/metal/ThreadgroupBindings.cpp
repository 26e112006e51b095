//===- PLIX/backends/metal/ThreadgroupBindings.cpp - Threadgroup variables as bindings ===//
#include "PLIX/backends/metal/ThreadgroupBindings.h"

#include "PLIX/backends/metal/AIRTypeNames.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/ReplaceConstant.h"

using namespace llvm;

namespace Q::PLIX {
namespace {

// Turns external threadgroup variables into pointers that are loaded where they are used.
// bindThreadgroupVariables gathers the variables, then handles them one by one: it creates a
// binding global, moves the name to it, redirects the uses to loads, erases the variable and
// builds a metadata record. The records go into the module's named metadata at the end. The order
// matters, since the record reads the name from the binding and the variable can be erased only
// once it has no uses.
constexpr unsigned ConstantAddressSpace = 2;
constexpr unsigned ThreadgroupAddressSpace = 3;

struct ElementDescription {
  StringRef Name;
  uint32_t Size;
};

ElementDescription describe(Type *type) {
  StringRef name = getAIRElementTypeName(type);
  // The size is in whole bytes, so a 32-bit float gives 32 / 8 = 4. A type whose name comes back
  // as "void" gets 4 without a calculation.
  return {name, name == "void" ? 4u : static_cast<uint32_t>(type->getPrimitiveSizeInBits() / 8)};
}

/// Where a load feeding \p use must go: before its instruction, or for a PHI
/// at the end of the incoming block.
Instruction *insertionPoint(const Use &use) {
  auto *user = cast<Instruction>(use.getUser());
  // PHIs must stay together at the head of their block, so no load can go in front of one; the
  // value has to be ready when control leaves the incoming block.
  if (auto *phi = dyn_cast<PHINode>(user))
    return phi->getIncomingBlock(use)->getTerminator();
  return user;
}

// The record has three parts: a tag, the variable itself and a nested description. The description
// is a flat list in which position carries meaning, so entries must not be reordered. Size and
// alignment both come from element.Size.
MDNode *bindingRecord(GlobalVariable &binding, ElementDescription element) {
  LLVMContext &context = binding.getContext();
  auto text = [&](StringRef value) -> Metadata * { return MDString::get(context, value); };
  auto int32 = [&](int32_t value) -> Metadata * {
    return ConstantAsMetadata::get(ConstantInt::getSigned(Type::getInt32Ty(context), value));
  };
  Metadata *description[] = {int32(-1),
                             text("air.buffer"),
                             text("air.location_index"),
                             int32(0),
                             int32(1),
                             text("air.read_write"),
                             text("air.address_space"),
                             int32(ThreadgroupAddressSpace),
                             text("air.arg_type_size"),
                             int32(element.Size),
                             text("air.arg_type_align_size"),
                             int32(element.Size),
                             text("air.arg_type_name"),
                             text(element.Name),
                             text("air.arg_name"),
                             text(binding.getName())};
  return MDNode::get(
      context, {text("air.global_binding"), ConstantAsMetadata::get(&binding), MDNode::get(context, description)});
}

} // namespace

void bindThreadgroupVariables(Module &module) {
  // Gathered up front because the main loop adds and erases globals, which would disturb a walk
  // over module.globals(). Definitions and variables without external linkage are left out.
  SmallVector<GlobalVariable *, 8> variables;
  for (GlobalVariable &variable : module.globals())
    if (variable.getAddressSpace() == ThreadgroupAddressSpace && variable.hasExternalLinkage() &&
        variable.isDeclaration())
      variables.push_back(&variable);
  if (variables.empty())
    return;

  LLVMContext &context = module.getContext();
  auto *pointerType = PointerType::get(context, ThreadgroupAddressSpace);
  Align pointerAlign = module.getDataLayout().getABITypeAlign(pointerType);
  SmallVector<MDNode *, 8> records;
  for (GlobalVariable *variable : variables) {
    // Constant expressions over the variable become instructions first, so
    // every use can read the binding.
    convertUsersOfConstantsToInstructions({variable});
    // A variable that fails this test keeps its declaration and gets no record, though its
    // constant expressions may already have been expanded.
    bool onlyInstructions = all_of(variable->uses(), [](const Use &use) { return isa<Instruction>(use.getUser()); });
    if (!onlyInstructions)
      continue; // Referenced from an initialiser: there is no place for a load.

    ElementDescription element = describe(variable->getValueType());
    // Copied because takeName below empties the variable's own name, while the loads are still to
    // be named after it: "buf" gives "buf.tg".
    std::string name = variable->getName().str();
    // The undef initialiser makes this a definition. Marking it externally initialized stops the
    // optimiser from folding loads of this constant to undef.
    auto *binding = new GlobalVariable(module, pointerType, /*isConstant=*/true, GlobalValue::InternalLinkage,
                                       UndefValue::get(pointerType), "", variable, GlobalValue::NotThreadLocal,
                                       ConstantAddressSpace, /*isExternallyInitialized=*/true);
    binding->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
    binding->setAlignment(Align(8));
    // The binding was created nameless because the variable still held the name; bindingRecord
    // later writes the name taken over here.
    binding->takeName(variable);

    // Setting a use unlinks it from the variable's use list, so the list is copied before any use
    // is changed.
    SmallVector<Use *, 8> uses;
    for (Use &use : variable->uses())
      uses.push_back(&use);
    for (Use *use : uses) {
      Instruction *point = insertionPoint(*use);
      IRBuilder<> builder(point);
      builder.SetCurrentDebugLocation(point->getDebugLoc());
      // The loaded value is a pointer in address space 3, the same type the variable had as an
      // operand, so users need no cast.
      use->set(builder.CreateAlignedLoad(pointerType, binding, pointerAlign, name + ".tg"));
    }
    variable->eraseFromParent();
    records.push_back(bindingRecord(*binding, element));
  }
  // If each candidate was skipped, the module gets no empty metadata list.
  if (records.empty())
    return;
  NamedMDNode *bindings = module.getOrInsertNamedMetadata("air.global_bindings");
  for (MDNode *record : records)
    bindings->addOperand(record);
}

} // namespace Q::PLIX
