//===- PLIX/backends/metal/AIRKernelRecords.cpp - One "air.kernel" record per kernel ===//
#include "PLIX/backends/metal/AIRKernelRecords.h"

#include "PLIX/backends/PointerElementTypes.h"
#include "PLIX/backends/metal/AIRTypeNames.h"
#include "PLIX/backends/metal/KernelAttributes.h"
#include "PLIX/backends/metal/MetalKernelArgumentRewriter.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Metadata.h"
#include "llvm/IR/TypedPointerType.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

using namespace llvm;

namespace Q::PLIX {
namespace {

// Describes each Metal kernel of a module in the named metadata "air.kernel". addAIRKernelRecords
// first collects the kernels that already have a record, then walks the functions and lets one
// RecordBuilder, made on first need, build a record for each remaining kernel. A record holds the
// function, an empty node, a node with one entry per argument, and a work-group size if a readable
// one is given. The order of the operands is the format, so new ones cannot be slipped in between.
constexpr StringLiteral KernelRecordsName = "air.kernel";
constexpr StringLiteral MaxWorkGroupSizeAttribute = "air.max_work_group_size";
constexpr unsigned ConstantAddressSpace = 2;

/// The value as the C library's string-to-integer conversion reads it, or
/// none when no digits lead or the number does not fit 32 bits.
std::optional<int32_t> parseLeadingInt32(StringRef text) {
  // A StringRef need not end in a null character, which strtoll relies on.
  std::string copy = text.str();
  const char *begin = copy.c_str();
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  // Text after the digits is ignored: "64,32" gives 64. "x" has no digits and "3000000000" exceeds
  // 32 bits, so both give none.
  if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

StringRef bufferAccess(const Argument &argument) {
  // The constant address space decides before any attribute is looked at.
  if (argument.getType()->getPointerAddressSpace() == ConstantAddressSpace)
    return "air.read";
  AttributeSet attributes = argument.getParent()->getAttributes().getParamAttrs(argument.getArgNo());
  // Each property may be present as LLVM's own attribute or as a string attribute of the same
  // name; either counts.
  auto has = [&](Attribute::AttrKind kind, StringRef name) {
    return attributes.hasAttribute(kind) || attributes.hasAttribute(name);
  };
  if (has(Attribute::ReadOnly, "readonly"))
    return "air.read";
  if (has(Attribute::WriteOnly, "writeonly"))
    return "air.write";
  // This looks up a string attribute spelled "memory", not LLVM's built-in one, and its text must
  // match exactly. Anything else falls through to read-write.
  Attribute memory = attributes.getAttribute("memory");
  if (memory.isValid() && memory.isStringAttribute()) {
    if (memory.getValueAsString() == "argmem: readonly")
      return "air.read";
    if (memory.getValueAsString() == "argmem: writeonly")
      return "air.write";
  }
  return "air.read_write";
}

class RecordBuilder {
public:
  // Element types are inferred for the whole module at once, since opaque pointers do not carry
  // them; one builder therefore serves all kernels.
  RecordBuilder(Module &module) : Context(module.getContext()), ElementTypes(inferPointerElementTypes(module)) {}

  MDNode *kernelRecord(Function &kernel) {
    SmallVector<Metadata *, 8> arguments;
    for (Argument &argument : kernel.args())
      arguments.push_back(argumentRecord(kernel, argument));
    SmallVector<Metadata *, 4> record{ValueAsMetadata::get(&kernel), MDNode::get(Context, {}),
                                      MDNode::get(Context, arguments)};
    Attribute size = kernel.getFnAttribute(MaxWorkGroupSizeAttribute);
    // A missing or unreadable size leaves the fourth operand out; the kernel is still recorded.
    if (size.isStringAttribute())
      if (std::optional<int32_t> value = parseLeadingInt32(size.getValueAsString()))
        record.push_back(MDNode::get(Context, {text(MaxWorkGroupSizeAttribute), int32(*value)}));
    return MDNode::get(Context, record);
  }

private:
  Metadata *text(StringRef value) { return MDString::get(Context, value); }
  Metadata *int32(int32_t value) {
    return ConstantAsMetadata::get(ConstantInt::getSigned(Type::getInt32Ty(Context), value));
  }

  StringRef elementTypeName(Argument &argument) {
    auto *typed = dyn_cast_or_null<TypedPointerType>(ElementTypes.lookup(&argument));
    // A pointer with no inferred element type is named "void".
    return typed ? getAIRElementTypeName(typed->getElementType()) : "void";
  }

  // The entry starts with the argument number, then what the argument is, then its type name and,
  // if it has one, its own name. An unnamed read-write pointer, argument 0 in address space 1 with
  // no inferred type, gives: 0, air.buffer, air.location_index, 0, 1, air.read_write,
  // air.address_space, 1, air.arg_type_name, void.
  MDNode *argumentRecord(Function &kernel, Argument &argument) {
    unsigned number = argument.getArgNo();
    Type *type = argument.getType();
    // Built-in argument names count only with this attribute; without it, an integer that happens
    // to be called "thread_index_in_simdgroup" is described as a plain "int".
    bool threadArguments = kernel.hasFnAttribute("metal.thread_args_added");
    SmallVector<Metadata *, 16> record{int32(number)};
    auto typeName = [&](StringRef name) {
      record.append({text("air.arg_type_name"), text(name)});
      if (argument.hasName())
        record.append({text("air.arg_name"), text(argument.getName())});
    };
    if (type->isPointerTy()) {
      // The location index is the argument number, so a non-pointer argument between two buffers
      // leaves a gap in the indices.
      record.append({text("air.buffer"), text("air.location_index"), int32(number), int32(1),
                     text(bufferAccess(argument)), text("air.address_space"), int32(type->getPointerAddressSpace())});
      typeName(elementTypeName(argument));
    } else if (type->isIntegerTy()) {
      if (threadArguments && argument.getName() == "thread_index_in_simdgroup") {
        record.push_back(text("air.thread_index_in_simdgroup"));
        typeName("uint");
      } else {
        typeName("int");
      }
    } else if (type->isVectorTy()) {
      if (threadArguments && isThreadPositionVector(argument)) {
        record.push_back(text(("air." + argument.getName()).str()));
        typeName("uint3");
        record.push_back(text("air.arg_unused"));
      } else {
        typeName("vector");
      }
    } else {
      typeName("unknown");
    }
    return MDNode::get(Context, record);
  }

  static bool isThreadPositionVector(const Argument &argument) {
    // Both the shape, three 32-bit integers, and the name must match; scalar built-ins in the list
    // are passed over.
    auto *vector = dyn_cast<FixedVectorType>(argument.getType());
    if (!vector || vector->getNumElements() != 3 || !vector->getElementType()->isIntegerTy(32))
      return false;
    for (const ThreadPositionBuiltin &builtin : getThreadPositionBuiltins(argument.getContext()))
      if (builtin.Type->isVectorTy() && argument.getName() == builtin.Name)
        return true;
    return false;
  }

  LLVMContext &Context;
  PointerElementTypeMap ElementTypes;
};

} // namespace

void addAIRKernelRecords(Module &module) {
  // The named node is created even when the module has no kernels.
  NamedMDNode *records = module.getOrInsertNamedMetadata(KernelRecordsName);
  // The kernels recorded already, found once: a second run adds nothing.
  DenseSet<const Function *> recorded;
  for (MDNode *record : records->operands())
    if (record->getNumOperands() > 0)
      if (auto *value = dyn_cast_or_null<ValueAsMetadata>(record->getOperand(0).get()))
        if (auto *function = dyn_cast<Function>(value->getValue()))
          recorded.insert(function);

  std::optional<RecordBuilder> builder; // The element types only when a record is built.
  for (Function &function : module) {
    if (!isMetalKernel(function))
      continue;
    // Done before the check for an existing record, so the attribute also goes from kernels
    // recorded earlier.
    function.removeFnAttr(KernelRecordsName);
    if (!recorded.insert(&function).second)
      continue;
    if (!builder)
      builder.emplace(module);
    records->addOperand(builder->kernelRecord(function));
  }
}

} // namespace Q::PLIX
