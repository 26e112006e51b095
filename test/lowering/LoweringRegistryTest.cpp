//===- test/lowering/LoweringRegistryTest.cpp - Registry and defaults -----===//
//
// What the library registers at load time and what the default (host)
// lowering answers, as the compiler relies on it.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/TargetTraits.h"
#include "PLIX/lowering/PluginLowering.h"
#include "PLIX/lowering/TargetLowering.h"
#include "PLIX/lowering/amdgpu/AMDGPULowering.h"
#include "PLIX/lowering/metal/MetalLowering.h"
#include "PLIX/lowering/nvptx/NVPTXLowering.h"

#include "mlir/Dialect/LLVMIR/LLVMDialect.h"
#include "mlir/IR/Builders.h"
#include "mlir/IR/BuiltinOps.h"
#include "mlir/IR/MLIRContext.h"
#include "llvm/TargetParser/Triple.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

using namespace Q;
using namespace Q::PLIX;

namespace {

// Checks the registry of target lowerings, the layout of their common interface and the answers of
// the host lowering. The registry is one shared object whose order matters: the tests address
// entries by index, after asserting the size so that indexing stays in range. Lookup works by
// asking entries for a triple, and an entry returns itself or null. The remaining tests pin the
// virtual table slots and the defaults of the interface, as seen through HostLowering.
TEST(TargetLoweringRegistry, HoldsTheFiveLoweringsInRegistrationOrder) {
  TargetLoweringRegistry &registry = getTargetLoweringRegistry();
  // Repeated calls have to return the same object, because entries are registered in it once and
  // looked up later.
  EXPECT_EQ(&registry, &getTargetLoweringRegistry());
  ASSERT_EQ(registry.size(), 5u);
  // The entries are held by smart pointers to the base class, so the concrete class is recovered
  // with a dynamic cast that gives null on a mismatch.
  EXPECT_NE(dynamic_cast<HostLowering *>(registry[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<AMDGPULowering *>(registry[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<MetalLowering *>(registry[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<NVPTXLowering *>(registry[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<PluginLowering *>(registry[4].get()), nullptr);

  std::vector<std::string> names;
  // These lists run parallel to the registry: position 3 in each of them describes nvptx.
  std::vector<bool> isDefault, isGPU;
  for (const auto &lowering : registry) {
    names.push_back(lowering->getName().str());
    isDefault.push_back(lowering->isDefaultLowering());
    isGPU.push_back(lowering->isGPU());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"host", "amdgpu", "metal", "nvptx", "plugin"}));
  // The host is the single default. It and the plug-in entry are the two that do not count as
  // GPUs.
  EXPECT_EQ(isDefault, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(isGPU, (std::vector<bool>{false, true, true, true, false}));
}

TEST(TargetLoweringRegistry, EachLoweringAnswersWithItsTargetsTraits) {
  TargetLoweringRegistry &registry = getTargetLoweringRegistry();
  ASSERT_EQ(registry.size(), 5u);
  // Traits are compared by address, so an entry has to return the shared object of its target and
  // not an equal copy.
  EXPECT_EQ(registry[0]->getTargetTraits(), getHostTargetTraits());
  EXPECT_EQ(registry[1]->getTargetTraits(), getAMDGPUTargetTraits());
  EXPECT_EQ(registry[2]->getTargetTraits(), getMetalTargetTraits());
  EXPECT_EQ(registry[3]->getTargetTraits(), getNVPTXTargetTraits());
  // Traits may be null, as for this entry; code that walks the registry has to check before using
  // them.
  EXPECT_EQ(registry[4]->getTargetTraits(), nullptr);
  // The plug-in entry has a name without traits and answers for no triple.
  EXPECT_EQ(registry[4]->getName(), "plugin");
  EXPECT_FALSE(registry[4]->supportsTarget(llvm::Triple("x86_64-unknown-linux-gnu")));
  EXPECT_EQ(registry[4]->getLoweringFor(llvm::Triple("x86_64-unknown-linux-gnu")), nullptr);
}

TEST(TargetLoweringRegistry, GetLoweringForFollowsTheTraits) {
  TargetLoweringRegistry &registry = getTargetLoweringRegistry();
  ASSERT_EQ(registry.size(), 5u);
  struct Case {
    const char *triple;
    size_t answering; // index of the first entry that answers
  } cases[] = {
      {"x86_64-unknown-linux-gnu", 0},
      {"amdgcn-amd-amdhsa", 1},
      {"air64-apple-macosx14.0.0", 2},
      {"nvptx64-nvidia-cuda", 3},
  };
  // Each triple is put to the whole registry, not just until the first answer, so an entry that
  // also claims a foreign triple is noticed.
  for (const Case &c : cases) {
    llvm::Triple triple(c.triple);
    for (size_t i = 0; i < registry.size(); ++i) {
      // The result is a plain pointer to the entry itself and does not pass ownership; the
      // registry keeps the object.
      TargetLowering *answer = registry[i]->getLoweringFor(triple);
      // Entries 1 to 3 have to decline triples that are not theirs. The host and the plug-in entry
      // are left out of that check inside the loop; the host's refusal of an NVPTX triple is
      // tested after it.
      if (i == c.answering)
        EXPECT_EQ(answer, registry[i].get()) << c.triple;
      else if (i > 0 && i < 4)
        EXPECT_EQ(answer, nullptr) << c.triple << " answered by entry " << i;
    }
  }
  // The host lowering refuses what its traits refuse.
  EXPECT_EQ(registry[0]->getLoweringFor(llvm::Triple("nvptx64-nvidia-cuda")), nullptr);
}

// Itanium C++ ABI: a pointer to a virtual member function holds 1 plus the
// byte offset of its slot; the destructor takes the first two slots.
template <typename Method> ptrdiff_t slotOf(Method method) {
  // Mirrors the two words of a member function pointer: the encoded slot and the adjustment of the
  // object pointer.
  struct Representation {
    ptrdiff_t pointer;
    ptrdiff_t adjustment;
  } representation;
  // Stops the build where member pointers have another size, since the copy below would then read
  // the wrong bytes.
  static_assert(sizeof(method) == sizeof(representation));
  std::memcpy(&representation, &method, sizeof(method));
  // With 8-byte pointers, the third slot lies at byte 16 and is stored as 17: (17 - 1) / 8 - 2
  // gives 0. The first operation after the destructor is thus number 0, and the next, stored as
  // 25, is number 1.
  return (representation.pointer - 1) / ptrdiff_t(sizeof(void *)) - 2;
}

// Callers compiled against this interface reach an operation by its slot, so the order of
// declaration is part of the contract. A virtual function inserted in the middle moves the later
// ones: one placed before isGPU would turn its 14 into 15.
TEST(TargetLoweringInterface, OperationsKeepTheirVirtualTableSlots) {
  // The list follows the required order of the table, and a position in it is the expected slot.
  // An operation added to the interface belongs at the end of both.
  std::vector<ptrdiff_t> slots = {
      slotOf(&TargetLowering::getTargetTraits),
      slotOf(&TargetLowering::getName),
      slotOf(&TargetLowering::supportsTarget),
      slotOf(&TargetLowering::getLoweringFor),
      slotOf(&TargetLowering::populateLoweringPatterns),
      slotOf(&TargetLowering::populateSymbolLoweringPatterns),
      slotOf(&TargetLowering::reservedHook),
      slotOf(&TargetLowering::hasCustomLowering),
      slotOf(&TargetLowering::isBarrier),
      slotOf(&TargetLowering::markKernel),
      slotOf(&TargetLowering::isKernel),
      slotOf(&TargetLowering::getKernelAggregateArgAttrName),
      slotOf(&TargetLowering::getIndirectArgType),
      slotOf(&TargetLowering::getIndirectPointerArgType),
      slotOf(&TargetLowering::isGPU),
      slotOf(&TargetLowering::verifyOperation),
      slotOf(&TargetLowering::convertArgumentAttribute),
      slotOf(&TargetLowering::finalizeKernelSignature),
      slotOf(&TargetLowering::translateDialectAttribute),
      slotOf(&TargetLowering::forEachNativeCast),
      slotOf(&TargetLowering::isDTypeUnsupported),
      slotOf(&TargetLowering::supportsDirectIntFloatCast),
      slotOf(&TargetLowering::getCTypeName),
      slotOf(&TargetLowering::getDebugType),
      slotOf(&TargetLowering::isDefaultLowering),
  };
  // The message counts from one, so slot 0 is reported as operation 1.
  for (size_t i = 0; i < slots.size(); ++i)
    EXPECT_EQ(slots[i], ptrdiff_t(i)) << "operation " << i + 1;
}

TEST(TargetLoweringDefaults, HostLoweringKeepsEveryDefault) {
  HostLowering host;
  mlir::MLIRContext context;
  // The LLVM dialect has to be loaded before its types and function operation are created in this
  // context.
  context.loadDialect<mlir::LLVM::LLVMDialect>();
  mlir::OpBuilder builder(&context);
  auto module = mlir::ModuleOp::create(builder.getUnknownLoc());
  // The function is created inside the module, which then owns it and destroys it with itself.
  builder.setInsertionPointToEnd(module.getBody());
  auto function =
      mlir::LLVM::LLVMFuncOp::create(builder, builder.getUnknownLoc(), "k",
                                     mlir::LLVM::LLVMFunctionType::get(mlir::LLVM::LLVMVoidType::get(&context), {}));

  EXPECT_FALSE(host.hasCustomLowering(function));
  EXPECT_FALSE(host.isBarrier(function));
  // The default mark does nothing, so the function is still no kernel afterwards.
  host.markKernel(function);
  EXPECT_FALSE(host.isKernel(function));
  EXPECT_TRUE(host.getKernelAggregateArgAttrName().empty());
  EXPECT_FALSE(host.getIndirectArgType(builder.getI32Type()));
  EXPECT_FALSE(host.getIndirectPointerArgType(builder.getI32Type(), 1));
  EXPECT_TRUE(mlir::succeeded(host.verifyOperation(function)));

  mlir::NamedAttrList functionAttributes;
  llvm::SmallVector<mlir::Attribute> extra;
  // Preset to true, so that the default has to clear it. Even a well-formed work group size under
  // the rocdl name is left unhandled by the host.
  bool handled = true;
  EXPECT_TRUE(mlir::succeeded(host.translateDialectAttribute(
      function, builder.getNamedAttr("rocdl.flat_work_group_size", builder.getStringAttr("1,256")), functionAttributes,
      extra, &handled)));
  EXPECT_FALSE(handled);
  EXPECT_TRUE(functionAttributes.empty());
  EXPECT_TRUE(extra.empty());

  mlir::NamedAttrList converted;
  host.convertArgumentAttribute(function, builder.getNamedAttr("llvm.noalias", builder.getUnitAttr()), converted);
  // By default no converted attribute is produced, not even a copy of the one passed in.
  EXPECT_TRUE(converted.empty());

  int calls = 0;
  // The null handle is acceptable here, as the default makes no callback at all.
  host.forEachNativeCast(nullptr, [&](DType, DType) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(host.isDTypeUnsupported(DType::F64, nullptr));
  EXPECT_FALSE(host.supportsDirectIntFloatCast(DType::SI32, DType::F32));
  EXPECT_FALSE(host.getCTypeName(DType::F32).has_value());
  EXPECT_FALSE(host.getDebugType(&context, DType::F8E4M3FN));
  // The module is a bare handle without an owner, so it is destroyed by hand, while the context it
  // lives in still exists.
  module->destroy();
}

} // namespace
