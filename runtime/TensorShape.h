//===- runtime/TensorShape.h - Compact tensor shapes -------------*- C++ -*-===//
//
// Q::TensorShape is the 16-byte shape of a tensor, shared byte for byte with
// compiled model code (it is the payload of "Q::TensorShape" values and part
// of "Q::TAVRIK::Tensor" values):
//
//   0..11  the dimensions, in the form given by byte 13
//   12     form 1: the fourth dimension as int8
//   13     form: 0 up to six int16; 1 up to three int32 and an int8;
//                2 a pointer at 0..7 to a heap array of rank int64 (owned)
//   14     rank; 255 means unranked
//   15     element type (DType)
//
// An unranked shape has no dimensions.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_TENSORSHAPE_H
#define XELRT_RUNTIME_TENSORSHAPE_H

#include "runtime/DType.h"
#include "runtime/Export.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringRef.h"

#include <cstdint>

namespace llvm {
class raw_ostream;
}

namespace Q {

class XELRT_API TensorShape {
public:
  enum Form : uint8_t { Int16Form = 0, Int32Form = 1, HeapForm = 2 };
  static constexpr uint8_t UnrankedByte = 255;
  /// The largest rank a shape can hold; -1 means unranked.
  static constexpr int64_t MaxRank = 254;

  /// Rank 0, element type invalid.
  TensorShape() { assign(nullptr, 0); }
  /// \p rank dimensions from \p dims, or an unranked shape for rank -1. A
  /// rank outside -1..254 is a caller error that ends the process.
  TensorShape(const int64_t *dims, int64_t rank, DType elementType = DType::Invalid) : elementType(elementType) {
    assign(dims, rank);
  }
  TensorShape(const TensorShape &other);
  TensorShape(TensorShape &&other) noexcept;
  TensorShape &operator=(const TensorShape &other);
  TensorShape &operator=(TensorShape &&other) noexcept;
  ~TensorShape() { freeHeapDims(); }

  /// Replaces the dimensions (see the constructor); the element type stays.
  void assign(const int64_t *dims, int64_t rank);

  bool isUnranked() const { return rankByte == UnrankedByte; }
  /// The rank, -1 when unranked.
  int64_t getRank() const { return isUnranked() ? -1 : int64_t(rankByte); }
  /// The number of stored dimensions: 0 when unranked.
  unsigned getNumDims() const { return isUnranked() ? 0 : rankByte; }
  /// Dimension \p index (below getNumDims()), sign-extended.
  int64_t getDim(unsigned index) const;
  llvm::SmallVector<int64_t, 8> getDims() const;
  /// Writes the first min(\p count, getNumDims()) dimensions to \p out and
  /// returns how many it wrote.
  unsigned copyDims(int64_t *out, int64_t count) const;

  Form getForm() const { return Form(form); }
  DType getElementType() const { return elementType; }

  /// "*" when unranked, nothing for rank 0, else the dimensions joined by
  /// "x" ("?" for a negative one).
  void printDims(llvm::raw_ostream &os) const;
  /// The dimensions, then "x" and the element type's name unless the rank
  /// is 0: "2x3xf32", "f32", "*xf32", "?x4xsi8".
  void print(llvm::raw_ostream &os) const;
  /// Dimensions [first, end) (clamped to the stored ones), in decimal,
  /// separated by \p separator.
  void printDimsJoined(unsigned first, unsigned end, llvm::StringRef separator, llvm::raw_ostream &os) const;

  bool operator==(const TensorShape &other) const;
  bool operator!=(const TensorShape &other) const { return !(*this == other); }

private:
  void freeHeapDims();
  int64_t *heapDims() const;

  unsigned char storage[13]; // bytes 0..12: the dimensions in their form
  uint8_t form = Int32Form;
  uint8_t rankByte = 0;
  DType elementType = DType::Invalid;
};

static_assert(sizeof(TensorShape) == 16, "the shape is shared with compiled code");

} // namespace Q

#endif
