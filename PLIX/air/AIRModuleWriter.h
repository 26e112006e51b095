//===- AIRModuleWriter.h - The module writer behind the AIR writer --------===//
//
// Private to the AIR writer: record encodings shared by module-level,
// function-level and metadata records, and the writer of one module block,
// whose parts are defined in AIRBitcodeWriter.cpp (module level),
// AIRFunctionWriter.cpp (function blocks) and AIRMetadataWriter.cpp
// (metadata).
//
//===----------------------------------------------------------------------===//

#ifndef XELRT_PLIX_AIR_AIRMODULEWRITER_H
#define XELRT_PLIX_AIR_AIRMODULEWRITER_H

#include "PLIX/air/AIRValueEnumerator.h"

#include "llvm/ADT/SetVector.h"
#include "llvm/Bitcode/LLVMBitCodes.h"
#include "llvm/Bitstream/BitCodes.h"
#include "llvm/Bitstream/BitstreamWriter.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ModuleSummaryIndex.h"
#include "llvm/IR/Operator.h"
#include "llvm/IR/ValueSymbolTable.h"
#include "llvm/MC/StringTableBuilder.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/SHA1.h"

#include <memory>

namespace llvm {
class DILocation;
} // namespace llvm

namespace Q::PLIX {
namespace air {

// Private to the writer's three sources, which all speak LLVM's types.
using namespace llvm;

inline constexpr unsigned DarwinHeaderSize = 20;
inline constexpr const char *Producer = "LLVM24.0.0git";

// Abbreviation numbers of the block-info block.
enum : unsigned {
  VST_ENTRY_8_ABBREV = bitc::FIRST_APPLICATION_ABBREV,
  VST_ENTRY_7_ABBREV,
  VST_ENTRY_6_ABBREV,
  VST_BBENTRY_6_ABBREV,
};
enum : unsigned {
  CONSTANTS_SETTYPE_ABBREV = bitc::FIRST_APPLICATION_ABBREV,
  CONSTANTS_INTEGER_ABBREV,
  CONSTANTS_CE_CAST_ABBREV,
  CONSTANTS_NULL_ABBREV,
};

using Abbrev = std::shared_ptr<llvm::BitCodeAbbrev>;

inline Abbrev makeAbbrev(std::initializer_list<BitCodeAbbrevOp> ops) {
  auto abbrev = std::make_shared<BitCodeAbbrev>();
  for (const BitCodeAbbrevOp &op : ops)
    abbrev->Add(op);
  return abbrev;
}

inline BitCodeAbbrevOp fixed(unsigned bits) { return BitCodeAbbrevOp(BitCodeAbbrevOp::Fixed, bits); }
inline BitCodeAbbrevOp vbr(unsigned bits) { return BitCodeAbbrevOp(BitCodeAbbrevOp::VBR, bits); }
inline BitCodeAbbrevOp array() { return BitCodeAbbrevOp(BitCodeAbbrevOp::Array); }
inline BitCodeAbbrevOp char6() { return BitCodeAbbrevOp(BitCodeAbbrevOp::Char6); }

inline void writeStringRecord(BitstreamWriter &stream, unsigned code, StringRef text, unsigned abbrev) {
  SmallVector<unsigned, 64> record;
  for (char c : text) {
    if (abbrev && !BitCodeAbbrevOp::isChar6(c))
      abbrev = 0;
    record.push_back(static_cast<unsigned char>(c));
  }
  stream.EmitRecord(code, record, abbrev);
}

inline void emitSignedInt64(SmallVectorImpl<uint64_t> &record, uint64_t value) {
  if (static_cast<int64_t>(value) >= 0)
    record.push_back(value << 1);
  else
    record.push_back((-value << 1) | 1);
}

inline unsigned getEncodedLinkage(const GlobalValue &value) {
  switch (value.getLinkage()) {
  case GlobalValue::ExternalLinkage:
    return 0;
  case GlobalValue::WeakAnyLinkage:
    return 16;
  case GlobalValue::AppendingLinkage:
    return 2;
  case GlobalValue::InternalLinkage:
    return 3;
  case GlobalValue::LinkOnceAnyLinkage:
    return 18;
  case GlobalValue::ExternalWeakLinkage:
    return 7;
  case GlobalValue::CommonLinkage:
    return 8;
  case GlobalValue::PrivateLinkage:
    return 9;
  case GlobalValue::WeakODRLinkage:
    return 17;
  case GlobalValue::LinkOnceODRLinkage:
    return 19;
  case GlobalValue::AvailableExternallyLinkage:
    return 12;
  }
  llvm_unreachable("linkage");
}

inline unsigned getEncodedVisibility(const GlobalValue &value) { return value.getVisibility(); }
inline unsigned getEncodedDLLStorageClass(const GlobalValue &value) { return value.getDLLStorageClass(); }
inline unsigned getEncodedThreadLocalMode(const GlobalValue &value) { return value.getThreadLocalMode(); }

inline unsigned getEncodedUnnamedAddr(const GlobalValue &value) {
  switch (value.getUnnamedAddr()) {
  case GlobalValue::UnnamedAddr::None:
    return 0;
  case GlobalValue::UnnamedAddr::Local:
    return 2;
  case GlobalValue::UnnamedAddr::Global:
    return 1;
  }
  llvm_unreachable("unnamed_addr");
}

inline unsigned getEncodedAlign(MaybeAlign align) { return align ? Log2(*align) + 1 : 0; }

inline unsigned getEncodedComdatSelectionKind(const Comdat &comdat) {
  switch (comdat.getSelectionKind()) {
  case Comdat::Any:
    return bitc::COMDAT_SELECTION_KIND_ANY;
  case Comdat::ExactMatch:
    return bitc::COMDAT_SELECTION_KIND_EXACT_MATCH;
  case Comdat::Largest:
    return bitc::COMDAT_SELECTION_KIND_LARGEST;
  case Comdat::NoDeduplicate:
    return bitc::COMDAT_SELECTION_KIND_NO_DUPLICATES;
  case Comdat::SameSize:
    return bitc::COMDAT_SELECTION_KIND_SAME_SIZE;
  }
  llvm_unreachable("comdat selection kind");
}

/// Bitcode codes of the attribute kinds AIR carries, by LLVM's enumerator
/// names; 0 for the kinds it has no code for.
inline uint64_t getAttrKindEncoding(Attribute::AttrKind kind) {
  switch (kind) {
#define AIR_ATTRIBUTE(KIND, CODE)                                                                                      \
  case Attribute::KIND:                                                                                                \
    return bitc::ATTR_KIND_##CODE;
#include "PLIX/air/AIRAttributeKinds.def"
#undef AIR_ATTRIBUTE
  default:
    return 0;
  }
}

inline unsigned getEncodedCastOpcode(unsigned opcode) {
  switch (opcode) {
  case Instruction::Trunc:
    return bitc::CAST_TRUNC;
  case Instruction::ZExt:
    return bitc::CAST_ZEXT;
  case Instruction::SExt:
    return bitc::CAST_SEXT;
  case Instruction::FPToUI:
    return bitc::CAST_FPTOUI;
  case Instruction::FPToSI:
    return bitc::CAST_FPTOSI;
  case Instruction::UIToFP:
    return bitc::CAST_UITOFP;
  case Instruction::SIToFP:
    return bitc::CAST_SITOFP;
  case Instruction::FPTrunc:
    return bitc::CAST_FPTRUNC;
  case Instruction::FPExt:
    return bitc::CAST_FPEXT;
  case Instruction::PtrToAddr:
    return bitc::CAST_PTRTOADDR;
  case Instruction::PtrToInt:
    return bitc::CAST_PTRTOINT;
  case Instruction::IntToPtr:
    return bitc::CAST_INTTOPTR;
  case Instruction::BitCast:
    return bitc::CAST_BITCAST;
  case Instruction::AddrSpaceCast:
    return bitc::CAST_ADDRSPACECAST;
  }
  llvm_unreachable("cast opcode");
}

inline unsigned getEncodedBinaryOpcode(unsigned opcode) {
  switch (opcode) {
  case Instruction::Add:
  case Instruction::FAdd:
    return bitc::BINOP_ADD;
  case Instruction::Sub:
  case Instruction::FSub:
    return bitc::BINOP_SUB;
  case Instruction::Mul:
  case Instruction::FMul:
    return bitc::BINOP_MUL;
  case Instruction::UDiv:
    return bitc::BINOP_UDIV;
  case Instruction::FDiv:
  case Instruction::SDiv:
    return bitc::BINOP_SDIV;
  case Instruction::URem:
    return bitc::BINOP_UREM;
  case Instruction::FRem:
  case Instruction::SRem:
    return bitc::BINOP_SREM;
  case Instruction::Shl:
    return bitc::BINOP_SHL;
  case Instruction::LShr:
    return bitc::BINOP_LSHR;
  case Instruction::AShr:
    return bitc::BINOP_ASHR;
  case Instruction::And:
    return bitc::BINOP_AND;
  case Instruction::Or:
    return bitc::BINOP_OR;
  case Instruction::Xor:
    return bitc::BINOP_XOR;
  }
  llvm_unreachable("binary opcode");
}

/// The optimisation flags AIR carries, for instructions and constant
/// expressions: none on compares, fast-math flags only on floating-point
/// values, no non-negative flag on uitofp.
inline uint64_t getOptimizationFlags(const Value *value) {
  uint64_t flags = 0;
  if (isa<CmpInst>(value))
    return 0;
  if (auto *overflowing = dyn_cast<OverflowingBinaryOperator>(value)) {
    if (overflowing->hasNoSignedWrap())
      flags |= 1 << bitc::OBO_NO_SIGNED_WRAP;
    if (overflowing->hasNoUnsignedWrap())
      flags |= 1 << bitc::OBO_NO_UNSIGNED_WRAP;
  } else if (auto *exact = dyn_cast<PossiblyExactOperator>(value)) {
    if (exact->isExact())
      flags |= 1 << bitc::PEO_EXACT;
  } else if (auto *disjoint = dyn_cast<PossiblyDisjointInst>(value)) {
    if (disjoint->isDisjoint())
      flags |= 1 << bitc::PDI_DISJOINT;
  } else if (auto *math = dyn_cast<FPMathOperator>(value)) {
    Type *scalar = value->getType();
    while (auto *array = dyn_cast<ArrayType>(scalar))
      scalar = array->getElementType();
    if (!scalar->getScalarType()->isFloatingPointTy())
      return 0;
    if (math->hasAllowReassoc())
      flags |= bitc::AllowReassoc;
    if (math->hasNoNaNs())
      flags |= bitc::NoNaNs;
    if (math->hasNoInfs())
      flags |= bitc::NoInfs;
    if (math->hasNoSignedZeros())
      flags |= bitc::NoSignedZeros;
    if (math->hasAllowReciprocal())
      flags |= bitc::AllowReciprocal;
    if (math->hasAllowContract())
      flags |= bitc::AllowContract;
    if (math->hasApproxFunc())
      flags |= bitc::ApproxFunc;
  } else if (auto *zext = dyn_cast<ZExtInst>(value)) {
    if (zext->hasNonNeg())
      flags |= 1 << bitc::PNNI_NON_NEG;
  } else if (auto *gep = dyn_cast<GEPOperator>(value)) {
    if (gep->isInBounds())
      flags |= 1 << bitc::GEP_INBOUNDS;
    if (gep->hasNoUnsignedSignedWrap())
      flags |= 1 << bitc::GEP_NUSW;
    if (gep->hasNoUnsignedWrap())
      flags |= 1 << bitc::GEP_NUW;
  } else if (auto *trunc = dyn_cast<TruncInst>(value)) {
    if (trunc->hasNoUnsignedWrap())
      flags |= 1 << bitc::TIO_NO_UNSIGNED_WRAP;
    if (trunc->hasNoSignedWrap())
      flags |= 1 << bitc::TIO_NO_SIGNED_WRAP;
  }
  return flags;
}

/// Whether the data record can carry lanes of this element type.
inline bool fitsDataRecord(Type *element) {
  if (auto *integer = dyn_cast<IntegerType>(element))
    return integer->getBitWidth() >= 8 && integer->getBitWidth() <= 64;
  return element->isHalfTy() || element->isBFloatTy() || element->isFloatTy() || element->isDoubleTy();
}

/// What no function block can carry: instructions without an AIR record,
/// typed signatures of another shape than the function, and (until the
/// metadata writer handles them) metadata in bodies.
Error checkFunctionsWritable(const Module &module, const AIRValueEnumerator &enumerator);

/// Writes one module: its identification block and its module block.
class AIRModuleBitcodeWriter {
public:
  AIRModuleBitcodeWriter(const Module &module, BitstreamWriter &stream, StringTableBuilder &strtab,
                         AIRValueEnumerator &enumerator, bool generateHash, ModuleHash *moduleHash)
      : stream(stream), strtab(strtab), module(module), enumerator(enumerator), generateHash(generateHash),
        moduleHash(moduleHash), bitcodeStartBit(stream.GetCurrentBitNo()) {}

  void write(const SmallVectorImpl<char> &buffer);

private:
  uint64_t addToStrtab(StringRef text) {
    if (generateHash)
      hasher.update(text);
    return strtab.add(text);
  }
  unsigned typeID(Type *type) const { return enumerator.getTypeID(type); }
  unsigned valueID(const Value *value) const { return enumerator.getValueID(value); }

  void writeIdentificationBlock();
  void writeBlockInfo();
  void writeTypeTable();
  void writeAttributeGroupTable();
  void writeAttributeTable();
  void writeComdats();
  void writeModuleInfo();
  void writeConstants(unsigned first, unsigned end, bool moduleLevel = true);
  void writeConstant(const Constant &constant, SmallVectorImpl<uint64_t> &record, unsigned &code, unsigned &abbrev);
  void writeMetadataKinds();
  void writeNameBlock(unsigned block, unsigned width, unsigned code, ArrayRef<StringRef> names);
  void writeGlobalValueSymbolTable();

  // Module-level metadata: the metadata block with its strings and nodes,
  // named metadata, and the attachments of global objects.
  void writeModuleMetadata();
  // Function blocks, each with its constants, instructions and symbol table;
  // they also fill the function entries of the global symbol table.
  void writeFunctionBlocks();

  // Function bodies (AIRFunctionWriter.cpp, AIRInstructionWriter.cpp).
  void writeFunction(const Function &function);
  void writeFunctionLevelValueSymbolTable(const ValueSymbolTable &symbols);
  void collectBlockAddressUsers(const BasicBlock &block, SetVector<const Function *> &users) const;
  void writeInstruction(const Instruction &instruction, unsigned instID, SmallVectorImpl<unsigned> &record);
  void writeOperandBundles(const CallBase &call, unsigned instID);
  bool pushValueAndType(const Value *value, unsigned instID, SmallVectorImpl<unsigned> &record);
  void pushValue(const Value *value, unsigned instID, SmallVectorImpl<unsigned> &record);
  void pushValueSigned(const Value *value, unsigned instID, SmallVectorImpl<uint64_t> &record);
  FunctionType *getWrittenCallType(const CallBase &call) const;
  // Where function definitions begin, for the global value symbol table.
  std::vector<std::pair<const Function *, uint64_t>> functionBitPositions;

  // Metadata in function bodies, written by the metadata writer: the
  // function's local metadata block, an instruction's debug location (after
  // its record; `last` is the location written last in this function), and
  // the attachment block of the function and its instructions.
  void writeFunctionMetadata(const Function &function);
  void writeDebugLocation(const Instruction &instruction, const DILocation *&last);
  void writeFunctionMetadataAttachment(const Function &function);

  BitstreamWriter &stream;
  StringTableBuilder &strtab;
  const Module &module;
  AIRValueEnumerator &enumerator;
  bool generateHash;
  SHA1 hasher;
  ModuleHash *moduleHash;
  uint64_t bitcodeStartBit;
  uint64_t vstOffsetPlaceholder = 0;
  unsigned aggregateAbbrev = 0, string8Abbrev = 0, cstring7Abbrev = 0, cstring6Abbrev = 0;
};

} // namespace air
} // namespace Q::PLIX

#endif
