//===- AIRInstructionWriter.cpp - Instruction records of AIR bitcode ------===//
//
// One record per instruction, as LLVM's bitcode format lays them out, with
// the AIR differences: pointer types come from the element-type map where a
// cast names its destination, where a forward reference names its operand's
// type and where a direct call names its callee's signature; fewer
// optimisation flags; branches and floating-point compares without
// abbreviation.
//
//===----------------------------------------------------------------------===//

#include "PLIX/air/AIRModuleWriter.h"

#include "llvm/Bitcode/BitcodeCommon.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/TypedPointerType.h"

namespace Q::PLIX::air {
namespace {

// Function-block abbreviations of the block-info block.
enum : unsigned {
  // An entry's position is its abbreviation number, counted from the first number free for
  // applications. It must match the order in which the block-info block defines them, so moving or
  // removing an entry renumbers those after it.
  FUNCTION_INST_LOAD_ABBREV = bitc::FIRST_APPLICATION_ABBREV,
  FUNCTION_INST_STORE_ABBREV,
  FUNCTION_INST_UNOP_ABBREV,
  FUNCTION_INST_UNOP_FLAGS_ABBREV,
  FUNCTION_INST_BINOP_ABBREV,
  FUNCTION_INST_BINOP_FLAGS_ABBREV,
  FUNCTION_INST_CAST_ABBREV,
  FUNCTION_INST_CAST_FLAGS_ABBREV,
  FUNCTION_INST_RET_VOID_ABBREV,
  FUNCTION_INST_RET_VAL_ABBREV,
  FUNCTION_INST_BR_UNCOND_ABBREV,
  FUNCTION_INST_BR_COND_ABBREV,
  FUNCTION_INST_UNREACHABLE_ABBREV,
  FUNCTION_INST_GEP_ABBREV,
  FUNCTION_INST_CMP_ABBREV,
  FUNCTION_INST_CMP_FLAGS_ABBREV,
};

// The explicit mapping keeps the file's numbers independent of LLVM's in-memory enum. With no
// default case, a compiler can warn when a new ordering is not handled.
unsigned getEncodedOrdering(AtomicOrdering ordering) {
  switch (ordering) {
  case AtomicOrdering::NotAtomic:
    return bitc::ORDERING_NOTATOMIC;
  case AtomicOrdering::Unordered:
    return bitc::ORDERING_UNORDERED;
  case AtomicOrdering::Monotonic:
    return bitc::ORDERING_MONOTONIC;
  case AtomicOrdering::Acquire:
    return bitc::ORDERING_ACQUIRE;
  case AtomicOrdering::Release:
    return bitc::ORDERING_RELEASE;
  case AtomicOrdering::AcquireRelease:
    return bitc::ORDERING_ACQREL;
  case AtomicOrdering::SequentiallyConsistent:
    return bitc::ORDERING_SEQCST;
  }
  llvm_unreachable("atomic ordering");
}

unsigned getEncodedRMWOperation(AtomicRMWInst::BinOp operation) {
  switch (operation) {
  case AtomicRMWInst::Xchg:
    return bitc::RMW_XCHG;
  case AtomicRMWInst::Add:
    return bitc::RMW_ADD;
  case AtomicRMWInst::Sub:
    return bitc::RMW_SUB;
  case AtomicRMWInst::And:
    return bitc::RMW_AND;
  case AtomicRMWInst::Nand:
    return bitc::RMW_NAND;
  case AtomicRMWInst::Or:
    return bitc::RMW_OR;
  case AtomicRMWInst::Xor:
    return bitc::RMW_XOR;
  case AtomicRMWInst::Max:
    return bitc::RMW_MAX;
  case AtomicRMWInst::Min:
    return bitc::RMW_MIN;
  case AtomicRMWInst::UMax:
    return bitc::RMW_UMAX;
  case AtomicRMWInst::UMin:
    return bitc::RMW_UMIN;
  case AtomicRMWInst::FAdd:
    return bitc::RMW_FADD;
  case AtomicRMWInst::FSub:
    return bitc::RMW_FSUB;
  case AtomicRMWInst::FMax:
    return bitc::RMW_FMAX;
  case AtomicRMWInst::FMin:
    return bitc::RMW_FMIN;
  case AtomicRMWInst::FMaximum:
    return bitc::RMW_FMAXIMUM;
  case AtomicRMWInst::FMinimum:
    return bitc::RMW_FMINIMUM;
  case AtomicRMWInst::UIncWrap:
    return bitc::RMW_UINC_WRAP;
  case AtomicRMWInst::UDecWrap:
    return bitc::RMW_UDEC_WRAP;
  case AtomicRMWInst::USubCond:
    return bitc::RMW_USUB_COND;
  case AtomicRMWInst::USubSat:
    return bitc::RMW_USUB_SAT;
  // Not a real operation. It is listed so that the switch covers the enum, and it ends in the
  // unreachable below.
  case AtomicRMWInst::BAD_BINOP:
    break;
  }
  llvm_unreachable("atomicrmw operation");
}

} // namespace

// Writes an operand as its distance back from instID, and adds a type when the reader has not met
// the value yet. With instID 12, value 9 becomes 3 and the result is false; value 15 wraps to
// 4294967293, is followed by its type and gives true. Callers use the result to drop abbreviations
// that have no field for the extra type.
bool AIRModuleBitcodeWriter::pushValueAndType(const Value *value, unsigned instID, SmallVectorImpl<unsigned> &record) {
  unsigned id = valueID(value);
  record.push_back(instID - id);
  // A value whose number equals instID is the instruction itself, not yet defined for a reader, so
  // it counts as a forward reference.
  if (id < instID)
    return false;
  // A forward reference names the type the value will be written with.
  record.push_back(typeID(enumerator.getWrittenType(value)));
  return true;
}

// For operands whose type the reader can work out from another operand, a preceding type field or
// the signature. A forward reference wraps modulo 2^32, and the same 32-bit subtraction in the
// reader undoes it.
void AIRModuleBitcodeWriter::pushValue(const Value *value, unsigned instID, SmallVectorImpl<unsigned> &record) {
  record.push_back(instID - valueID(value));
}

// Signed form for phi operands. With instID 12 and value 15 the difference is -3, a small number,
// where the unsigned form would write 4294967293.
void AIRModuleBitcodeWriter::pushValueSigned(const Value *value, unsigned instID, SmallVectorImpl<uint64_t> &record) {
  // Both numbers become signed before the subtraction. An unsigned difference widened to 64 bits
  // would stay a large positive number.
  int64_t difference = static_cast<int32_t>(instID) - static_cast<int32_t>(valueID(value));
  emitSignedInt64(record, difference);
}

// A direct call names the signature its callee's record carries, so that a
// typed-pointer reader finds the callee's type and the call's equal; a call
// through another type than the callee's own keeps its own.
FunctionType *AIRModuleBitcodeWriter::getWrittenCallType(const CallBase &call) const {
  FunctionType *own = call.getFunctionType();
  // An indirect call has no Function as its callee and falls through to its own type.
  // checkSignatureShape has already ensured that a typed signature has as many parameters as the
  // own type, so callers may index the call's arguments by it.
  if (auto *callee = dyn_cast<Function>(call.getCalledOperand()); callee && callee->getFunctionType() == own)
    if (auto *typed = dyn_cast<TypedPointerType>(enumerator.getWrittenType(callee)))
      if (auto *signature = dyn_cast<FunctionType>(typed->getElementType()))
        return signature;
  return own;
}

// Writes one record per bundle, ahead of the call they belong to: a reader collects bundles and
// attaches them to the next call record. It uses a buffer of its own, so the caller's record is
// left alone.
void AIRModuleBitcodeWriter::writeOperandBundles(const CallBase &call, unsigned instID) {
  SmallVector<unsigned, 64> record;
  LLVMContext &context = call.getContext();
  for (unsigned index = 0, count = call.getNumOperandBundles(); index < count; ++index) {
    OperandBundleUse bundle = call.getOperandBundleAt(index);
    record.push_back(context.getOperandBundleTagID(bundle.getTagName()));
    for (const Use &input : bundle.Inputs) {
      if (input->getType()->isMetadataTy()) {
        record.push_back(bitc::OB_METADATA);
        record.push_back(instID - valueID(input));
      } else {
        // The inputs have no signature that would give their types, so a forward reference has to
        // bring its own.
        pushValueAndType(input, instID, record);
      }
    }
    stream.EmitRecord(bitc::FUNC_CODE_OPERAND_BUNDLE, record);
    record.clear();
  }
}

// Fills `record`, emits it and leaves it empty for the next instruction, so it must arrive empty.
// instID is the number this instruction gets if it yields a value; the caller advances it
// afterwards. An `abbrev` left at 0 means an unabbreviated record.
void AIRModuleBitcodeWriter::writeInstruction(const Instruction &instruction, unsigned instID,
                                              SmallVectorImpl<unsigned> &record) {
  unsigned code = 0, abbrev = 0;
  // Done for void instructions as well, unlike the counting of instID.
  enumerator.setInstructionID(&instruction);
  switch (instruction.getOpcode()) {
  default:
    // Casts and binary operators share the default branch. Whatever is not a cast is taken for a
    // binary operator, which holds because checkFunctionsWritable refuses the unary instructions
    // and invoke.
    if (Instruction::isCast(instruction.getOpcode())) {
      code = bitc::FUNC_CODE_INST_CAST;
      if (!pushValueAndType(instruction.getOperand(0), instID, record))
        abbrev = FUNCTION_INST_CAST_ABBREV;
      // The destination's typed pointer: how the casts placed in front of
      // pointer operands carry element types into the file.
      record.push_back(typeID(enumerator.getWrittenType(&instruction)));
      record.push_back(getEncodedCastOpcode(instruction.getOpcode()));
      // Flags are an optional last field, left out when zero. The abbreviation with flags replaces
      // the plain one, but a forward reference keeps the record unabbreviated, as its extra type
      // has no field in either.
      if (uint64_t flags = getOptimizationFlags(&instruction)) {
        if (abbrev)
          abbrev = FUNCTION_INST_CAST_FLAGS_ABBREV;
        record.push_back(flags);
      }
    } else {
      code = bitc::FUNC_CODE_INST_BINOP;
      if (!pushValueAndType(instruction.getOperand(0), instID, record))
        abbrev = FUNCTION_INST_BINOP_ABBREV;
      // Both operands of a binary operator have the same type, so the first one settles it.
      pushValue(instruction.getOperand(1), instID, record);
      record.push_back(getEncodedBinaryOpcode(instruction.getOpcode()));
      if (uint64_t flags = getOptimizationFlags(&instruction)) {
        if (abbrev)
          abbrev = FUNCTION_INST_BINOP_FLAGS_ABBREV;
        record.push_back(flags);
      }
    }
    break;
  case Instruction::GetElementPtr: {
    auto &gep = cast<GetElementPtrInst>(instruction);
    code = bitc::FUNC_CODE_INST_GEP;
    // The operand list varies in length anyway, so the extra types of forward references do not
    // rule this abbreviation out, unlike those for casts and loads.
    abbrev = FUNCTION_INST_GEP_ABBREV;
    // The flag field is one bit wide, and older readers take any flag for
    // inbounds: only inbounds is written.
    record.push_back(gep.isInBounds());
    // The pointer operand may be opaque in memory, so the type being indexed is taken from the
    // instruction itself.
    record.push_back(typeID(gep.getSourceElementType()));
    for (const Value *operand : gep.operands())
      pushValueAndType(operand, instID, record);
    break;
  }
  case Instruction::ExtractValue: {
    code = bitc::FUNC_CODE_INST_EXTRACTVAL;
    pushValueAndType(instruction.getOperand(0), instID, record);
    ArrayRef<unsigned> indices = cast<ExtractValueInst>(instruction).getIndices();
    // The indices are plain numbers, not values. They run to the end of the record, so no count is
    // needed.
    record.append(indices.begin(), indices.end());
    break;
  }
  case Instruction::InsertValue: {
    code = bitc::FUNC_CODE_INST_INSERTVAL;
    pushValueAndType(instruction.getOperand(0), instID, record);
    pushValueAndType(instruction.getOperand(1), instID, record);
    ArrayRef<unsigned> indices = cast<InsertValueInst>(instruction).getIndices();
    record.append(indices.begin(), indices.end());
    break;
  }
  case Instruction::Select:
    code = bitc::FUNC_CODE_INST_VSELECT;
    // The record's order differs from the operand order: true value, false value, then condition.
    // The false value shares the true value's type; the condition may be i1 or a vector of i1, so
    // it goes through the typed form.
    pushValueAndType(instruction.getOperand(1), instID, record);
    pushValue(instruction.getOperand(2), instID, record);
    pushValueAndType(instruction.getOperand(0), instID, record);
    if (uint64_t flags = getOptimizationFlags(&instruction))
      record.push_back(flags);
    break;
  case Instruction::ExtractElement:
    code = bitc::FUNC_CODE_INST_EXTRACTELT;
    pushValueAndType(instruction.getOperand(0), instID, record);
    pushValueAndType(instruction.getOperand(1), instID, record);
    break;
  case Instruction::InsertElement:
    code = bitc::FUNC_CODE_INST_INSERTELT;
    pushValueAndType(instruction.getOperand(0), instID, record);
    // The element's type follows from the vector's. The index may be of another integer width, so
    // it needs the typed form.
    pushValue(instruction.getOperand(1), instID, record);
    pushValueAndType(instruction.getOperand(2), instID, record);
    break;
  case Instruction::ShuffleVector:
    code = bitc::FUNC_CODE_INST_SHUFFLEVEC;
    pushValueAndType(instruction.getOperand(0), instID, record);
    pushValue(instruction.getOperand(1), instID, record);
    // The mask is not an operand in memory but is written like one, as a constant. It therefore
    // needs a value number before this record is built.
    pushValue(cast<ShuffleVectorInst>(instruction).getShuffleMaskForBitcode(), instID, record);
    break;
  case Instruction::ICmp:
  case Instruction::FCmp:
    // No flags: "samesign" and fast-math flags on compares are dropped.
    code = bitc::FUNC_CODE_INST_CMP2;
    if (!pushValueAndType(instruction.getOperand(0), instID, record) && isa<ICmpInst>(instruction))
      abbrev = FUNCTION_INST_CMP_ABBREV;
    pushValue(instruction.getOperand(1), instID, record);
    // One record code serves both kinds of compare, because LLVM's predicate numbers do not
    // overlap: floating-point ones are 0 to 15 and integer ones start at 32.
    record.push_back(cast<CmpInst>(instruction).getPredicate());
    break;
  case Instruction::Ret:
    code = bitc::FUNC_CODE_INST_RET;
    // An empty record is what marks a return without a value.
    if (instruction.getNumOperands() == 0)
      abbrev = FUNCTION_INST_RET_VOID_ABBREV;
    else if (!pushValueAndType(instruction.getOperand(0), instID, record))
      abbrev = FUNCTION_INST_RET_VAL_ABBREV;
    break;
  case Instruction::Br: {
    auto &branch = cast<BranchInst>(instruction);
    code = bitc::FUNC_CODE_INST_BR;
    // Blocks are named by their own absolute numbers, and just the condition is relative. One
    // field means an unconditional branch, three a conditional one with the true target first.
    record.push_back(valueID(branch.getSuccessor(0)));
    if (branch.isConditional()) {
      record.push_back(valueID(branch.getSuccessor(1)));
      pushValue(branch.getCondition(), instID, record);
    }
    break;
  }
  case Instruction::Switch: {
    auto &switchInst = cast<SwitchInst>(instruction);
    code = bitc::FUNC_CODE_INST_SWITCH;
    // The condition's type is written out, so its value can go without one even when it is a
    // forward reference.
    record.push_back(typeID(switchInst.getCondition()->getType()));
    pushValue(switchInst.getCondition(), instID, record);
    record.push_back(valueID(switchInst.getDefaultDest()));
    for (const auto &entry : switchInst.cases()) {
      // Case values are constants and are written as absolute numbers, unlike the relative
      // condition above.
      record.push_back(valueID(entry.getCaseValue()));
      record.push_back(valueID(entry.getCaseSuccessor()));
    }
    break;
  }
  case Instruction::IndirectBr:
    code = bitc::FUNC_CODE_INST_INDIRECTBR;
    record.push_back(typeID(instruction.getOperand(0)->getType()));
    pushValue(instruction.getOperand(0), instID, record);
    // Operand 0 is the address, already written; the rest are the possible target blocks.
    for (const Value *destination : drop_begin(instruction.operands()))
      record.push_back(valueID(destination));
    break;
  case Instruction::Resume:
    code = bitc::FUNC_CODE_INST_RESUME;
    pushValueAndType(instruction.getOperand(0), instID, record);
    break;
  case Instruction::CleanupRet: {
    auto &cleanupRet = cast<CleanupReturnInst>(instruction);
    code = bitc::FUNC_CODE_INST_CLEANUPRET;
    pushValue(cleanupRet.getCleanupPad(), instID, record);
    // A missing second field means that unwinding continues in the caller.
    if (cleanupRet.hasUnwindDest())
      record.push_back(valueID(cleanupRet.getUnwindDest()));
    break;
  }
  case Instruction::CatchRet: {
    auto &catchRet = cast<CatchReturnInst>(instruction);
    code = bitc::FUNC_CODE_INST_CATCHRET;
    pushValue(catchRet.getCatchPad(), instID, record);
    record.push_back(valueID(catchRet.getSuccessor()));
    break;
  }
  case Instruction::CleanupPad:
  case Instruction::CatchPad: {
    auto &pad = cast<FuncletPadInst>(instruction);
    code = isa<CatchPadInst>(pad) ? bitc::FUNC_CODE_INST_CATCHPAD : bitc::FUNC_CODE_INST_CLEANUPPAD;
    pushValue(pad.getParentPad(), instID, record);
    // An argument takes one field or, as a forward reference, two, so the count cannot be worked
    // out from the record's length.
    record.push_back(pad.arg_size());
    for (const Value *argument : pad.arg_operands())
      pushValueAndType(argument, instID, record);
    break;
  }
  case Instruction::CatchSwitch: {
    auto &catchSwitch = cast<CatchSwitchInst>(instruction);
    code = bitc::FUNC_CODE_INST_CATCHSWITCH;
    pushValue(catchSwitch.getParentPad(), instID, record);
    // The count separates the handlers from the optional unwind block, which is a block number
    // like them.
    record.push_back(catchSwitch.getNumHandlers());
    for (const BasicBlock *handler : catchSwitch.handlers())
      record.push_back(valueID(handler));
    if (catchSwitch.hasUnwindDest())
      record.push_back(valueID(catchSwitch.getUnwindDest()));
    break;
  }
  case Instruction::CallBr: {
    auto &callBr = cast<CallBrInst>(instruction);
    FunctionType *type = getWrittenCallType(callBr);
    // Bundles go out before this record is filled, since a reader expects them ahead of the call.
    if (callBr.hasOperandBundles())
      writeOperandBundles(callBr, instID);
    code = bitc::FUNC_CODE_INST_CALLBR;
    record.push_back(enumerator.getAttributeListID(callBr.getAttributes()));
    // The explicit-type bit announces that the function type is a field of the record, rather than
    // something to be derived from the callee.
    record.push_back(callBr.getCallingConv() << bitc::CALL_CCONV | 1 << bitc::CALL_EXPLICIT_TYPE);
    record.push_back(valueID(callBr.getDefaultDest()));
    record.push_back(callBr.getNumIndirectDests());
    for (unsigned index = 0, count = callBr.getNumIndirectDests(); index < count; ++index)
      record.push_back(valueID(callBr.getIndirectDest(index)));
    record.push_back(typeID(type));
    pushValueAndType(callBr.getCalledOperand(), instID, record);
    // Fixed arguments take their types from the signature just written. Variadic ones have no
    // parameter type there, so they use the typed form below.
    for (unsigned index = 0, count = type->getNumParams(); index < count; ++index)
      pushValue(callBr.getArgOperand(index), instID, record);
    if (type->isVarArg())
      for (unsigned index = type->getNumParams(), count = callBr.arg_size(); index < count; ++index)
        pushValueAndType(callBr.getArgOperand(index), instID, record);
    break;
  }
  case Instruction::Unreachable:
    code = bitc::FUNC_CODE_INST_UNREACHABLE;
    abbrev = FUNCTION_INST_UNREACHABLE_ABBREV;
    break;
  case Instruction::PHI: {
    // Forward references are common here: signed relative numbers.
    auto &phi = cast<PHINode>(instruction);
    // Signed numbers need 64-bit fields, so the phi has a buffer of its own.
    SmallVector<uint64_t, 64> record64;
    record64.push_back(typeID(phi.getType()));
    for (unsigned index = 0, count = phi.getNumIncomingValues(); index < count; ++index) {
      pushValueSigned(phi.getIncomingValue(index), instID, record64);
      record64.push_back(valueID(phi.getIncomingBlock(index)));
    }
    // The record's length shows whether flags are present: a type and two incoming pairs make 5
    // fields, flags make it 6. Without flags the length is odd, with them even.
    if (uint64_t flags = getOptimizationFlags(&instruction))
      record64.push_back(flags);
    stream.EmitRecord(bitc::FUNC_CODE_INST_PHI, record64);
    // Leaves before the shared emit below. The caller's `record` was not touched and is still
    // empty.
    return;
  }
  case Instruction::LandingPad: {
    auto &landingPad = cast<LandingPadInst>(instruction);
    code = bitc::FUNC_CODE_INST_LANDINGPAD;
    record.push_back(typeID(landingPad.getType()));
    record.push_back(landingPad.isCleanup());
    // Clauses vary in length when they refer forward, so their number is written first.
    record.push_back(landingPad.getNumClauses());
    for (unsigned index = 0, count = landingPad.getNumClauses(); index < count; ++index) {
      record.push_back(landingPad.isCatch(index) ? LandingPadInst::Catch : LandingPadInst::Filter);
      pushValueAndType(landingPad.getClause(index), instID, record);
    }
    break;
  }
  case Instruction::Alloca: {
    auto &alloca = cast<AllocaInst>(instruction);
    code = bitc::FUNC_CODE_INST_ALLOCA;
    record.push_back(typeID(alloca.getAllocatedType()));
    // The array size is written with its own type and as an absolute number, not relative to
    // instID as most operands are.
    record.push_back(typeID(alloca.getArraySize()->getType()));
    record.push_back(valueID(alloca.getArraySize()));
    using Packed = AllocaPackedValues;
    // The alignment is split over two fields of the packed word, and masking keeps the low part
    // within its width. With the five-bit low field of LLVM's AllocaPackedValues, an encoded
    // alignment of 33 is stored as 1 in the low field and 1 in the high one.
    unsigned packed = 0, alignment = getEncodedAlign(alloca.getAlign());
    Bitfield::set<Packed::AlignLower>(packed, alignment & ((1 << Packed::AlignLower::Bits) - 1));
    Bitfield::set<Packed::AlignUpper>(packed, alignment >> Packed::AlignLower::Bits);
    Bitfield::set<Packed::UsedWithInAlloca>(packed, alloca.isUsedWithInAlloca());
    // Says that the first field is the allocated type itself, not the type of a pointer to it.
    Bitfield::set<Packed::ExplicitType>(packed, true);
    Bitfield::set<Packed::SwiftError>(packed, alloca.isSwiftError());
    record.push_back(packed);
    // Written when it differs from the data layout's default, which a reader assumes if the field
    // is absent.
    if (alloca.getAddressSpace() != module.getDataLayout().getAllocaAddrSpace())
      record.push_back(alloca.getAddressSpace());
    break;
  }
  case Instruction::Load: {
    auto &load = cast<LoadInst>(instruction);
    // Atomic loads have their own record code and two more fields, ordering and scope, so the load
    // abbreviation is set just for plain ones.
    if (load.isAtomic()) {
      code = bitc::FUNC_CODE_INST_LOADATOMIC;
      pushValueAndType(load.getPointerOperand(), instID, record);
    } else {
      code = bitc::FUNC_CODE_INST_LOAD;
      if (!pushValueAndType(load.getPointerOperand(), instID, record))
        abbrev = FUNCTION_INST_LOAD_ABBREV;
    }
    // The loaded type is a field of its own, since an opaque pointer operand does not tell it.
    record.push_back(typeID(load.getType()));
    record.push_back(getEncodedAlign(load.getAlign()));
    record.push_back(load.isVolatile());
    if (load.isAtomic()) {
      record.push_back(getEncodedOrdering(load.getOrdering()));
      record.push_back(load.getSyncScopeID());
    }
    break;
  }
  case Instruction::Store: {
    auto &store = cast<StoreInst>(instruction);
    code = store.isAtomic() ? bitc::FUNC_CODE_INST_STOREATOMIC : bitc::FUNC_CODE_INST_STORE;
    // Pointer first, then value, the reverse of the operand order in memory. Both calls must run,
    // as they fill the record; `|=` does not short-circuit, where `||` would skip the value after
    // a forward pointer.
    bool forward = pushValueAndType(store.getPointerOperand(), instID, record);
    forward |= pushValueAndType(store.getValueOperand(), instID, record);
    if (!forward && !store.isAtomic())
      abbrev = FUNCTION_INST_STORE_ABBREV;
    record.push_back(getEncodedAlign(store.getAlign()));
    record.push_back(store.isVolatile());
    if (store.isAtomic()) {
      record.push_back(getEncodedOrdering(store.getOrdering()));
      record.push_back(store.getSyncScopeID());
    }
    break;
  }
  case Instruction::AtomicCmpXchg: {
    auto &exchange = cast<AtomicCmpXchgInst>(instruction);
    code = bitc::FUNC_CODE_INST_CMPXCHG;
    pushValueAndType(exchange.getPointerOperand(), instID, record);
    pushValueAndType(exchange.getCompareOperand(), instID, record);
    // The new value has the compare value's type, so it is written without one.
    pushValue(exchange.getNewValOperand(), instID, record);
    record.push_back(exchange.isVolatile());
    record.push_back(getEncodedOrdering(exchange.getSuccessOrdering()));
    record.push_back(exchange.getSyncScopeID());
    // The failure ordering comes after the scope, not beside the success ordering. The fields have
    // no tags, so their order is what gives them meaning.
    record.push_back(getEncodedOrdering(exchange.getFailureOrdering()));
    record.push_back(exchange.isWeak());
    record.push_back(getEncodedAlign(exchange.getAlign()));
    break;
  }
  case Instruction::AtomicRMW: {
    auto &rmw = cast<AtomicRMWInst>(instruction);
    code = bitc::FUNC_CODE_INST_ATOMICRMW;
    pushValueAndType(rmw.getPointerOperand(), instID, record);
    // The value's type cannot be derived from an opaque pointer, so this operand uses the typed
    // form too.
    pushValueAndType(rmw.getValOperand(), instID, record);
    record.push_back(getEncodedRMWOperation(rmw.getOperation()));
    record.push_back(rmw.isVolatile());
    record.push_back(getEncodedOrdering(rmw.getOrdering()));
    record.push_back(rmw.getSyncScopeID());
    record.push_back(getEncodedAlign(rmw.getAlign()));
    break;
  }
  case Instruction::Fence: {
    auto &fence = cast<FenceInst>(instruction);
    code = bitc::FUNC_CODE_INST_FENCE;
    record.push_back(getEncodedOrdering(fence.getOrdering()));
    record.push_back(fence.getSyncScopeID());
    break;
  }
  case Instruction::Call: {
    auto &call = cast<CallInst>(instruction);
    FunctionType *type = getWrittenCallType(call);
    // Must precede the first push below: the bundle records go into the stream at once, while this
    // call's record is emitted at the end.
    if (call.hasOperandBundles())
      writeOperandBundles(call, instID);
    code = bitc::FUNC_CODE_INST_CALL;
    record.push_back(enumerator.getAttributeListID(call.getAttributes()));
    uint64_t flags = getOptimizationFlags(&instruction);
    // Shifts bind tighter than `|`, so each term is one field of the word. isTailCall is also true
    // for a musttail call, which therefore sets both bits. The CALL_FMF bit announces the flags
    // field that follows when they are not zero.
    record.push_back(call.getCallingConv() << bitc::CALL_CCONV | unsigned(call.isTailCall()) << bitc::CALL_TAIL |
                     unsigned(call.isMustTailCall()) << bitc::CALL_MUSTTAIL | 1 << bitc::CALL_EXPLICIT_TYPE |
                     unsigned(call.isNoTailCall()) << bitc::CALL_NOTAIL | unsigned(flags != 0) << bitc::CALL_FMF);
    if (flags)
      record.push_back(flags);
    record.push_back(typeID(type));
    pushValueAndType(call.getCalledOperand(), instID, record);
    for (unsigned index = 0, count = type->getNumParams(); index < count; ++index) {
      // A label argument is a basic block and is named by its absolute number, as in branches.
      if (type->getParamType(index)->isLabelTy())
        record.push_back(valueID(call.getArgOperand(index)));
      else
        pushValue(call.getArgOperand(index), instID, record);
    }
    // Arguments past the fixed parameters run to the end of the record, and forward references
    // among them bring their types.
    if (type->isVarArg())
      for (unsigned index = type->getNumParams(), count = call.arg_size(); index < count; ++index)
        pushValueAndType(call.getArgOperand(index), instID, record);
    break;
  }
  case Instruction::VAArg:
    code = bitc::FUNC_CODE_INST_VAARG;
    // The list operand's type comes first, so the operand needs none. The last field is the type
    // of the value being fetched, which nothing else in the record tells.
    record.push_back(typeID(instruction.getOperand(0)->getType()));
    pushValue(instruction.getOperand(0), instID, record);
    record.push_back(typeID(instruction.getType()));
    break;
  }
  // Shared end for everything but phis. Clearing keeps the buffer's storage, so the caller can
  // reuse it for the next instruction.
  stream.EmitRecord(code, record, abbrev);
  record.clear();
}

} // namespace Q::PLIX::air
