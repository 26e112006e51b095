//===- init/ProfileWriter.cpp - Trace-event profiles of CPU devices -------===//
#include "init/ProfileWriter.h"

#include "runtime/CPUDeviceProfileHooks.h"

#include "platform/globals/NexoGlobals.h"
#include "platform/globals/ProfilerContext.h"
#include "runtime/Support.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/JSON.h"
#include "llvm/Support/raw_ostream.h"

#include <algorithm>
#include <mutex>

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace Q::Init {

using namespace ProfilingDetail;

// Turns the records that threads left in the process profiler context into one sorted list of
// entries, and prints that list as trace-event JSON and as a text table. Collection runs under the
// context's mutex: begins are gathered and given their ancestors' names, ends are matched to them,
// then samples and debug messages join and everything is sorted. Releasing the context frees the
// records, so profiles have to be written first. A hook table installed at load time gives CPU
// device teardown access to both steps.
static_assert(offsetof(GlobalProfilerContext, processName) == 8);
static_assert(offsetof(GlobalProfilerContext, processId) == 24);
static_assert(offsetof(GlobalProfilerContext, beginningOfTime) == 32);
static_assert(offsetof(GlobalProfilerContext, baseTime) == 40);
static_assert(offsetof(GlobalProfilerContext, mutex) == 48);
static_assert(offsetof(GlobalProfilerContext, threadBuffers) == 96);
static_assert(offsetof(GlobalProfilerContext, registeredWords) == 128);
static_assert(offsetof(GlobalProfilerContext, inputShapes) == 152);
static_assert(offsetof(ShapeTexts, size) == 8 && offsetof(ShapeTexts, inlineStorage) == 16);
// The size adds up as 8 bytes for kind with its padding, 56 for seven 64-bit fields, 64 for two
// 32-byte strings and 8 for value. A new field, or a standard library with another string size,
// stops the build here.
static_assert(sizeof(TraceEntry) == 136);

std::string formatTraceName(const char *text, uint64_t length, uint64_t tag) {
  std::string display = text ? std::string(text, size_t(length)) : std::string();
  // A tag of 21, if below NoNameTag, gives 21 / 4 = 5, so "conv" is shown as "conv:5". Tags from
  // NoNameTag upward leave the text alone.
  if (tag < NoNameTag) {
    std::string number = std::to_string(tag / 4);
    display = display.empty() ? number : display + ":" + number;
  }
  return display;
}

static std::string displayName(const TraceNameRecord &name) {
  return formatTraceName(name.text, name.length, name.tag);
}

namespace {
// Holds the context's mutex for one scope. The context must outlive the lock, because the
// destructor unlocks through the stored reference.
struct ContextLock {
  explicit ContextLock(GlobalProfilerContext &c) : c(c) { pthread_mutex_lock(&c.mutex); }
  ~ContextLock() { pthread_mutex_unlock(&c.mutex); }
  GlobalProfilerContext &c;
};

/// Joins an ancestor's text in front of \p text.
std::string prefixTraceName(const std::string &ancestor, const std::string &text) {
  // An empty side adds no slash, so an unnamed ancestor leaves no gap in the path.
  if (ancestor.empty())
    return text;
  if (text.empty())
    return ancestor;
  return ancestor + "/" + text;
}
} // namespace

std::vector<TraceEntry> collectTraceEntries(GlobalProfilerContext &context) {
  ContextLock lock(context);
  constexpr int MaxAncestors = 2;

  // Every record becomes at most one entry: reserve once, so a profile of
  // millions of events is never copied while it is collected.
  uint64_t beginCount = 0, recordCount = 0;
  // Duplicate begins and unmatched ends are counted too, so the sum is an upper bound. A further
  // record list that yields entries has to be added to it.
  for (const ThreadBuffer *buffer : context.threadBuffers) {
    beginCount += buffer->begins.total;
    recordCount += buffer->begins.total + buffer->ends.total + buffer->samples.total + buffer->debugMessages.total;
  }
  std::vector<TraceEntry> entries;
  entries.reserve(size_t(recordCount));

  // Begin events by id, in the order they were recorded.
  llvm::DenseMap<uint64_t, size_t> beginIndex;
  // The map takes an unsigned count, so the 64-bit total is capped before the cast, which could
  // otherwise wrap to a small number. It is only a size hint: the map still grows on demand.
  beginIndex.reserve(unsigned(std::min<uint64_t>(beginCount, UINT32_MAX / 2)));
  for (ThreadBuffer *buffer : context.threadBuffers)
    buffer->begins.forEach<BeginRecord>([&](const BeginRecord &r) {
      if (!beginIndex.try_emplace(r.id, entries.size()).second)
        return; // a later begin with a known id is dropped
      TraceEntry &e = entries.emplace_back();
      e.kind = TraceEntry::Begin;
      e.carried = r.carried;
      e.id = r.id;
      e.parentId = r.parentId;
      e.start = r.startTime;
      e.name = displayName(r.name);
      e.detail = displayName(r.detail);
    });
  // Up to here the vector holds begins only. The prefix pass relies on that, so ends, samples and
  // debug messages must be appended later.
  size_t beginEntries = entries.size();

  // Prefix every name from its ancestors' own names, so the result does not
  // depend on the order entries are visited in: outer, outer/mid,
  // outer/mid/inner. New names are collected first and applied after, so
  // every ancestor is read unprefixed.
  std::vector<std::pair<size_t, std::pair<std::string, std::string>>> prefixed;
  for (size_t i = 0; i < beginEntries; ++i) {
    const TraceEntry &entry = entries[i];
    if (entry.parentId == 0)
      continue;
    uint64_t parentId = entry.parentId;
    size_t ancestors[MaxAncestors];
    int found = 0;
    // Climbs from the parent upward and stops at a root, at an unknown id or after two steps. The
    // child id follows one step behind, so the warning names the event whose parent is missing.
    // The step limit also ends the walk when parent ids form a loop.
    for (uint64_t child = entry.id; parentId != 0 && found < MaxAncestors;) {
      auto it = beginIndex.find(parentId);
      if (it == beginIndex.end()) {
        llvm::errs() << "PROFILING: WARNING: BeginEvent " << child << " '" << entries[beginIndex[child]].name
                     << "' has invalid parent id " << parentId << "\n";
        break;
      }
      ancestors[found++] = it->second;
      child = parentId;
      parentId = entries[it->second].parentId;
    }
    if (found == MaxAncestors && parentId != 0)
      llvm::errs() << "PROFILING: WARNING: BeginEvent " << entry.id << " '" << entry.name << "' has more than "
                   << MaxAncestors << " parents\n";
    if (found == 0)
      continue;
    std::string name = entry.name, detail = entry.detail;
    // The nearest ancestor goes on first: "inner" grows to "mid/inner", then to "outer/mid/inner".
    // If "outer" has a parent itself, that name is left out. Details are joined separately from
    // names.
    for (int a = 0; a < found; ++a) {
      name = prefixTraceName(entries[ancestors[a]].name, name);
      detail = prefixTraceName(entries[ancestors[a]].detail, detail);
    }
    prefixed.push_back({i, {std::move(name), std::move(detail)}});
  }
  for (auto &[index, texts] : prefixed) {
    entries[index].name = std::move(texts.first);
    entries[index].detail = std::move(texts.second);
  }
  prefixed = {};

  // Close begin events with their end records.
  llvm::DenseMap<uint64_t, size_t> endIndex;
  endIndex.reserve(unsigned(std::min<uint64_t>(beginCount, UINT32_MAX / 2)));
  for (ThreadBuffer *buffer : context.threadBuffers)
    buffer->ends.forEach<EndRecord>([&](const EndRecord &r) {
      auto it = beginIndex.find(r.beginId);
      if (it == beginIndex.end()) {
        llvm::errs() << "PROFILING: WARNING: EndEvent " << r.beginId << " has no matching BeginEvent\n";
        return;
      }
      size_t beginAt = it->second;
      {
        // The begin takes the thread of the buffer that holds its end; without an end it keeps
        // thread id 0. A repeated end overwrites these values but adds no second End entry.
        TraceEntry &begin = entries[beginAt];
        begin.threadId = buffer->threadId;
        begin.end = r.endTime;
        begin.duration = r.endTime - begin.start;
      }
      if (!endIndex.try_emplace(r.beginId, entries.size()).second)
        return;
      TraceEntry &e = entries.emplace_back(); // reserved: begin stays valid
      const TraceEntry &begin = entries[beginAt];
      e.kind = TraceEntry::End;
      e.carried = r.carried;
      e.id = r.beginId;
      e.threadId = buffer->threadId;
      // An End entry is sorted by its end time. The name and detail it copies from the begin are
      // already prefixed, so this pass has to follow the prefix pass.
      e.start = e.end = r.endTime;
      e.parentId = begin.parentId;
      e.name = begin.name;
      e.detail = begin.detail;
      e.duration = begin.duration;
    });

  for (ThreadBuffer *buffer : context.threadBuffers) {
    buffer->samples.forEach<SampleRecord>([&](const SampleRecord &r) {
      TraceEntry &e = entries.emplace_back();
      e.kind = TraceEntry::Sample;
      e.carried = r.carried;
      e.threadId = buffer->threadId;
      e.start = e.end = r.time;
      e.name = displayName(r.name);
      e.value = r.value;
    });
    buffer->debugMessages.forEach<DebugRecord>([&](const DebugRecord &r) {
      TraceEntry &e = entries.emplace_back();
      e.kind = TraceEntry::Debug;
      e.carried = r.carried;
      e.threadId = buffer->threadId;
      e.start = e.end = r.time;
      // The text is copied because the recorded message stays with its buffer and is freed when
      // the context is released.
      e.name = r.message ? std::string(r.message, size_t(r.length)) : std::string();
    });
  }

  // Sort small keys stably, then move each entry once into its place (a
  // profile can be hundreds of megabytes: it is not copied).
  struct SortKey {
    int64_t start;
    int64_t threadId;
    size_t index;
  };
  std::vector<SortKey> keys(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    keys[i] = {entries[i].start, entries[i].threadId, i};
  // On a tie the collection order decides, and there begins precede ends: a zero-length event on
  // one thread lists its begin first.
  std::stable_sort(keys.begin(), keys.end(), [](const SortKey &a, const SortKey &b) {
    return a.start != b.start ? a.start < b.start : a.threadId < b.threadId;
  });
  // Position p takes the entry at keys[p].index: follow each cycle of that
  // permutation once, moving every entry a single time.
  std::vector<bool> placed(entries.size());
  for (size_t first = 0; first < entries.size(); ++first) {
    if (placed[first])
      continue;
    // With source indexes [2, 0, 1], entry 0 is held aside, slot 0 takes entry 2, slot 2 takes
    // entry 1 and slot 1 takes the held entry. An entry already in place is moved out and straight
    // back.
    TraceEntry held = std::move(entries[first]);
    size_t position = first;
    while (true) {
      placed[position] = true;
      size_t source = keys[position].index;
      if (source == first) {
        entries[position] = std::move(held);
        break;
      }
      entries[position] = std::move(entries[source]);
      position = source;
    }
  }
  return entries;
}

static void writeMetadata(llvm::json::OStream &json, int32_t pid, int64_t tid, llvm::StringRef kind,
                          llvm::StringRef name) {
  // Metadata events label a process or thread rather than mark a moment, hence the fixed ts of 0.
  // The kind goes into "name" and the label itself into "args".
  json.object([&] {
    json.attribute("cat", "");
    json.attribute("pid", pid);
    json.attribute("tid", tid);
    json.attribute("ts", 0);
    json.attribute("ph", "M");
    json.attribute("name", kind);
    json.attributeObject("args", [&] { json.attribute("name", llvm::json::fixUTF8(name)); });
  });
}

void writeTraceJSON(const GlobalProfilerContext &context, llvm::raw_ostream &os,
                    const std::vector<TraceEntry> &entries) {
  llvm::json::OStream json(os);
  auto text = [](const std::string &s) { return llvm::json::fixUTF8(s); };
  json.object([&] {
    json.attributeArray("traceEvents", [&] {
      for (const TraceEntry &e : entries) {
        bool isSample = e.kind == TraceEntry::Sample;
        // End entries and debug messages are left out, since an "X" event already carries its
        // duration; the text table lists them. An unmatched begin passes only when the minimum is
        // not above 0.
        bool isWrittenBegin = e.kind == TraceEntry::Begin && e.duration >= context.minimumDuration;
        if (!isSample && !isWrittenBegin)
          continue;
        json.object([&] {
          json.attribute("pid", context.processId);
          json.attribute("tid", e.threadId);
          json.attribute("ph", isSample ? "C" : "X");
          // Dividing as double keeps the fraction: an offset of 2500 is written as 2.5, while the
          // text table divides integers and shows 2.
          json.attribute("ts", double(e.start - context.baseTime) / 1000.0);
          // An unmatched begin has no end: its duration stays 0.
          json.attribute("dur", double(e.duration) / 1000.0);
          json.attribute("name", text(e.name));
          if (isSample)
            json.attributeObject("args", [&] { json.attribute("value", e.value); });
          else if (!e.detail.empty())
            json.attributeObject("args", [&] { json.attribute("detail", text(e.detail)); });
        });
      }
      llvm::StringRef processName(context.processName ? context.processName : "", size_t(context.processNameLength));
      writeMetadata(json, context.processId, context.processId, "process_name", processName);
      for (const ThreadBuffer *buffer : context.threadBuffers)
        writeMetadata(json, context.processId, buffer->threadId, "thread_name",
                      llvm::StringRef(buffer->name ? buffer->name : "", size_t(buffer->nameLength)));
    });
    json.attribute("beginningOfTime", context.beginningOfTime / 1000);
    json.attributeObject("tensorInfo", [&] {
      json.attributeArray("inputShapes", [&] {
        for (const std::string &shape : context.inputShapes)
          json.value(text(shape));
      });
    });
    json.attributeObject("versionInfo", [&] {
      const BuildInfo &build = getBuildInfo();
      json.attribute("vorlant-git-sha", build.sourceRevision);
      json.attribute("vorlant-build-type", build.buildKind);
      json.attribute("vorlant-profiling-level", "00");
    });
  });
  os.flush();
}

void writeTraceText(const GlobalProfilerContext &context, llvm::raw_ostream &os,
                    const std::vector<TraceEntry> &entries) {
  // Indexed by the numeric value of the entry's kind, so the order must follow the enum. The mask
  // keeps the index within the four labels.
  static const char *const Labels[] = {"BEG  ", "END  ", "SAM  ", "DBG  "};
  os << "Thread   Start(us)  B/E     Dur(us)  Name/Detail\n";
  os << "------  ----------  ---  ----------  ------------------------------\n";
  for (const TraceEntry &e : entries) {
    os << llvm::format("%6d  %10ld  ", int32_t(e.threadId), long((e.start - context.baseTime) / 1000));
    os << Labels[e.kind & 3];
    os << llvm::format("%10ld  ", long(e.duration / 1000));
    os << e.name;
    if (e.kind == TraceEntry::Sample)
      os << e.value;
    if (!e.detail.empty())
      os << "/" << e.detail;
    os << "\n";
  }
  os.flush();
}

/// Reports a failed write of \p os as the error "could not write NAME(...)".
static Result<void> takeWriteError(llvm::raw_fd_ostream &os, const std::string &fileName) {
  // The stream's destructor ends the process if a write error is still set. The message is read
  // first and the error then cleared, so the caller gets a Result instead.
  if (!os.has_error())
    return Result<void>::success();
  std::string message = os.error().message();
  os.clear_error();
  return makeErrorMessage("could not write " + fileName + "(" + message + ")");
}

/// Writes one output; "-" is standard output, which is flushed and stays
/// open for the host.
template <typename Writer>
static Result<void> writeTraceOutput(const std::string &fileName, llvm::StringRef what, size_t count, Writer write) {
  llvm::errs() << "PROFILE: INFO: Writing " << count << " entries to " << what << " " << fileName << "\n";
  if (fileName == "-") {
    llvm::raw_fd_ostream &os = llvm::outs();
    write(os);
    os.flush();
    return takeWriteError(os, fileName);
  }
  std::error_code ec;
  llvm::raw_fd_ostream os(fileName, ec, llvm::sys::fs::OF_Text);
  if (ec)
    return makeErrorMessage("could not open " + fileName + "(" + ec.message() + ")");
  write(os);
  // Closing flushes the buffered rest and records a failure, so it has to come before the error
  // check.
  os.close();
  return takeWriteError(os, fileName);
}

Result<void> writeTraceFiles(std::string baseName, llvm::StringRef fallback) {
  GlobalProfilerContext &context = *Globals::getGlobalProfilerContext();
  llvm::errs() << "PROFILE: INFO: Preparing entries\n";
  std::vector<TraceEntry> entries = collectTraceEntries(context);

  if (baseName.empty())
    baseName = fallback == "-" ? std::string("out") : fallback.str();
  bool toStdout = baseName == "-";

  Result<void> json = writeTraceOutput(toStdout ? "-" : baseName + ".time-trace", "JSON", entries.size(),
                                       [&](llvm::raw_ostream &os) { writeTraceJSON(context, os, entries); });
  // A failed JSON output ends the call, and the text table is not attempted.
  if (!json)
    return json;
  return writeTraceOutput(toStdout ? "-" : baseName + ".time-events.txt", "text", entries.size(),
                          [&](llvm::raw_ostream &os) { writeTraceText(context, os, entries); });
}

void releaseGlobalProfilerContext() {
  // Swapping in null first means that only the caller that received the pointer frees the context;
  // a second call gets null and returns.
  GlobalProfilerContext *context = Globals::exchangeGlobalProfilerContext(nullptr);
  if (!context)
    return;
  {
    // The registered words are set to null before anything is freed, so they keep no pointer past
    // this point. The scope ends before the mutex is destroyed, because destroying a locked mutex
    // is undefined.
    ContextLock lock(*context);
    context->registeredWords.forEach([](void **word) { __atomic_store_n(word, nullptr, __ATOMIC_RELEASE); });
  }
  context->inputShapes.clear();
  context->registeredWords.clear();
  for (ThreadBuffer *buffer : context->threadBuffers) {
    for (RecordList *list : {&buffer->begins, &buffer->ends, &buffer->samples})
      list->freeChunks();
    // The message pointers are stored in the records, so the texts go before the chunks.
    buffer->debugMessages.forEach<DebugRecord>([](const DebugRecord &r) { std::free(const_cast<char *>(r.message)); });
    buffer->debugMessages.freeChunks();
    std::free(const_cast<char *>(buffer->name));
    delete buffer;
  }
  context->threadBuffers.clear();
  // Process and thread names are released with free, so whoever sets them must allocate with
  // malloc or a relative such as strdup.
  std::free(const_cast<char *>(context->processName));
  pthread_mutex_destroy(&context->mutex);
  delete context;
}

namespace {
// With "-" as fallback, an empty base name gives out.time-trace and out.time-events.txt. Failure
// is fatal, as the hook returns nothing.
void writeDeviceProfile(const std::string &baseName) {
  Result<void> written = writeTraceFiles(baseName, "-");
  if (!written)
    fatalInternalError(llvm::Twine("unable to write time trace profile\n") + written.errorText());
}

// The installer receives this table's address, so it has static storage.
const Corvel::CPUDeviceProfileHooks DeviceProfileHooks{&writeDeviceProfile, &releaseGlobalProfilerContext};

/// A CPU device's teardown writes its profile through the hooks from the
/// moment the library is loaded, as the target registries are filled.
[[maybe_unused]] const bool DeviceProfileHooksInstalled = (Corvel::setCPUDeviceProfileHooks(&DeviceProfileHooks), true);
} // namespace

} // namespace Q::Init
