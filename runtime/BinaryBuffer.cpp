//===- runtime/BinaryBuffer.cpp - Counted byte buffers --------------------===//
#include "runtime/BinaryBuffer.h"

#include "runtime/Support.h"

#include "llvm/Support/Errno.h"
#include "llvm/Support/MemoryBuffer.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace Q {

// Keeps a run of bytes in one of four storages, built by placement new into a fixed area inside
// the object and told apart by the kind. Construction fills the storage first and sets the kind
// last; the destructor and the readers then switch on the kind to reach the matching member. The
// stream class puts an LLVM stream over the same object: heap bytes grow as they are written, a
// mapped file is filled through a cursor, and the other kinds abort on a write. Opening a file for
// mapping is a separate step that yields a descriptor and its status.
RefCountedObject::~RefCountedObject() = default;

namespace {

/// Allocates with alignedAllocate and keeps its alignment as its state, so a
/// long byte string starts on a 16-byte boundary.
template <typename T> struct AlignedAllocator {
  using value_type = T;
  uint64_t alignment = 16;

  AlignedAllocator() = default;
  template <typename U> AlignedAllocator(const AlignedAllocator<U> &other) : alignment(other.alignment) {}

  // The string cannot go on without memory, so failure ends the process instead of returning null.
  T *allocate(size_t n) {
    void *p = alignedAllocate(alignment, n * sizeof(T));
    if (!p)
      std::abort();
    return static_cast<T *>(p);
  }
  // Blocks go back through free(), so alignedAllocate must keep returning memory that free()
  // accepts.
  void deallocate(T *p, size_t) { std::free(p); }

  // Equal alignment means either allocator may free the other's blocks, which lets a string move
  // take over the memory instead of copying.
  template <typename U> bool operator==(const AlignedAllocator<U> &other) const { return alignment == other.alignment; }
  template <typename U> bool operator!=(const AlignedAllocator<U> &other) const { return !(*this == other); }
};

using AlignedBytes = std::basic_string<char, std::char_traits<char>, AlignedAllocator<char>>;

// The string's allocator carries an alignment of its own; the leading field keeps the string at
// offset 8, giving 8 + 40 = 48 bytes.
struct HeapBytesStorage {
  uint64_t alignment = 16;
  AlignedBytes bytes;
};

// The cursor points into the region at the next byte to write, so it must never outlive or leave
// that mapping.
struct MappedFileStorage {
  llvm::sys::fs::mapped_file_region region;
  char *cursor;
  std::filesystem::path path;
};

struct OwnedMemoryBufferStorage {
  std::unique_ptr<llvm::MemoryBuffer> buffer;
};

// Holds one reference to the owner, which keeps the data alive. The owner may be null; the bytes
// must then outlive the buffer by other means.
struct SharedBytesStorage {
  const RefCountedObject *owner;
  const char *data;
  size_t size;
};

// Storage starts at 16, so 72 bytes end at 88, exactly where the kind sits.
constexpr size_t StorageSize = 72;
static_assert(sizeof(HeapBytesStorage) <= StorageSize, "heap bytes do not fit the storage");
static_assert(sizeof(MappedFileStorage) <= StorageSize, "a mapped file does not fit the storage");
static_assert(sizeof(OwnedMemoryBufferStorage) <= StorageSize, "a memory buffer does not fit the storage");
static_assert(sizeof(SharedBytesStorage) <= StorageSize, "shared bytes do not fit the storage");
static_assert(sizeof(HeapBytesStorage) == 48, "heap bytes: alignment, then the byte string");
static_assert(sizeof(MappedFileStorage) == StorageSize, "mapped file: region, cursor, path");

} // namespace

// The shared layout: vtable, count at 8, storage at 16, kind at 88.
static_assert(sizeof(BinaryBuffer) == 96, "BinaryBuffer is 96 bytes");
static_assert(sizeof(BinaryBufferOStream) == 144, "BinaryBufferOStream is 144 bytes");
static_assert(sizeof(llvm::raw_pwrite_stream) == 48, "the stream part starts at 96 and ends at 144");

BinaryBuffer::BinaryBuffer(const void *bytes, size_t length) : kind(Destroyed) { initHeapBytes(bytes, length); }

// Copies the input, so the caller may free it afterwards. Null input asks for zeros: (nullptr, 8)
// gives eight zero bytes.
void BinaryBuffer::initHeapBytes(const void *bytes, size_t length) {
  auto *heap = new (storage) HeapBytesStorage();
  if (bytes)
    heap->bytes.assign(static_cast<const char *>(bytes), length);
  else
    heap->bytes.assign(length, '\0');
  kind = HeapBytes;
}

void BinaryBuffer::initMappedFile(llvm::sys::fs::mapped_file_region region, llvm::StringRef path) {
  auto *mapped = new (storage) MappedFileStorage{std::move(region), nullptr, std::string(path)};
  // Read from the stored region, because the parameter was emptied by the move.
  mapped->cursor = mapped->region.data();
  kind = MappedFile;
}

BinaryBuffer *BinaryBuffer::createMappedFile(llvm::sys::fs::mapped_file_region region, llvm::StringRef path) {
  auto *buffer = new BinaryBuffer(Uninitialised{});
  buffer->initMappedFile(std::move(region), path);
  return buffer;
}

BinaryBuffer *BinaryBuffer::createOwnedMemoryBuffer(std::unique_ptr<llvm::MemoryBuffer> memory) {
  auto *buffer = new BinaryBuffer(Uninitialised{});
  new (buffer->storage) OwnedMemoryBufferStorage{std::move(memory)};
  buffer->kind = OwnedMemoryBuffer;
  return buffer;
}

// Adds no reference: the caller's own passes to the buffer, and the destructor releases it. A
// caller that still needs the owner must add one first.
BinaryBuffer *BinaryBuffer::createSharedBytes(const RefCountedObject *owner, const void *data, size_t size) {
  auto *buffer = new BinaryBuffer(Uninitialised{});
  new (buffer->storage) SharedBytesStorage{owner, static_cast<const char *>(data), size};
  buffer->kind = SharedBytes;
  return buffer;
}

BinaryBuffer::~BinaryBuffer() {
  switch (kind) {
  case HeapBytes:
    as<HeapBytesStorage>().~HeapBytesStorage();
    break;
  case MappedFile:
    as<MappedFileStorage>().~MappedFileStorage();
    break;
  case OwnedMemoryBuffer:
    as<OwnedMemoryBufferStorage>().~OwnedMemoryBufferStorage();
    break;
  case SharedBytes:
    if (const RefCountedObject *owner = as<SharedBytesStorage>().owner)
      owner->release();
    break;
  default:
    break;
  }
  kind = Destroyed;
}

const char *BinaryBuffer::data() const {
  switch (kind) {
  case HeapBytes:
    return as<HeapBytesStorage>().bytes.data();
  case MappedFile:
    return as<MappedFileStorage>().region.const_data();
  case OwnedMemoryBuffer:
    return as<OwnedMemoryBufferStorage>().buffer->getBufferStart();
  case SharedBytes:
    return as<SharedBytesStorage>().data;
  default:
    return nullptr;
  }
}

// For a mapped file this is the whole region, not the part written: after 100 bytes into a
// 4096-byte region it is 4096, while current_pos() is 100.
size_t BinaryBuffer::size() const {
  switch (kind) {
  case HeapBytes:
    return as<HeapBytesStorage>().bytes.size();
  case MappedFile:
    return as<MappedFileStorage>().region.size();
  case OwnedMemoryBuffer:
    return as<OwnedMemoryBufferStorage>().buffer->getBufferSize();
  case SharedBytes:
    return as<SharedBytesStorage>().size;
  default:
    return 0;
  }
}

// Unbuffered, so each write reaches the storage at once and data() and size() need no flush.
BinaryBufferOStream::BinaryBufferOStream()
    : BinaryBuffer(Uninitialised{}), llvm::raw_pwrite_stream(/*Unbuffered=*/true) {
  initHeapBytes(nullptr, 0);
}

// Writes append after the zeros: with 16 of them the first write lands at offset 16, and pwrite
// can fill the gap later.
BinaryBufferOStream::BinaryBufferOStream(size_t zeroBytes)
    : BinaryBuffer(Uninitialised{}), llvm::raw_pwrite_stream(/*Unbuffered=*/true) {
  initHeapBytes(nullptr, zeroBytes);
}

BinaryBufferOStream::BinaryBufferOStream(llvm::sys::fs::mapped_file_region region, llvm::StringRef path)
    : BinaryBuffer(Uninitialised{}), llvm::raw_pwrite_stream(/*Unbuffered=*/true) {
  initMappedFile(std::move(region), path);
}

// The stream base goes first, while the storage still exists.
BinaryBufferOStream::~BinaryBufferOStream() = default;

void BinaryBufferOStream::write_impl(const char *ptr, size_t size) {
  switch (kind) {
  case HeapBytes:
    as<HeapBytesStorage>().bytes.append(ptr, size);
    return;
  case MappedFile: {
    auto &mapped = as<MappedFileStorage>();
    size_t used = size_t(mapped.cursor - mapped.region.data());
    // Compares with the room left, so a huge size cannot wrap: with 90 of 100 bytes used, 20 > 10
    // stops before anything is copied.
    if (size > mapped.region.size() - used)
      fatalInternalError("write past the end of a mapped binary buffer");
    std::memcpy(mapped.cursor, ptr, size);
    mapped.cursor += size;
    return;
  }
  default:
    // Memory buffers and shared bytes are read-only.
    std::abort();
  }
}

uint64_t BinaryBufferOStream::current_pos() const {
  switch (kind) {
  case HeapBytes:
    return as<HeapBytesStorage>().bytes.size();
  case MappedFile: {
    const auto &mapped = as<MappedFileStorage>();
    return uint64_t(mapped.cursor - mapped.region.const_data());
  }
  default:
    return size();
  }
}

// Leaves the cursor and the length alone. For a mapped file the limit is the whole region, so
// bytes beyond the cursor can be patched too. With a limit of 100, offset 96 and size 8 fail,
// since 8 > 4.
void BinaryBufferOStream::pwrite_impl(const char *ptr, size_t size, uint64_t offset) {
  char *target;
  size_t limit;
  switch (kind) {
  case HeapBytes: {
    AlignedBytes &bytes = as<HeapBytesStorage>().bytes;
    target = bytes.data();
    limit = bytes.size();
    break;
  }
  case MappedFile: {
    auto &mapped = as<MappedFileStorage>();
    target = mapped.region.data();
    limit = mapped.region.size();
    break;
  }
  default:
    std::abort();
  }
  // A positional write only patches bytes already there.
  if (offset > limit || size > limit - offset)
    fatalInternalError("positional write past the end of a binary buffer");
  std::memcpy(target + offset, ptr, size);
}

// On success the caller owns the open descriptor; the failures after opening close it here.
Result<MappableFile> openFileForMapping(llvm::StringRef path, bool readOnly) {
  int fd = -1;
  std::error_code ec;
  if (readOnly) {
    llvm::Expected<llvm::sys::fs::file_t> opened = llvm::sys::fs::openNativeFileForRead(path);
    if (!opened)
      return makeErrorMessage(llvm::toString(opened.takeError()));
    fd = *opened;
  } else {
    // Creates a missing file but keeps the contents of an existing one.
    ec = llvm::sys::fs::openFileForReadWrite(path, fd, llvm::sys::fs::CD_OpenAlways, llvm::sys::fs::OF_None, 0666);
    if (ec)
      return makeErrorMessage(ec.message());
  }
  MappableFile file{fd, {}};
  // Queries the descriptor, not the path, so the status describes the file actually opened even if
  // the path changes meanwhile.
  if ((ec = llvm::sys::fs::status(fd, file.status))) {
    ::close(fd);
    return makeErrorMessage(ec.message());
  }
  llvm::sys::fs::file_type type = file.status.type();
  // Directories, pipes and character devices are turned away here, before a caller tries to map
  // them.
  if (type != llvm::sys::fs::file_type::regular_file && type != llvm::sys::fs::file_type::block_file) {
    ::close(fd);
    return Result<MappableFile>::error("cannot map file that is not an actual file or block device");
  }
  return file;
}

} // namespace Q
