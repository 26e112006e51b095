//===- platform/otel/Metrics.cpp - The no-op meter provider ---------------===//
#include "platform/otel/Metrics.h"

namespace otel {

namespace {
// Gives callers working but inert metric objects, so instrumented code runs unchanged when nothing
// collects its values. The provider builds one meter in its constructor and shares it with each
// caller; the meter hands out a fresh instrument per create call, and those instruments drop what
// they are given. Names, descriptions, units and attributes are ignored throughout.
template <typename T> class NoopCounter final : public Counter<T> {
public:
  void Add(T, Attributes) noexcept override {}
};
template <typename T> class NoopHistogram final : public Histogram<T> {
public:
  void Record(T, Attributes) noexcept override {}
};

// Holds no state, so one instance can serve every name and thread.
class NoopMeter final : public Meter {
public:
  std::unique_ptr<Counter<uint64_t>> CreateUInt64Counter(std::string_view, std::string_view,
                                                         std::string_view) noexcept override {
    return std::make_unique<NoopCounter<uint64_t>>();
  }
  std::unique_ptr<Counter<double>> CreateDoubleCounter(std::string_view, std::string_view,
                                                       std::string_view) noexcept override {
    return std::make_unique<NoopCounter<double>>();
  }
  std::unique_ptr<Histogram<uint64_t>> CreateUInt64Histogram(std::string_view, std::string_view,
                                                             std::string_view) noexcept override {
    return std::make_unique<NoopHistogram<uint64_t>>();
  }
  std::unique_ptr<Histogram<double>> CreateDoubleHistogram(std::string_view, std::string_view,
                                                           std::string_view) noexcept override {
    return std::make_unique<NoopHistogram<double>>();
  }
};
} // namespace

NoopMeterProvider::NoopMeterProvider() : meter(std::make_shared<NoopMeter>()) {}

std::shared_ptr<Meter> NoopMeterProvider::GetMeter(std::string_view, std::string_view, std::string_view) noexcept {
  // Copies the shared pointer, so the meter stays alive for a caller that outlives the provider.
  return meter;
}

} // namespace otel
