//===- runtime/BinaryBuffer.h - Counted byte buffers ------------*- C++ -*-===//
//
// Compiled device code (objects, assembly, cubins) travels through the library
// as a BinaryBuffer: a reference-counted, read-only view of bytes whose storage
// is a heap copy, a mapped file region, an owned LLVM memory buffer or a share
// of another counted object. BinaryBufferOStream is a BinaryBuffer that is also
// an LLVM output stream, so a code generator writes straight into the buffer
// that is then handed on without a copy.
//
// Layout (kept for the libraries that share these objects):
//   BinaryBuffer, 96 bytes: vtable, int32 count at 8, 72 bytes of storage at
//   16, the storage kind byte at 88 (255 once destroyed).
//   BinaryBufferOStream, 144 bytes: the buffer, then the stream at 96.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_BINARYBUFFER_H
#define XELRT_RUNTIME_BINARYBUFFER_H

#include "runtime/Export.h"
#include "runtime/Result.h"

#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace llvm {
class MemoryBuffer;
} // namespace llvm

namespace Q {

/// A polymorphic object with an intrusive count right after its vtable. Made
/// with count 1; the last release runs the deleting destructor.
class XELRT_API RefCountedObject {
public:
  RefCountedObject() = default;
  RefCountedObject(const RefCountedObject &) = delete;
  RefCountedObject &operator=(const RefCountedObject &) = delete;
  virtual ~RefCountedObject();

  void addRef() const { refCount.fetch_add(1, std::memory_order_relaxed); }
  /// Drops one reference. A count that reads 1 is the last reference: the
  /// object is destroyed at once, without an atomic decrement.
  void release() const {
    if (refCount.load(std::memory_order_acquire) == 1 || refCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  int32_t useCount() const { return refCount.load(std::memory_order_relaxed); }

private:
  mutable std::atomic<int32_t> refCount{1};
};

class XELRT_API BinaryBuffer : public RefCountedObject {
public:
  enum StorageKind : uint8_t {
    HeapBytes = 0,
    MappedFile = 1,
    OwnedMemoryBuffer = 2,
    SharedBytes = 3,
    Destroyed = 255,
  };

  /// Count 1; a heap copy of \p length bytes followed by a NUL. Lengths of 16
  /// and more are allocated with alignment 16; shorter ones stay inline.
  BinaryBuffer(const void *bytes, size_t length);
  ~BinaryBuffer() override;

  /// A buffer over a mapped file region; the region is unmapped and the path
  /// forgotten when the buffer goes.
  static BinaryBuffer *createMappedFile(llvm::sys::fs::mapped_file_region region, llvm::StringRef path);
  /// A buffer that owns an LLVM memory buffer.
  static BinaryBuffer *createOwnedMemoryBuffer(std::unique_ptr<llvm::MemoryBuffer> buffer);
  /// A buffer over bytes that \p owner keeps alive; takes over one reference
  /// of \p owner.
  static BinaryBuffer *createSharedBytes(const RefCountedObject *owner, const void *data, size_t size);

  const char *data() const;
  size_t size() const;
  llvm::StringRef bytes() const { return llvm::StringRef(data(), size()); }
  StorageKind storageKind() const { return StorageKind(kind); }

protected:
  struct Uninitialised {};
  explicit BinaryBuffer(Uninitialised) : kind(Destroyed) {}

  /// Fills the storage with heap bytes: \p length copies of \p bytes, or
  /// \p length zero bytes when \p bytes is null.
  void initHeapBytes(const void *bytes, size_t length);
  void initMappedFile(llvm::sys::fs::mapped_file_region region, llvm::StringRef path);

  // Typed access to the storage alternatives (defined in the .cpp).
  template <typename T> T &as() { return *reinterpret_cast<T *>(storage); }
  template <typename T> const T &as() const { return *reinterpret_cast<const T *>(storage); }

  alignas(8) unsigned char storage[72];
  uint8_t kind;
};

/// A BinaryBuffer that LLVM writes into. Unbuffered: every write lands in the
/// storage at once, so the bytes are never copied on their way out.
class XELRT_API BinaryBufferOStream final : public BinaryBuffer, public llvm::raw_pwrite_stream {
public:
  /// Empty heap bytes, as the back ends create it.
  BinaryBufferOStream();
  /// \p zeroBytes zero bytes; writes append after them.
  explicit BinaryBufferOStream(size_t zeroBytes);
  /// Writes land at a cursor that starts at the region's beginning.
  BinaryBufferOStream(llvm::sys::fs::mapped_file_region region, llvm::StringRef path);
  ~BinaryBufferOStream() override;

private:
  void write_impl(const char *ptr, size_t size) override;
  uint64_t current_pos() const override;
  void pwrite_impl(const char *ptr, size_t size, uint64_t offset) override;
};

/// One counted reference to a BinaryBuffer; dropped when the handle goes.
class BinaryBufferRef {
public:
  BinaryBufferRef() = default;
  /// Takes over one reference that the caller holds.
  static BinaryBufferRef adopt(BinaryBuffer *buffer) { return BinaryBufferRef(buffer); }

  BinaryBufferRef(const BinaryBufferRef &other) : buffer(other.buffer) {
    if (buffer)
      buffer->addRef();
  }
  BinaryBufferRef(BinaryBufferRef &&other) noexcept : buffer(std::exchange(other.buffer, nullptr)) {}
  BinaryBufferRef &operator=(BinaryBufferRef other) noexcept {
    std::swap(buffer, other.buffer);
    return *this;
  }
  ~BinaryBufferRef() { reset(); }

  BinaryBuffer *get() const { return buffer; }
  BinaryBuffer *operator->() const { return buffer; }
  BinaryBuffer &operator*() const { return *buffer; }
  explicit operator bool() const { return buffer != nullptr; }

  /// Hands the reference over to the caller.
  BinaryBuffer *release() { return std::exchange(buffer, nullptr); }
  void reset() {
    if (BinaryBuffer *b = std::exchange(buffer, nullptr))
      b->release();
  }

private:
  explicit BinaryBufferRef(BinaryBuffer *buffer) : buffer(buffer) {}
  BinaryBuffer *buffer = nullptr;
};

/// A file opened for mapping: the descriptor (the caller closes it) and its
/// status.
struct MappableFile {
  int fd;
  llvm::sys::fs::file_status status;
};

/// Opens \p path for the CPU context's memory mapping: read-only, or for
/// reading and writing (created with mode 0666 when absent). Only regular
/// files and block devices are accepted.
XELRT_API Result<MappableFile> openFileForMapping(llvm::StringRef path, bool readOnly);

} // namespace Q

#endif
