//===- runtime/TensorShape.cpp - Compact tensor shapes --------------------===//
#include "runtime/TensorShape.h"

#include "runtime/Result.h"

#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <cstring>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q {

namespace {
// Keeps a tensor's dimensions inline when they fit and in an owned heap array when they do not.
// assign picks the form, trying int32 first, then int16, then the heap; getDim decodes it again,
// so printing, copying out and comparing work on plain int64 values whatever the form. Storage
// goes through memcpy because it is a byte array with no alignment guarantee. The form byte
// decides whether storage holds an owned pointer, so the two must change together.
template <typename T> T load(const unsigned char *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
template <typename T> void store(unsigned char *at, T value) { std::memcpy(at, &value, sizeof value); }

// Tests for up to three int32 and a fourth int8. Dimensions {70000, 2, 3, 127} fit, while a fourth
// dimension of 224 is beyond int8 and does not.
bool fitsInt32Form(const int64_t *dims, unsigned rank) {
  if (rank > 4)
    return false;
  for (unsigned i = 0; i < rank && i < 3; ++i)
    if (dims[i] != int64_t(int32_t(dims[i])))
      return false;
  return rank < 4 || dims[3] == int64_t(int8_t(dims[3]));
}

// Six int16 take 12 bytes. Dimensions {1, 3, 224, 224}, refused by the int32 form for the last
// one, fit here.
bool fitsInt16Form(const int64_t *dims, unsigned rank) {
  if (rank > 6)
    return false;
  return std::all_of(dims, dims + rank, [](int64_t d) { return d == int64_t(int16_t(d)); });
}
} // namespace

int64_t *TensorShape::heapDims() const { return load<int64_t *>(storage); }

// The old pointer stays in storage, but the form no longer marks it as one, so a second call frees
// nothing.
void TensorShape::freeHeapDims() {
  if (form == HeapForm)
    delete[] heapDims();
  form = Int32Form;
}

void TensorShape::assign(const int64_t *dims, int64_t rank) {
  static_assert(offsetof(TensorShape, form) == 13);
  static_assert(offsetof(TensorShape, rankByte) == 14);
  static_assert(offsetof(TensorShape, elementType) == 15);

  // The rank is kept in one byte with 255 for "unranked": anything else would
  // make later readers walk dimensions that were never stored.
  if (rank < -1 || rank > MaxRank)
    fatalInternalError("TensorShape: rank " + llvm::Twine(rank) + " is outside -1..254 (-1 means unranked)");

  // In a constructor, form already has its Int32Form initializer, so the uninitialised storage is
  // not read as a pointer.
  freeHeapDims();
  std::memset(storage, 0, sizeof storage);
  // Rank -1 wraps to 255, the unranked byte. getNumDims then gives 0, so dims is not read and the
  // int32 form is chosen.
  rankByte = uint8_t(rank);
  unsigned numDims = getNumDims();

  if (fitsInt32Form(dims, numDims)) {
    form = Int32Form;
    for (unsigned i = 0; i < numDims && i < 3; ++i)
      store(storage + 4 * i, int32_t(dims[i]));
    if (numDims == 4)
      store(storage + 12, int8_t(dims[3]));
    return;
  }
  if (fitsInt16Form(dims, numDims)) {
    form = Int16Form;
    for (unsigned i = 0; i < numDims; ++i)
      store(storage + 2 * i, int16_t(dims[i]));
    return;
  }
  form = HeapForm;
  auto *heap = new int64_t[numDims];
  std::copy(dims, dims + numDims, heap);
  store(storage, heap);
}

TensorShape::TensorShape(const TensorShape &other)
    : form(other.form), rankByte(other.rankByte), elementType(other.elementType) {
  std::memcpy(storage, other.storage, sizeof storage);
  // The bytes just copied hold the other shape's pointer; without an array of its own, both
  // destructors would free the same one.
  if (form == HeapForm) {
    unsigned numDims = getNumDims();
    auto *heap = new int64_t[numDims];
    std::copy(other.heapDims(), other.heapDims() + numDims, heap);
    store(storage, heap);
  }
}

TensorShape::TensorShape(TensorShape &&other) noexcept
    : form(other.form), rankByte(other.rankByte), elementType(other.elementType) {
  std::memcpy(storage, other.storage, sizeof storage);
  // A moved-from heap shape becomes rank 0, so only one of the two owns the
  // array.
  if (other.form == HeapForm) {
    other.form = Int32Form;
    other.rankByte = 0;
    std::memset(other.storage, 0, sizeof other.storage);
  }
}

TensorShape &TensorShape::operator=(const TensorShape &other) {
  if (this != &other) {
    // The allocation happens in the copy, so if it throws, this shape is unchanged.
    TensorShape copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TensorShape &TensorShape::operator=(TensorShape &&other) noexcept {
  if (this != &other) {
    // Must come first: the old pointer is found through storage, which is overwritten next.
    freeHeapDims();
    std::memcpy(storage, other.storage, sizeof storage);
    form = other.form;
    rankByte = other.rankByte;
    elementType = other.elementType;
    if (other.form == HeapForm) {
      other.form = Int32Form;
      other.rankByte = 0;
      std::memset(other.storage, 0, sizeof other.storage);
    }
  }
  return *this;
}

int64_t TensorShape::getDim(unsigned index) const {
  switch (form) {
  case Int16Form:
    return load<int16_t>(storage + 2 * index);
  case Int32Form:
    return index == 3 ? int64_t(load<int8_t>(storage + 12)) : int64_t(load<int32_t>(storage + 4 * index));
  default:
    return heapDims()[index];
  }
}

llvm::SmallVector<int64_t, 8> TensorShape::getDims() const {
  llvm::SmallVector<int64_t, 8> dims;
  unsigned numDims = getNumDims();
  dims.reserve(numDims);
  for (unsigned i = 0; i < numDims; ++i)
    dims.push_back(getDim(i));
  return dims;
}

unsigned TensorShape::copyDims(int64_t *out, int64_t count) const {
  unsigned n = count <= 0 ? 0 : unsigned(std::min<int64_t>(count, getNumDims()));
  for (unsigned i = 0; i < n; ++i)
    out[i] = getDim(i);
  return n;
}

void TensorShape::printDims(llvm::raw_ostream &os) const {
  if (isUnranked()) {
    os << "*";
    return;
  }
  for (unsigned i = 0, e = getNumDims(); i < e; ++i) {
    if (i)
      os << "x";
    int64_t dim = getDim(i);
    if (dim < 0)
      os << "?";
    else
      os << dim;
  }
}

void TensorShape::print(llvm::raw_ostream &os) const {
  printDims(os);
  // Rank byte 255 also passes this test, which gives an unranked shape its "*x" prefix.
  if (rankByte != 0)
    os << "x";
  printDTypeName(elementType, os);
}

void TensorShape::printDimsJoined(unsigned first, unsigned end, llvm::StringRef separator,
                                  llvm::raw_ostream &os) const {
  end = std::min(end, getNumDims());
  for (unsigned i = first; i < end; ++i) {
    if (i != first)
      os << separator;
    os << getDim(i);
  }
}

bool TensorShape::operator==(const TensorShape &other) const {
  if (rankByte != other.rankByte || elementType != other.elementType)
    return false;
  // Dimensions are compared decoded, since equal heap shapes hold different pointers.
  for (unsigned i = 0, e = getNumDims(); i < e; ++i)
    if (getDim(i) != other.getDim(i))
      return false;
  return true;
}

} // namespace Q
