//===- platform/plix/DialectSyntax.cpp - Hand-written parts of the dialects -===//
//
// Textual forms that ODS cannot derive, the attributes' types, the elements
// view of raw constant bytes, and the operations' verifiers.
//
//===----------------------------------------------------------------------===//
#include "platform/plix/PLIXDialects.h"

#include "mlir/IR/Builders.h"
#include "mlir/IR/DialectImplementation.h"
#include "llvm/ADT/StringExtras.h"

#include <optional>
#include <string>

using namespace mlir;

namespace Q::PLIX {
namespace {

// Gives the dialects' types and attributes their textual form. Each parse reads its parts in the
// order the matching print writes them, so the two must change together, and a null result means
// that parsing failed. Element-type codes go through one pair of helpers and one table of names.
// Raw constants travel from hexadecimal text into a primitive array, which an elements attribute
// wraps after checking its size against the shape, and are then decoded one element at a time as
// bits, a float or a builtin attribute.
struct NamedCode {
  const char *name;
  uint8_t code;
};

// The element-type codes that have names of their own; integers are spelled
// "si"/"ui" followed by their width, every other code as its number.
constexpr NamedCode NamedCodes[] = {
    {"invalid", 0},    {"bool", 1},    {"address", 2},   {"index", 3},       {"uindex", 4},  {"f4e2m1fn", 64},
    {"f8e8m0fnu", 73}, {"f8e3m4", 74}, {"f8e4m3fn", 75}, {"f8e4m3fnuz", 76}, {"f8e5m2", 77}, {"f8e5m2fnuz", 78},
    {"f16", 79},       {"bf16", 80},   {"f32", 81},      {"f64", 82},
};

std::string dtypeSpelling(uint8_t code) {
  for (const NamedCode &named : NamedCodes)
    if (named.code == code)
      return named.name;
  // Integer codes run from 0x80 to 0x9F: bits 1 to 4 hold the base-2 logarithm of the width and
  // bit 0 is set for signed. So 139 (0x8B) has exponent 5 and is odd, giving "si32", and 134 gives
  // "ui8". The mask 0x2F keeps the code's bit 6, which lifts the exponent above 15 and sends such
  // a code to the plain number below.
  if ((code & 0xA0) == 0x80 && ((code >> 1) & 0x2F) < 16)
    return ((code & 1) ? "si" : "ui") + std::to_string(uint64_t(1) << ((code >> 1) & 0x2F));
  return std::to_string(code);
}

std::optional<uint8_t> parseDTypeSpelling(AsmParser &parser) {
  uint64_t number;
  OptionalParseResult numeric = parser.parseOptionalInteger(number);
  if (numeric.has_value()) {
    if (failed(*numeric) || number > 255)
      return std::nullopt;
    // A number is taken as the code itself, so 81 and "f32" give the same attribute, which prints
    // as "f32".
    return uint8_t(number);
  }
  StringRef keyword;
  if (parser.parseKeyword(&keyword))
    return std::nullopt;
  for (const NamedCode &named : NamedCodes)
    if (keyword == named.name)
      return named.code;
  unsigned width;
  // The inverse of dtypeSpelling: "si8" has exponent 3, so the code is 0x80 | 6 | 1 = 135. The cap
  // of 32768 keeps the exponent within its four bits, and a width of zero fails the power-of-two
  // test.
  if ((keyword.starts_with("si") || keyword.starts_with("ui")) && !keyword.drop_front(2).getAsInteger(10, width) &&
      llvm::isPowerOf2_32(width) && width <= (1u << 15))
    return uint8_t(0x80 | (llvm::Log2_32(width) << 1) | (keyword[0] == 's' ? 1 : 0));
  parser.emitError(parser.getCurrentLocation(), "unknown element type '") << keyword << "'";
  return std::nullopt;
}

// An optional trailing ", flagged" spells a set flag.
ParseResult parseFlag(AsmParser &parser, bool &flag) {
  // Cleared first because callers pass an uninitialised variable.
  flag = false;
  if (succeeded(parser.parseOptionalComma())) {
    // Once the comma is consumed the keyword is required, so a dangling comma is an error.
    if (parser.parseKeyword("flagged"))
      return failure();
    flag = true;
  }
  return success();
}

} // namespace

Type PointerType::parse(AsmParser &parser) {
  Type pointee;
  TypedAttr addressSpace;
  bool flag;
  // A ParseResult converts to true on failure, so the chain stops at the first part that does not
  // fit. "<f32, 0 : i32, flagged>" passes every step and sets the flag.
  if (parser.parseLess() || parser.parseType(pointee) || parser.parseComma() || parser.parseAttribute(addressSpace) ||
      parseFlag(parser, flag) || parser.parseGreater())
    return {};
  return PointerType::get(parser.getContext(), pointee, addressSpace, flag);
}

void PointerType::print(AsmPrinter &printer) const {
  printer << '<' << getPointee() << ", " << getAddressSpace();
  if (getFlag())
    printer << ", flagged";
  printer << '>';
}

Type StructType::parse(AsmParser &parser) {
  // Read as a plain attribute: its kind is not checked at this point.
  Attribute fields;
  bool flag;
  if (parser.parseLess() || parser.parseAttribute(fields) || parseFlag(parser, flag) || parser.parseGreater())
    return {};
  return StructType::get(parser.getContext(), fields, flag);
}

void StructType::print(AsmPrinter &printer) const {
  printer << '<' << getFields();
  if (getFlag())
    printer << ", flagged";
  printer << '>';
}

Attribute DTypeConstantAttr::parse(AsmParser &parser, Type) {
  if (parser.parseLess())
    return {};
  std::optional<uint8_t> code = parseDTypeSpelling(parser);
  if (!code || parser.parseGreater())
    return {};
  return DTypeConstantAttr::get(parser.getContext(), *code);
}

void DTypeConstantAttr::print(AsmPrinter &printer) const { printer << '<' << dtypeSpelling(getDtype()) << '>'; }

// The parameters carry no value type of their own.
Type DTypeConstantAttr::getType() const { return NoneType::get(getContext()); }
Type ParamListAttr::getType() const { return NoneType::get(getContext()); }
Type UpcastAttr::getType() const { return NoneType::get(getContext()); }
Type ExtensionAttr::getType() const { return NoneType::get(getContext()); }
Type SugarAttr::getType() const { return NoneType::get(getContext()); }

namespace POP {

// #pop.int<width, value, element type>; the value is read in two's complement
// of the width.
Attribute IntConstantAttr::parse(AsmParser &parser, Type) {
  unsigned width;
  llvm::APInt value;
  if (parser.parseLess() || parser.parseInteger(width) || parser.parseComma() || parser.parseInteger(value) ||
      parser.parseComma())
    return {};
  // Must precede the resize below, so that no zero-width integer is built.
  if (width == 0) {
    parser.emitError(parser.getCurrentLocation(), "integer width must be positive");
    return {};
  }
  std::optional<uint8_t> code = parseDTypeSpelling(parser);
  if (!code || parser.parseGreater())
    return {};
  // The width applies to the value alone and is not compared with the element type. At width 8, -1
  // and 255 both become the bits 0xFF and hence the same attribute.
  return IntConstantAttr::get(parser.getContext(), value.sextOrTrunc(width), *code);
}

void IntConstantAttr::print(AsmPrinter &printer) const {
  printer << '<' << getValue().getBitWidth() << ", ";
  // Printed unsigned, so a value written as -1 at width 8 comes back as 255, which parses to the
  // same bits.
  getValue().print(printer.getStream(), /*isSigned=*/false);
  printer << ", " << dtypeSpelling(getDtype()) << '>';
}

Type IntConstantAttr::getType() const { return NoneType::get(getContext()); }

LogicalResult AtomicRMWOp::verify() {
  // The kind is unsigned, so one comparison covers the whole range.
  uint64_t kind = getKind();
  if (kind > 8)
    return emitOpError("kind must be 0 to 8, not ") << kind;
  return success();
}

} // namespace POP
} // namespace Q::PLIX

namespace Q {

// #q.memory_space<[kind:value, ...]>
Attribute MemorySpaceAttr::parse(AsmParser &parser, Type) {
  SmallVector<MemorySpaceEntry> entries;
  auto parseEntry = [&]() -> ParseResult {
    unsigned kind;
    uint32_t value;
    if (parser.parseInteger(kind) || parser.parseColon() || parser.parseInteger(value))
      return failure();
    // The kind is read into a wider type so that 256 is reported here instead of wrapping to 0 in
    // the byte.
    if (kind > 255)
      return parser.emitError(parser.getCurrentLocation(), "memory-space kind must fit a byte");
    entries.push_back({uint8_t(kind), value});
    return success();
  };
  if (parser.parseLess() || parser.parseCommaSeparatedList(AsmParser::Delimiter::Square, parseEntry) ||
      parser.parseGreater())
    return {};
  // The storage copies the entries, so the local vector may go away. Order and duplicates are part
  // of the identity: [1:2, 3:4] and [3:4, 1:2] are different attributes.
  return MemorySpaceAttr::get(parser.getContext(), entries);
}

void MemorySpaceAttr::print(AsmPrinter &printer) const {
  printer << "<[";
  llvm::interleaveComma(getEntries(), printer,
                        [&](const MemorySpaceEntry &entry) { printer << unsigned(entry.kind) << ':' << entry.value; });
  printer << "]>";
}

namespace {

ParseResult parseHexBytes(AsmParser &parser, std::string &bytes) {
  std::string hex;
  if (parser.parseString(&hex))
    return failure();
  if (!llvm::tryGetFromHex(hex, bytes))
    return parser.emitError(parser.getCurrentLocation(), "expected hexadecimal bytes");
  return success();
}

// An index type has no bit width of its own and counts as 64. Other types must be integers or
// floats, since the width query asserts on anything else.
uint64_t elementBits(Type element) { return element.isIndex() ? 64 : element.getIntOrFloatBitWidth(); }

} // namespace

// #q.primitive_array<"hex bytes", shaped type>
Attribute PrimitiveArrayAttr::parse(AsmParser &parser, Type) {
  std::string bytes;
  ShapedType type;
  if (parser.parseLess() || parseHexBytes(parser, bytes) || parser.parseComma() || parser.parseType(type) ||
      parser.parseGreater())
    return {};
  // The bytes are copied into the context, so the local string need not survive. Their number is
  // not compared with the type here.
  return PrimitiveArrayAttr::get(parser.getContext(), ArrayRef<char>(bytes.data(), bytes.size()), type);
}

void PrimitiveArrayAttr::print(AsmPrinter &printer) const {
  printer << "<\"" << llvm::toHex(StringRef(getBytes().data(), getBytes().size())) << "\", " << getType() << '>';
}

// #q.elements<shaped type, "hex bytes">: the bytes of one element when all are
// equal, else of every element in order, each in ceil(width / 8) bytes,
// little-endian.
Attribute ArrayElementsAttr::parse(AsmParser &parser, Type) {
  ShapedType type;
  std::string bytes;
  if (parser.parseLess() || parser.parseType(type) || parser.parseComma() || parseHexBytes(parser, bytes) ||
      parser.parseGreater())
    return {};
  Type element = type.getElementType();
  // Must come first: the element width and the element count used below are defined only for such
  // types.
  if (!element.isIntOrIndexOrFloat() || !type.hasStaticShape()) {
    parser.emitError(parser.getCurrentLocation(), "expected a static shape of integers, indices or floats");
    return {};
  }
  // Rounds up to whole bytes: i12 takes 2 bytes and f32 takes 4, so tensor<4xf32> accepts either 4
  // bytes or 16.
  uint64_t elementBytes = (elementBits(element) + 7) / 8;
  uint64_t count = bytes.size() / elementBytes;
  if (bytes.size() % elementBytes || (count != 1 && count != uint64_t(type.getNumElements()))) {
    parser.emitError(parser.getCurrentLocation(), "expected one element or ") << type.getNumElements();
    return {};
  }
  auto data = PrimitiveArrayAttr::get(parser.getContext(), ArrayRef<char>(bytes.data(), bytes.size()), type);
  return ArrayElementsAttr::get(parser.getContext(), type, data);
}

void ArrayElementsAttr::print(AsmPrinter &printer) const {
  ArrayRef<char> bytes = getBytes();
  printer << '<' << getType() << ", \"" << llvm::toHex(StringRef(bytes.data(), bytes.size())) << "\">";
}

ArrayRef<char> ArrayElementsAttr::getBytes() const {
  // Data that is null or of another kind reads as no bytes instead of failing the cast.
  auto data = llvm::dyn_cast_or_null<PrimitiveArrayAttr>(getData());
  return data ? data.getBytes() : ArrayRef<char>();
}

bool ArrayElementsAttr::isSplat() const {
  // Only the size is compared, never the contents: a one-element array is a splat, while two equal
  // i8 elements written out as "0101" are not.
  return getBytes().size() == (elementBits(getType().getElementType()) + 7) / 8;
}

llvm::APInt ArrayElementsAttr::getElementBits(int64_t index) const {
  unsigned bits = elementBits(getType().getElementType());
  unsigned elementBytes = (bits + 7) / 8;
  ArrayRef<char> bytes = getBytes();
  if (isSplat())
    index = 0;
  llvm::APInt value(elementBytes * 8, 0);
  uint64_t offset = uint64_t(index) * elementBytes;
  // Assembles the element from its lowest byte up: the i12 bytes 34 02 give 0x0234, cut to 0x234
  // on return. Positions past the end of the data stay zero.
  for (unsigned i = 0; i < elementBytes && offset + i < bytes.size(); ++i)
    value.insertBits(uint64_t(uint8_t(bytes[offset + i])), i * 8, 8);
  return value.trunc(bits);
}

llvm::APFloat ArrayElementsAttr::getElementFloat(int64_t index) const {
  // The cast asserts on a non-float element type, so callers test for that first, as
  // getElementAttr does.
  auto type = llvm::cast<FloatType>(getType().getElementType());
  const llvm::fltSemantics &semantics = type.getFloatSemantics();
  unsigned semanticsBits = llvm::APFloat::getSizeInBits(semantics);
  llvm::APInt bits = getElementBits(index);
  // Formats narrower than their storage keep their bits at the top.
  if (bits.getBitWidth() > semanticsBits)
    bits = bits.lshr(bits.getBitWidth() - semanticsBits).trunc(semanticsBits);
  // APFloat requires exactly as many bits as its format has.
  return llvm::APFloat(semantics, bits.zextOrTrunc(semanticsBits));
}

Attribute ArrayElementsAttr::getElementAttr(int64_t index) const {
  Type element = getType().getElementType();
  if (llvm::isa<FloatType>(element))
    return FloatAttr::get(element, getElementFloat(index));
  // The integer must be as wide as its type; for index that is the 64 bits elementBits reports.
  return IntegerAttr::get(element, getElementBits(index));
}

} // namespace Q
