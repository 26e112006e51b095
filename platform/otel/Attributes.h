//===- platform/otel/Attributes.h - Attribute values ------------*- C++ -*-===//
//
// The attribute model of OpenTelemetry: a borrowed value of sixteen
// alternatives that callers hand in, and the owned form the SDK keeps.
// Strings and lists are borrowed in AttributeValue; OwnedAttributeValue copies
// them (const char * and string_view both become std::string).
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLATFORM_OTEL_ATTRIBUTES_H
#define XELRT_PLATFORM_OTEL_ATTRIBUTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace otel {

/// A borrowed, contiguous run of values (pointer and length); Span<const T>
/// for read-only runs.
template <typename T> class Span {
public:
  constexpr Span() = default;
  constexpr Span(T *data, size_t size) : ptr(data), count(size) {}
  template <typename Container, typename = decltype(std::declval<Container &>().data())>
  Span(Container &container) : ptr(container.data()), count(container.size()) {}
  template <size_t N> constexpr Span(T (&array)[N]) : ptr(array), count(N) {}
  Span(std::initializer_list<std::remove_const_t<T>> list) : ptr(list.begin()), count(list.size()) {}

  T *data() const { return ptr; }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T *begin() const { return ptr; }
  T *end() const { return ptr + count; }
  T &operator[](size_t i) const { return ptr[i]; }

private:
  T *ptr = nullptr;
  size_t count = 0;
};

/// A caller's attribute value; strings and lists stay owned by the caller.
/// The order of the alternatives is the API's.
using AttributeValue =
    std::variant<bool, int32_t, int64_t, uint32_t, double, const char *, std::string_view, Span<const bool>,
                 Span<const int32_t>, Span<const int64_t>, Span<const uint32_t>, Span<const double>,
                 Span<const std::string_view>, uint64_t, Span<const uint64_t>, Span<const uint8_t>>;
static_assert(std::variant_size_v<AttributeValue> == 16);

/// An attribute value the SDK keeps (copies of strings and lists).
using OwnedAttributeValue =
    std::variant<bool, int32_t, uint32_t, int64_t, double, std::string, std::vector<bool>, std::vector<int32_t>,
                 std::vector<uint32_t>, std::vector<int64_t>, std::vector<double>, std::vector<std::string>, uint64_t,
                 std::vector<uint64_t>, std::vector<uint8_t>>;

/// Attributes by key, kept sorted so that renderings and encodings are stable.
using AttributeMap = std::map<std::string, OwnedAttributeValue, std::less<>>;

/// The owned copy of \p value.
OwnedAttributeValue toOwned(const AttributeValue &value);

/// A short text form: scalars as usual, lists as "[a, b]", bytes as numbers.
std::string formatAttributeValue(const OwnedAttributeValue &value);

} // namespace otel

#endif
