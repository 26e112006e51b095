//===- platform/globals/ProfilerContext.h - Recorded profile events -*- C++ -*-===//
//
// The process-wide profiler context that the globals library holds while a
// CPU device profiles: recording libraries append timed events to per-thread
// buffers, and the runtime library turns them into trace files when the
// device is torn down. The layout is shared by every library of the product.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_GLOBALS_PROFILERCONTEXT_H
#define XELRT_PLATFORM_GLOBALS_PROFILERCONTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <vector>

namespace Q::ProfilingDetail {

/// A name as recorded: text (may be null), length, and a tag word. Tags
/// below 0xfffffffffffffffc are shown as ":" and tag / 4 after the text.
struct TraceNameRecord {
  const char *text;
  uint64_t length;
  uint64_t tag;
};
constexpr uint64_t NoNameTag = 0xfffffffffffffffcull;

struct BeginRecord {
  uint64_t carried;
  uint64_t id;
  uint64_t parentId; // 0: none
  int64_t startTime;
  TraceNameRecord name;
  TraceNameRecord detail;
  uint64_t reserved[6];
};
struct EndRecord {
  uint64_t carried;
  uint64_t beginId;
  int64_t endTime;
  uint64_t reserved[6];
};
struct SampleRecord {
  uint64_t carried;
  int64_t time;
  uint64_t value;
  TraceNameRecord name;
};
struct DebugRecord {
  uint64_t carried;
  int64_t time;
  const char *message; // owned by the thread buffer (malloc)
  uint64_t length;
  uint64_t reserved[2];
};
static_assert(sizeof(BeginRecord) == 128 && sizeof(EndRecord) == 72);
static_assert(sizeof(SampleRecord) == 48 && sizeof(DebugRecord) == 48);

/// A block of records of one kind; every chunk holds up to RecordsPerChunk.
struct RecordChunk {
  RecordChunk *next;
  void *records;
  uint32_t count;
};
constexpr uint32_t RecordsPerChunk = 1024;

struct RecordList {
  RecordChunk *head = nullptr;
  RecordChunk *tail = nullptr;
  uint64_t total = 0;

  template <typename Record> Record &append() {
    if (!tail || tail->count == RecordsPerChunk) {
      auto *chunk = static_cast<RecordChunk *>(std::calloc(1, sizeof(RecordChunk)));
      chunk->records = std::calloc(RecordsPerChunk, sizeof(Record));
      (tail ? tail->next : head) = chunk;
      tail = chunk;
    }
    ++total;
    return static_cast<Record *>(tail->records)[tail->count++];
  }
  template <typename Record, typename Fn> void forEach(Fn fn) const {
    for (RecordChunk *chunk = head; chunk; chunk = chunk->next)
      for (uint32_t i = 0; i < chunk->count; ++i)
        fn(static_cast<const Record *>(chunk->records)[i]);
  }
  void freeChunks() {
    for (RecordChunk *chunk = head; chunk;) {
      RecordChunk *next = chunk->next;
      std::free(chunk->records);
      std::free(chunk);
      chunk = next;
    }
    head = tail = nullptr;
    total = 0;
  }
};

/// Events of one recording thread.
struct ThreadBuffer {
  int64_t threadId = 0;
  const char *name = nullptr; // owned (malloc)
  uint64_t nameLength = 0;
  uint8_t reserved[88] = {};
  RecordList begins;
  RecordList ends;
  RecordList samples;
  RecordList debugMessages;
};
static_assert(offsetof(ThreadBuffer, begins) == 112 && offsetof(ThreadBuffer, ends) == 136);
static_assert(offsetof(ThreadBuffer, samples) == 160 && offsetof(ThreadBuffer, debugMessages) == 184);

/// Addresses of pointer-sized words outside the context that point into it;
/// they are cleared when the context goes away. Open addressing with linear
/// probing.
struct RegisteredWords {
  void ***buckets = nullptr;
  uint64_t *occupied = nullptr; // one bit per bucket
  uint32_t count = 0;
  uint32_t bucketCount = 0;

  bool isOccupied(uint32_t i) const { return occupied[i / 64] >> (i % 64) & 1; }
  void insert(void **word) {
    if (uint64_t(count + 1) * 4 > uint64_t(bucketCount) * 3)
      grow();
    uint32_t i = uint32_t((reinterpret_cast<uintptr_t>(word) >> 3) % bucketCount);
    while (isOccupied(i)) {
      if (buckets[i] == word)
        return;
      i = (i + 1) % bucketCount;
    }
    buckets[i] = word;
    occupied[i / 64] |= uint64_t(1) << (i % 64);
    ++count;
  }
  template <typename Fn> void forEach(Fn fn) const {
    for (uint32_t i = 0; i < bucketCount; ++i)
      if (isOccupied(i))
        fn(buckets[i]);
  }
  bool contains(void **word) const {
    bool found = false;
    forEach([&](void **w) { found |= w == word; });
    return found;
  }
  /// Removes \p word: the set is rebuilt without it (it holds one word per
  /// recording thread, so this stays small).
  void erase(void **word) {
    RegisteredWords rest;
    forEach([&](void **w) {
      if (w != word)
        rest.insert(w);
    });
    clear();
    *this = rest;
  }
  void clear() {
    std::free(buckets);
    std::free(occupied);
    buckets = nullptr;
    occupied = nullptr;
    count = bucketCount = 0;
  }

private:
  void grow() {
    RegisteredWords bigger;
    bigger.bucketCount = bucketCount ? bucketCount * 2 : 64;
    bigger.buckets = static_cast<void ***>(std::calloc(bigger.bucketCount, sizeof(void **)));
    bigger.occupied = static_cast<uint64_t *>(std::calloc((bigger.bucketCount + 63) / 64, 8));
    forEach([&](void **word) { bigger.insert(word); });
    clear();
    *this = bigger;
  }
};

/// Texts in a vector with inline room for four.
struct ShapeTexts {
  std::string *data = inlineStorage;
  uint32_t size = 0;
  uint32_t capacity = 4;
  std::string inlineStorage[4];

  ShapeTexts() = default;
  ShapeTexts(const ShapeTexts &) = delete;
  ShapeTexts &operator=(const ShapeTexts &) = delete;
  ~ShapeTexts() { clear(); }

  void push_back(std::string text) {
    if (size == capacity) {
      auto *grown = new std::string[capacity * 2];
      for (uint32_t i = 0; i < size; ++i)
        grown[i] = std::move(data[i]);
      if (data != inlineStorage)
        delete[] data;
      data = grown;
      capacity *= 2;
    }
    data[size++] = std::move(text);
  }
  void clear() {
    if (data != inlineStorage)
      delete[] data;
    else
      for (auto &text : inlineStorage)
        text.clear();
    data = inlineStorage;
    size = 0;
    capacity = 4;
  }
  const std::string *begin() const { return data; }
  const std::string *end() const { return data + size; }
};

struct GlobalProfilerContext {
  int64_t minimumDuration = 0; // shortest begin event written to the JSON
  const char *processName = nullptr;
  uint64_t processNameLength = 0;
  int32_t processId = 0;
  int64_t beginningOfTime = 0; // wall clock, nanoseconds
  int64_t baseTime = 0;        // timestamps are relative to this
  pthread_mutex_t mutex;
  uint8_t padding0[48 - sizeof(pthread_mutex_t)];
  std::vector<ThreadBuffer *> threadBuffers;
  uint8_t padding1[8];
  RegisteredWords registeredWords;
  ShapeTexts inputShapes;
};

} // namespace Q::ProfilingDetail

#endif
