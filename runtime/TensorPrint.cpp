//===- runtime/TensorPrint.cpp - Debug prints of tensors ------------------===//
#include "runtime/TensorPrint.h"

#include "runtime/AsyncValue.h"
#include "runtime/DType.h"
#include "runtime/TensorDump.h"
#include "runtime/TensorRef.h"
#include "runtime/TensorShape.h"
#include "runtime/TypeRegistry.h"

#include "llvm/ADT/APFloat.h"
#include "llvm/ADT/APInt.h"
#include "llvm/ADT/bit.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/NativeFormatting.h"
#include "llvm/Support/raw_ostream.h"

#include <cstring>

namespace Q {

namespace {
/// The element count of a static, ranked shape.
Result<uint64_t> getStaticElementCount(const TensorShape &shape) {
  if (shape.isUnranked())
    return makeErrorMessage("cannot print a tensor of unranked shape");
  // The empty product: a tensor of rank 0 has one element, while a dimension of 0 makes the count
  // 0.
  uint64_t count = 1;
  bool overflow = false;
  for (unsigned i = 0; i < shape.getNumDims(); ++i) {
    int64_t dim = shape.getDim(i);
    if (dim < 0) {
      std::string text;
      llvm::raw_string_ostream os(text);
      shape.print(os);
      return makeErrorMessage("tensor of shape " + llvm::Twine(text) + " has a dynamic dimension");
    }
    // The overflow is remembered, not returned at once, so a dynamic dimension further on is still
    // the error reported. A later dimension of 0 does not clear it either.
    overflow |= __builtin_mul_overflow(count, uint64_t(dim), &count);
  }
  if (overflow)
    return makeErrorMessage("the element count of the tensor does not fit 64 bits");
  return count;
}

/// Only whole machine words are read.
bool isPrintableBitWidth(int64_t width) { return width == 8 || width == 16 || width == 32 || width == 64; }
} // namespace

Result<uint64_t> getTensorDataByteSize(const TensorShape &shape, uint64_t availableBytes) {
  Result<uint64_t> count = getStaticElementCount(shape);
  if (!count)
    return count;
  Result<uint64_t> needed = getDTypeByteSize(shape.getElementType(), *count);
  if (!needed)
    return needed.takeError();
  // A larger buffer is fine, and only the needed bytes are returned: shape [2,2] of si32 needs 16,
  // so 12 available bytes fail and 64 give 16.
  if (*needed > availableBytes) {
    std::string text;
    llvm::raw_string_ostream os(text);
    shape.print(os);
    return makeErrorMessage("tensor of shape " + llvm::Twine(text) + " needs " + llvm::Twine(*needed) +
                            " bytes but its buffer holds " + llvm::Twine(availableBytes));
  }
  return *needed;
}

namespace {

/// Reads and writes the elements of one tensor.
class ElementPrinter {
public:
  ElementPrinter(llvm::raw_ostream &os, const void *data, DType type, llvm::FloatStyle floatStyle, size_t precision)
      : os(os), data(static_cast<const unsigned char *>(data)), type(type), width(getDTypeBitWidth(type)),
        floatStyle(floatStyle), precision(precision) {}

  bool printable() const { return isPrintableBitWidth(width); }
  int64_t bitWidth() const { return width; }

  // Call this only when printable() holds: the element is copied into one 64-bit word, which a
  // wider element would overrun. The index counts elements in row-major order, and memcpy lets the
  // data be unaligned.
  void print(uint64_t index) {
    uint64_t bits = 0;
    size_t bytes = size_t(width / 8);
    // Little-endian host: the low bytes of the word are the element.
    std::memcpy(&bits, data + index * bytes, bytes);
    uint8_t code = uint8_t(type);
    if (isIntegerDType(type)) {
      // An odd type code marks a signed integer here. Its sign bit is moved to the top of the word
      // and shifted back arithmetically: the 8-bit value 0xff is shifted by 56 both ways and
      // prints as -1.
      if (code & 1) {
        unsigned shift = unsigned(64 - width);
        os << (int64_t(bits << shift) >> shift);
      } else {
        os << bits;
      }
      return;
    }
    switch (type) {
    case DType::Bool:
      os << (bits ? "True" : "False");
      return;
    case DType::F16:
    case DType::BF16:
    case DType::F32:
    case DType::F64:
      llvm::write_double(os, toDouble(bits), floatStyle, precision);
      return;
    default:
      // Complex and narrow floating types have no text form here.
      printDTypeName(type, os);
      return;
    }
  }

private:
  // Widens the bits to double, which holds every value of the four types print passes in; that is
  // why losesInfo is not looked at afterwards.
  double toDouble(uint64_t bits) const {
    if (type == DType::F64)
      return llvm::bit_cast<double>(bits);
    if (type == DType::F32)
      return double(llvm::bit_cast<float>(uint32_t(bits)));
    llvm::APFloat value(*getDTypeFloatSemantics(type), llvm::APInt(unsigned(width), bits));
    bool losesInfo = false;
    value.convert(llvm::APFloat::IEEEdouble(), llvm::APFloat::rmNearestTiesToEven, &losesInfo);
    return value.convertToDouble();
  }

  llvm::raw_ostream &os;
  const unsigned char *data;
  DType type;
  int64_t width;
  llvm::FloatStyle floatStyle;
  size_t precision;
};

// Shared by both layouts: the paren layout collects it as text, the angle layout returns it inside
// an error.
std::string unhandledWidthMessage(DType type, int64_t width) {
  return "Could not print tensor with dtype " + getDTypeName(type) + " with error: \n" + "Unhandled bit-width " +
         std::to_string(width) + "\n";
}

/// Rows and blocks beyond six show their first and last three.
constexpr uint64_t ElideFrom = 7;
constexpr uint64_t Shown = 3;

// Treats the tensor as a list of matrices: the last two dimensions are columns and rows, and all
// earlier ones are flattened into blocks. Shape [2,3,4,5] gives 6 blocks of 4 rows and 5 columns.
// The caller must have checked that the shape is static and its element count fits 64 bits.
void printParenLayout(llvm::raw_ostream &os, const void *data, const TensorShape &shape) {
  DType type = shape.getElementType();
  ElementPrinter elements(os, data, type, llvm::FloatStyle::Fixed, 4);
  unsigned rank = shape.getNumDims();
  auto dim = [&](unsigned i) { return uint64_t(shape.getDim(i)); };
  // Missing dimensions count as 1, so a scalar 5 prints as [[5]] and a vector as a matrix of one
  // row.
  uint64_t columns = rank == 0 ? 1 : dim(rank - 1);
  uint64_t rows = rank < 2 ? 1 : dim(rank - 2);
  uint64_t blocks = 1;
  for (unsigned i = 0; i + 2 < rank; ++i)
    blocks *= dim(i);

  // Each dimension beyond two adds one bracket around the whole list; blocks are not grouped by
  // their outer dimensions.
  os << "tensor(";
  for (unsigned i = 2; i < rank; ++i)
    os << "[";
  std::string messages;
  for (uint64_t block = 0; block < blocks; ++block) {
    if (block > 0)
      os << ",\n\n";
    os << "[";
    for (uint64_t row = 0; row < rows; ++row) {
      if (row > 0)
        os << "\n";
      if (elements.printable()) {
        // Index of the row's first element. With 4 rows of 5 columns, row 2 of block 1 starts at
        // (1 * 4 + 2) * 5 = 30.
        uint64_t first = (block * rows + row) * columns;
        os << "[";
        for (uint64_t column = 0; column < columns; ++column) {
          if (column > 0)
            os << ", ";
          // Skips the middle columns and goes on to print the one it jumps to: with 8 columns, 0
          // to 2 are followed by 5 to 7.
          if (columns >= ElideFrom && column == Shown) {
            os << "..., ";
            column = columns - Shown;
          }
          elements.print(first + column);
        }
        os << "]";
      } else {
        os << "Printing-Error";
        // The explanations are kept until the layout is closed, one for each row shown, so they do
        // not break up the brackets.
        messages += unhandledWidthMessage(type, elements.bitWidth());
      }
      if (row + 1 != rows)
        os << ",";
      // This test runs after the row is printed, so the loop's own increment still follows. With 8
      // rows, row 2 sets the index to 4 and the next one printed is 5; hence the extra - 1, which
      // the column jump does without. Blocks below work the same way.
      if (rows >= ElideFrom && row + 1 == Shown) {
        os << "\n ..., \n";
        row = rows - Shown - 1;
      }
    }
    os << "]";
    if (blocks >= ElideFrom && block + 1 == Shown) {
      os << "\n ..., \n";
      block = blocks - Shown - 1;
    }
  }
  for (unsigned i = 2; i < rank; ++i)
    os << "]";
  os << ", dtype=";
  printDTypeName(type, os);
  os << ", shape=[";
  shape.printDimsJoined(0, rank, ",", os);
  os << "])\n";
  if (!messages.empty())
    os << messages << "\n";
  os.flush();
}

// Prints every element on one line without eliding. An element width that cannot be printed still
// writes the type and empty brackets before the error is returned, so the output may hold a
// partial result on failure.
Result<void> printAngleLayout(llvm::raw_ostream &os, const void *data, const TensorShape &shape, uint32_t precision) {
  DType type = shape.getElementType();
  ElementPrinter elements(os, data, type, llvm::FloatStyle::Exponent, precision);
  os << "tensor<";
  uint64_t count = 1;
  for (unsigned i = 0; i < shape.getNumDims(); ++i) {
    // Each dimension carries its own "x", so a scalar of si32 comes out as "tensor<si32>".
    os << shape.getDim(i) << "x";
    count *= uint64_t(shape.getDim(i));
  }
  printDTypeName(type, os);
  os << "> [";
  if (elements.printable())
    for (uint64_t i = 0; i < count; ++i) {
      if (i > 0)
        os << ", ";
      elements.print(i);
    }
  os << "]\n";
  os.flush();
  if (!elements.printable())
    return makeErrorMessage("Printing-Error" + unhandledWidthMessage(type, elements.bitWidth()));
  return Result<void>::success();
}

} // namespace

// Settles the style first, then the size, and only then lets a layout read data, since the layouts
// do no bounds checks of their own.
Result<void> printTensorValues(llvm::raw_ostream &os, const void *data, uint64_t byteSize, const TensorShape &shape,
                               uint32_t style, uint32_t precision) {
  switch (style) {
  case TensorParenStyle:
  case TensorAngleStyle:
    break;
  case RawBinaryStyle:
  case SilentStyle:
  case HeaderBinaryStyle:
    return Result<void>::success();
  default:
    return Result<void>::error("unknown ResultOutputStyle style");
  }

  // An element width that cannot be printed reads no data: its layouts say
  // so row by row. Otherwise the buffer must hold what the shape needs.
  bool printable = isPrintableBitWidth(getDTypeBitWidth(shape.getElementType()));
  Result<uint64_t> extent = printable ? getTensorDataByteSize(shape, byteSize) : getStaticElementCount(shape);
  if (!extent) {
    // The angle layout reports a bad shape or a short buffer to the caller; the paren layout turns
    // it into an output line and succeeds.
    if (style == TensorAngleStyle)
      return extent.takeError();
    os << "Printing-Error: " << extent.errorText() << "\n";
    os.flush();
    return Result<void>::success();
  }
  if (style == TensorParenStyle) {
    printParenLayout(os, data, shape);
    return Result<void>::success();
  }
  return printAngleLayout(os, data, shape, precision);
}

Result<void> debugTensorPrint(const DebugTensorPrintOptions &options, const void *data, uint64_t byteSize,
                              const TensorShape &shape, const char *label, uint64_t labelLength) {
  // A null label counts as empty whatever its length says. Text styles then print without the
  // "label = " prefix, while the dump styles fail because they need a file name.
  llvm::StringRef labelText(label ? label : "", label ? size_t(labelLength) : 0);
  switch (options.style) {
  case RawBinaryStyle:
  case HeaderBinaryStyle:
    return writeTensorDump(options.directory, labelText, shape, data, byteSize,
                           /*withHeader=*/options.style == HeaderBinaryStyle);
  case SilentStyle:
    return Result<void>::success();
  // Unknown styles also pass through here and are rejected by printTensorValues.
  default:
    break;
  }
  llvm::raw_ostream &os = llvm::outs();
  if (!labelText.empty())
    os << labelText << " = ";
  Result<void> printed = printTensorValues(os, data, byteSize, shape, options.style, options.precision);
  if (!printed)
    return printed;
  os.flush();
  return Result<void>::success();
}

// Prints the address padded to 16 hex digits and the size in bytes. It reads only the reference
// itself, not the memory behind data, and leaves the owner's reference count alone.
void printTensorBufferRef(llvm::raw_ostream &os, const TAVRIK::TensorBufferRef &buffer) {
  os << "TensorBufferRef(" << llvm::format("0x%016llx", (unsigned long long)(uintptr_t)buffer.data) << ", "
     << buffer.size;
  if (buffer.owner) {
    os << ", ";
    buffer.owner->print(os);
  }
  os << ")";
}

} // namespace Q
