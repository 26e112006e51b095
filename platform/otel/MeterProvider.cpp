//===- platform/otel/MeterProvider.cpp - The metrics SDK ------------------===//
#include "platform/otel/MeterProvider.h"

#include "platform/otel/InternalLog.h"

#include <algorithm>
#include <map>

namespace otel::sdk {

namespace {

uint64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// The running sum or histogram of one attribute set.
struct Aggregate {
  // Which fields are live depends on the aggregation: a sum uses longSum or doubleSum, chosen by
  // the instrument's value type, and a histogram uses the rest. The counts vector stays empty
  // until the first histogram value arrives.
  int64_t longSum = 0;
  double doubleSum = 0;
  std::vector<uint64_t> counts;
  double sum = 0, min = 0, max = 0;
  uint64_t count = 0;
};

/// What one instrument (through one view) has recorded.
class Storage {
public:
  Storage(InstrumentDescriptor descriptor, AggregationType aggregation,
          std::shared_ptr<const HistogramAggregationConfig> histogram)
      : descriptor(std::move(descriptor)), aggregation(aggregation), histogram(std::move(histogram)),
        startTime(nowNanos()) {}

  // The aggregate is picked by attribute set, then either added to or bucketed. The mutex is held
  // throughout, so a concurrent collect() sees a whole update, never a bucket raised without its
  // count.
  template <typename T> void record(T value, Attributes attributes) {
    if (aggregation == AggregationType::Drop)
      return;
    std::lock_guard<std::mutex> lock(mutex);
    // Recordings without attributes bypass the map and so skip building an owned key.
    Aggregate &aggregate = attributes.empty() ? unattributed : attributed[ownedAttributes(attributes)];
    if (attributes.empty())
      unattributedUsed = true;
    if (aggregation == AggregationType::Sum) {
      if constexpr (std::is_integral_v<T>)
        aggregate.longSum += static_cast<int64_t>(value);
      else
        aggregate.doubleSum += value;
      return;
    }
    // Integer values are converted too, so one set of double bounds serves both value types.
    double v = static_cast<double>(value);
    const std::vector<double> &bounds = histogram->boundaries;
    // N bounds need N + 1 buckets; the last takes values above every bound. The 15 default bounds
    // give 16 buckets.
    if (aggregate.counts.empty())
      aggregate.counts.assign(bounds.size() + 1, 0);
    // lower_bound finds the first bound that is not less than v, which makes bounds inclusive.
    // With the default bounds, 5 goes to bucket 1, 7 to bucket 2 (bound 10) and 20000 to bucket
    // 15, the extra one. The bounds must be ascending for this search.
    ++aggregate.counts[std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin()];
    // The first value must set both minimum and maximum, as their initial 0 is not a recorded
    // value. These tests therefore have to run before count is incremented.
    if (aggregate.count == 0 || v < aggregate.min)
      aggregate.min = v;
    if (aggregate.count == 0 || v > aggregate.max)
      aggregate.max = v;
    aggregate.sum += v;
    ++aggregate.count;
  }

  /// The cumulative points, or nothing when nothing was recorded.
  bool collect(MetricData &out, uint64_t endTime) {
    std::lock_guard<std::mutex> lock(mutex);
    if (aggregation == AggregationType::Drop || (!unattributedUsed && attributed.empty()))
      return false;
    out.descriptor = descriptor;
    out.temporality = AggregationTemporality::Cumulative;
    out.startTime = startTime;
    out.endTime = endTime;
    if (unattributedUsed)
      out.points.push_back({{}, point(unattributed)});
    for (const auto &[attributes, aggregate] : attributed)
      out.points.push_back({attributes, point(aggregate)});
    return true;
  }

private:
  static AttributeMap ownedAttributes(Attributes attributes) {
    AttributeMap map;
    // When a key is given twice, the last value wins.
    for (const KeyValue &attribute : attributes)
      map.insert_or_assign(std::string(attribute.key), toOwned(attribute.value));
    return map;
  }

  std::variant<SumPointData, HistogramPointData> point(const Aggregate &aggregate) const {
    if (aggregation == AggregationType::Sum) {
      SumPointData sum;
      // This choice must agree with the branch on T in record(). It does because the meter's
      // Create functions set the value type and the template argument together.
      if (descriptor.valueType == InstrumentValueType::Long)
        sum.value = aggregate.longSum;
      else
        sum.value = aggregate.doubleSum;
      return sum;
    }
    HistogramPointData data;
    data.boundaries = histogram->boundaries;
    data.counts = aggregate.counts;
    // Keeps counts one longer than boundaries even for an aggregate whose buckets were never
    // allocated.
    data.counts.resize(data.boundaries.size() + 1, 0);
    data.sum = aggregate.sum;
    data.min = aggregate.min;
    data.max = aggregate.max;
    data.count = aggregate.count;
    data.recordMinMax = histogram->recordMinMax;
    return data;
  }

  InstrumentDescriptor descriptor;
  AggregationType aggregation;
  std::shared_ptr<const HistogramAggregationConfig> histogram;
  // Taken once at construction, so successive collections report the same start and a growing end.
  uint64_t startTime;
  std::mutex mutex;
  Aggregate unattributed;
  // Tells "nothing recorded" from "recorded zero": a counter that only saw Add(0) still reports a
  // point.
  bool unattributedUsed = false;
  std::map<AttributeMap, Aggregate> attributed;
};

using Storages = std::vector<std::shared_ptr<Storage>>;

/// Records \p value in every storage of an instrument; negative and NaN
/// floating-point values are not recorded (the API allows none).
template <typename T> void recordInAll(const Storages &storages, T value, Attributes attributes) {
  // NaN compares false with everything, so the negated >= rejects it together with the negative
  // values. Integral types skip the test.
  if constexpr (!std::is_integral_v<T>)
    if (!(value >= 0))
      return;
  for (const auto &storage : storages)
    storage->record(value, attributes);
}

template <typename T> class SyncCounter final : public Counter<T> {
public:
  explicit SyncCounter(Storages storages) : storages(std::move(storages)) {}
  void Add(T value, Attributes attributes) noexcept override { recordInAll(storages, value, attributes); }

private:
  Storages storages;
};

template <typename T> class SyncHistogram final : public Histogram<T> {
public:
  explicit SyncHistogram(Storages storages) : storages(std::move(storages)) {}
  void Record(T value, Attributes attributes) noexcept override { recordInAll(storages, value, attributes); }

private:
  Storages storages;
};

} // namespace

const std::vector<double> &defaultHistogramBoundaries() {
  // Allocated once and never freed, so the reference stays usable even while static objects are
  // being destroyed at exit.
  static const std::vector<double> *bounds =
      new std::vector<double>{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return *bounds;
}

// An empty pattern becomes ".*" and so selects every name. A malformed pattern makes std::regex
// throw from this constructor.
InstrumentSelector::InstrumentSelector(InstrumentType type, std::string namePattern, std::string unit)
    : type(type), namePattern(namePattern.empty() ? std::string(".*") : namePattern, std::regex::ECMAScript),
      unit(std::move(unit)) {}

bool InstrumentSelector::matches(const InstrumentDescriptor &descriptor) const {
  // The cheap comparisons come first, so the regular expression runs only for instruments of the
  // right kind and unit. regex_match needs the whole name: "http" does not select "http.duration",
  // but "http.*" does.
  return descriptor.type == type && (unit.empty() || descriptor.unit == unit) &&
         std::regex_match(descriptor.name, namePattern);
}

MeterSelector::MeterSelector(std::string name, std::string version, std::string schemaUrl)
    : name(std::move(name)), version(std::move(version)), schemaUrl(std::move(schemaUrl)) {}

bool MeterSelector::matches(const InstrumentationScope &scope) const {
  return (name.empty() || name == scope.name) && (version.empty() || version == scope.version) &&
         (schemaUrl.empty() || schemaUrl == scope.schemaUrl);
}

// The registry takes ownership of all three. None may be null: find() calls through both
// selectors, and the meter reads the fields of each view it gets back.
void ViewRegistry::AddView(std::unique_ptr<InstrumentSelector> instrument, std::unique_ptr<MeterSelector> meter,
                           std::unique_ptr<View> view) {
  entries.push_back({std::move(instrument), std::move(meter), std::move(view)});
}

// All matching views are returned, not just the first. The pointers stay valid when more views are
// added, since each view has its own heap allocation that growing the vector does not move.
std::vector<const View *> ViewRegistry::find(const InstrumentDescriptor &descriptor,
                                             const InstrumentationScope &scope) const {
  std::vector<const View *> views;
  for (const Entry &entry : entries)
    if (entry.instrument->matches(descriptor) && entry.meter->matches(scope))
      views.push_back(entry.view.get());
  return views;
}

/// The provider's shared state: meters and readers reach it weakly.
class MeterContext {
public:
  // A null registry is replaced by an empty one, so later lookups need no null check.
  MeterContext(std::unique_ptr<ViewRegistry> views, Resource resource)
      : views(views ? std::move(views) : std::make_unique<ViewRegistry>()), resource(std::move(resource)) {}

  std::unique_ptr<ViewRegistry> views;
  Resource resource;
  // Guards the meter and reader lists and the shutdown flag. Callers copy a list and release the
  // mutex before calling into readers, because a reader's thread takes this same mutex to collect;
  // holding it while waiting for that thread would block both.
  std::mutex mutex;
  std::vector<std::shared_ptr<class SdkMeter>> meters;
  std::vector<std::shared_ptr<MetricReader>> readers;
  bool isShutdown = false;
};

// Creates instruments and keeps a share of every storage behind them. What an instrument recorded
// therefore is still reported after the instrument itself is destroyed.
class SdkMeter final : public Meter {
public:
  SdkMeter(InstrumentationScope scope, std::weak_ptr<MeterContext> context)
      : scope(std::move(scope)), context(std::move(context)) {}

  std::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(std::string_view name, std::string_view description,
                                                         std::string_view unit) noexcept override {
    return std::make_unique<SyncCounter<uint64_t>>(
        storagesFor({std::string(name), std::string(description), std::string(unit), InstrumentType::Counter,
                     InstrumentValueType::Long}));
  }
  std::unique_ptr<Counter<double>> CreateDoubleCounter(std::string_view name, std::string_view description,
                                                       std::string_view unit) noexcept override {
    return std::make_unique<SyncCounter<double>>(
        storagesFor({std::string(name), std::string(description), std::string(unit), InstrumentType::Counter,
                     InstrumentValueType::Double}));
  }
  std::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(std::string_view name, std::string_view description,
                                                             std::string_view unit) noexcept override {
    return std::make_unique<SyncHistogram<uint64_t>>(
        storagesFor({std::string(name), std::string(description), std::string(unit), InstrumentType::Histogram,
                     InstrumentValueType::Long}));
  }
  std::unique_ptr<Histogram<double>> CreateDoubleHistogram(std::string_view name, std::string_view description,
                                                           std::string_view unit) noexcept override {
    return std::make_unique<SyncHistogram<double>>(
        storagesFor({std::string(name), std::string(description), std::string(unit), InstrumentType::Histogram,
                     InstrumentValueType::Double}));
  }

  // The meter's mutex is taken first and each storage's own inside it. Storages with nothing to
  // report are left out.
  void collect(ScopeMetrics &out, uint64_t endTime) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &storage : storages) {
      MetricData data;
      if (storage->collect(data, endTime))
        out.metrics.push_back(std::move(data));
    }
  }

  // Collected data points at this member rather than copying it, so the meter has to outlive that
  // data.
  const InstrumentationScope scope;

private:
  // Makes one storage per matching view, or a single default one when no view matches. With two
  // matching views, one Add() updates two storages and two metrics are reported. A view with Drop
  // counts as a match, so it suppresses the default as well.
  Storages storagesFor(const InstrumentDescriptor &descriptor) {
    // Holding the context for the whole function keeps the raw View pointers below valid. If the
    // provider is already gone, no views are found and the defaults apply.
    std::shared_ptr<MeterContext> shared = context.lock();
    std::vector<const View *> views;
    if (shared)
      views = shared->views->find(descriptor, scope);
    Storages made;
    auto defaultHistogram = [] {
      auto config = std::make_shared<HistogramAggregationConfig>();
      config->boundaries = defaultHistogramBoundaries();
      return config;
    };
    if (views.empty()) {
      AggregationType aggregation =
          descriptor.type == InstrumentType::Counter ? AggregationType::Sum : AggregationType::Histogram;
      made.push_back(std::make_shared<Storage>(
          descriptor, aggregation, aggregation == AggregationType::Histogram ? defaultHistogram() : nullptr));
    }
    for (const View *view : views) {
      // Views override fields on a copy, so each one starts from the instrument's original
      // descriptor and not from the previous view's changes.
      InstrumentDescriptor renamed = descriptor;
      if (!view->name.empty())
        renamed.name = view->name;
      if (!view->description.empty())
        renamed.description = view->description;
      if (!view->unit.empty())
        renamed.unit = view->unit;
      AggregationType aggregation = view->aggregation;
      if (aggregation == AggregationType::Default)
        aggregation = descriptor.type == InstrumentType::Counter ? AggregationType::Sum : AggregationType::Histogram;
      std::shared_ptr<const HistogramAggregationConfig> config;
      if (aggregation == AggregationType::Histogram) {
        config = view->histogramConfig;
        if (!config)
          config = defaultHistogram();
      }
      made.push_back(std::make_shared<Storage>(std::move(renamed), aggregation, std::move(config)));
    }
    // Only the append needs the lock. The same storages go to the instrument, which writes them,
    // and to the meter, which reads them.
    std::lock_guard<std::mutex> lock(mutex);
    storages.insert(storages.end(), made.begin(), made.end());
    return made;
  }

  // Weak because the context owns the meters; a strong pointer here would form a cycle and neither
  // would be freed.
  std::weak_ptr<MeterContext> context;
  std::mutex mutex;
  Storages storages;
};

bool MetricReader::collect(ResourceMetrics &out, std::shared_ptr<MeterContext> &shared) const {
  // Locked into the caller's pointer, not a local one, because the resource and scope pointers
  // stored in the result refer to objects the context owns.
  shared = context.lock();
  if (!shared)
    return false;
  std::vector<std::shared_ptr<SdkMeter>> meters;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    meters = shared->meters;
  }
  out.resource = &shared->resource;
  // One end time is shared by every metric of this collection.
  uint64_t endTime = nowNanos();
  for (const auto &meter : meters) {
    ScopeMetrics scope;
    scope.scope = &meter->scope;
    meter->collect(scope, endTime);
    if (!scope.metrics.empty())
      out.scopeMetrics.push_back(std::move(scope));
  }
  return true;
}

PeriodicExportingMetricReader::PeriodicExportingMetricReader(std::unique_ptr<PushMetricExporter> exporter,
                                                             PeriodicExportingMetricReaderOptions options)
    : exporter(std::move(exporter)), options(options) {
  // The thread starts in the body, once every member is initialized, because run() uses them at
  // once. If it cannot start, setting finished makes ForceFlush() export on the caller's thread
  // and keeps Shutdown() from waiting.
  try {
    worker = std::thread([this] { run(); });
  } catch (...) {
    internalLog(InternalLogLevel::Error, "metric reader: cannot start its thread; exporting on flush only");
    finished = true;
  }
}

// The thread must be joined before its member is destroyed, as destroying a joinable std::thread
// terminates the process.
PeriodicExportingMetricReader::~PeriodicExportingMetricReader() { Shutdown(std::chrono::microseconds::max()); }

bool PeriodicExportingMetricReader::collectAndExport() {
  ResourceMetrics data;
  // Must stay alive until Export returns, since data points into the provider's state.
  std::shared_ptr<MeterContext> provider;
  if (!collect(data, provider))
    return false;
  // Having nothing to report counts as success, and the exporter is not called.
  if (data.scopeMetrics.empty())
    return true;
  return exporter->Export(data) == ExportResult::Success;
}

void PeriodicExportingMetricReader::run() {
  std::unique_lock<std::mutex> lock(mutex);
  auto next = std::chrono::steady_clock::now() + options.exportInterval;
  while (!stopping) {
    // Wakes for a stop, for an unserved flush, or when the interval ends; the last two both lead
    // to an export.
    wake.wait_until(lock, next, [&] { return stopping || flushRequested != flushCompleted; });
    if (stopping)
      break;
    // Remembers which requests this export covers before the mutex is released. If request 2
    // arrives while request 1 is being exported, flushCompleted becomes 1, still differs from
    // flushRequested, and the next wait returns at once.
    uint64_t target = flushRequested;
    // Exporting without the mutex lets flushes register and Shutdown() set its flag meanwhile.
    lock.unlock();
    bool ok = collectAndExport();
    lock.lock();
    lastExportOk = ok;
    flushCompleted = target;
    done.notify_all();
    // A flush before the deadline leaves the schedule alone; once the deadline has passed, a full
    // interval starts from now. With 60 s, a flush at 20 s keeps the export due at 60 s, and if
    // that one ends at 62 s the next is due at 122 s.
    if (std::chrono::steady_clock::now() >= next)
      next = std::chrono::steady_clock::now() + options.exportInterval;
  }
  lock.unlock();
  // One last export of what was recorded since the previous one.
  bool ok = collectAndExport();
  lock.lock();
  lastExportOk = ok;
  // Set only after the last export, and under the mutex, so whoever sees it also sees that
  // export's result.
  finished = true;
  done.notify_all();
}

/// The deadline \p timeout from now, saturated.
static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::microseconds timeout) {
  auto now = std::chrono::steady_clock::now();
  // Callers pass microseconds::max() for "no limit", and adding that to the current time would
  // overflow. Waits are capped at 365 days instead.
  auto limit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::hours(24 * 365));
  return now + std::min(timeout, limit);
}

bool PeriodicExportingMetricReader::ForceFlush(std::chrono::microseconds timeout) noexcept {
  auto deadline = deadlineAfter(timeout);
  std::unique_lock<std::mutex> lock(mutex);
  if (isShutdown)
    return false;
  if (finished) {
    // No thread of its own: export on the caller's.
    lock.unlock();
    return collectAndExport();
  }
  // Each call takes its own number and waits until flushCompleted reaches it. One export can
  // satisfy several callers, hence the >= in the wait below.
  uint64_t target = ++flushRequested;
  wake.notify_all();
  if (!done.wait_until(lock, deadline, [&] { return flushCompleted >= target || finished; }))
    return false;
  bool ok = lastExportOk;
  lock.unlock();
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
  // The exporter gets only the time left, never a negative amount. Its flush is called first in
  // the expression, so it runs even when the export failed.
  return exporter->ForceFlush(std::max(left, std::chrono::microseconds(0))) && ok;
}

bool PeriodicExportingMetricReader::Shutdown(std::chrono::microseconds timeout) noexcept {
  std::unique_lock<std::mutex> lock(mutex);
  // Only the first call does the work; later ones return true whatever the first one's result was.
  if (isShutdown)
    return true;
  isShutdown = true;
  // Before this point finished can only mean that the thread never started, since run() sets it
  // only after stopping.
  bool hadThread = !finished;
  stopping = true;
  wake.notify_all();
  // The last export may wait for a slow peer: give it the export timeout (or
  // the caller's, when shorter), then cancel it through the exporter.
  auto bound = std::min(std::chrono::duration_cast<std::chrono::microseconds>(options.exportTimeout), timeout);
  // With the default 30 s export timeout, an unlimited caller waits 30 s here and one passing 5 s
  // waits 5 s.
  bool exportedInTime = done.wait_until(lock, deadlineAfter(bound), [&] { return finished; });
  lock.unlock();
  if (!exportedInTime)
    internalLog(InternalLogLevel::Warning, "metric reader: the last export overran its timeout; cancelled");
  // The exporter is shut down before the join, since that is what ends an export still running.
  // Joining first could wait on that export for as long as it lasts. The mutex is already
  // released, which the thread needs in order to finish.
  bool ok = exporter->Shutdown(timeout);
  if (hadThread && worker.joinable())
    worker.join();
  return ok && exportedInTime;
}

MeterProvider::MeterProvider(std::unique_ptr<ViewRegistry> views, Resource resource)
    : context(std::make_shared<MeterContext>(std::move(views), std::move(resource))) {}

// The context is still alive during this call, so the readers' last exports can collect. Readers
// that others still share find it gone afterwards.
MeterProvider::~MeterProvider() { Shutdown(); }

std::shared_ptr<otel::Meter> MeterProvider::GetMeter(std::string_view name, std::string_view version,
                                                     std::string_view schemaUrl) noexcept {
  // Held across both the search and the insertion, so two threads asking for the same name,
  // version and schema get the same meter.
  std::lock_guard<std::mutex> lock(context->mutex);
  for (const auto &meter : context->meters)
    if (meter->scope.name == name && meter->scope.version == version && meter->scope.schemaUrl == schemaUrl)
      return meter;
  auto meter = std::make_shared<SdkMeter>(
      InstrumentationScope{std::string(name), std::string(version), std::string(schemaUrl), {}}, context);
  context->meters.push_back(meter);
  return meter;
}

void MeterProvider::AddView(std::unique_ptr<InstrumentSelector> instrument, std::unique_ptr<MeterSelector> meter,
                            std::unique_ptr<View> view) {
  std::lock_guard<std::mutex> lock(context->mutex);
  context->views->AddView(std::move(instrument), std::move(meter), std::move(view));
}

void MeterProvider::AddMetricReader(std::shared_ptr<MetricReader> reader) {
  std::lock_guard<std::mutex> lock(context->mutex);
  // Until this is set, a reader's collections fail, even if its thread is already running. A
  // reader refers to one provider at a time.
  reader->context = context;
  context->readers.push_back(std::move(reader));
}

bool MeterProvider::ForceFlush(std::chrono::microseconds timeout) noexcept {
  std::vector<std::shared_ptr<MetricReader>> readers;
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    readers = context->readers;
  }
  auto deadline = deadlineAfter(timeout);
  bool ok = true;
  for (const auto &reader : readers) {
    // All readers share one deadline: with 10 s in total, if the first takes 4 s the second gets 6
    // s. Once it has passed, the remaining readers are still called, with zero.
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // The call stands before "&& ok" so that one reader's failure does not skip the others.
    ok = reader->ForceFlush(std::max(left, std::chrono::microseconds(0))) && ok;
  }
  return ok;
}

bool MeterProvider::Shutdown(std::chrono::microseconds timeout) noexcept {
  std::vector<std::shared_ptr<MetricReader>> readers;
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    if (context->isShutdown)
      return true;
    // Set before the readers are stopped, so a second call, such as the destructor's after an
    // explicit Shutdown(), returns at once.
    context->isShutdown = true;
    readers = context->readers;
  }
  bool ok = true;
  for (const auto &reader : readers)
    ok = reader->Shutdown(timeout) && ok;
  return ok;
}

const Resource &MeterProvider::GetResource() const { return context->resource; }

} // namespace otel::sdk
