//===- platform/otel/Attributes.cpp - Attribute values --------------------===//
#include "platform/otel/Attributes.h"

#include <sstream>

namespace otel {

namespace {
// Turns borrowed attribute values into owned ones and renders owned ones as text. toOwned visits
// the variant with ToOwned, whose overloads match the borrowed types exactly, so a number keeps
// its type and width; lists are copied through copyOf. formatAttributeValue visits the owned
// variant and sends scalars, strings and list elements through put, except for vector<bool>, which
// it prints itself.
template <typename T> std::vector<T> copyOf(Span<const T> span) { return std::vector<T>(span.begin(), span.end()); }

struct ToOwned {
  OwnedAttributeValue operator()(bool v) const { return v; }
  OwnedAttributeValue operator()(int32_t v) const { return v; }
  OwnedAttributeValue operator()(int64_t v) const { return v; }
  OwnedAttributeValue operator()(uint32_t v) const { return v; }
  OwnedAttributeValue operator()(double v) const { return v; }
  OwnedAttributeValue operator()(uint64_t v) const { return v; }
  // A null pointer becomes an empty string, because building a std::string from null is undefined.
  OwnedAttributeValue operator()(const char *v) const { return std::string(v ? v : ""); }
  OwnedAttributeValue operator()(std::string_view v) const { return std::string(v); }
  OwnedAttributeValue operator()(Span<const bool> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const int32_t> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const int64_t> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const uint32_t> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const double> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const uint64_t> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const uint8_t> v) const { return copyOf(v); }
  OwnedAttributeValue operator()(Span<const std::string_view> v) const {
    return std::vector<std::string>(v.begin(), v.end());
  }
};

template <typename T> void put(std::ostringstream &out, const T &value) {
  // A stream treats uint8_t as a character, so a byte of 65 would print as A; put widens it to
  // print 65.
  if constexpr (std::is_same_v<T, bool>)
    out << (value ? "true" : "false");
  else if constexpr (std::is_same_v<T, uint8_t>)
    out << static_cast<unsigned>(value);
  else
    out << value;
}
} // namespace

OwnedAttributeValue toOwned(const AttributeValue &value) { return std::visit(ToOwned(), value); }

std::string formatAttributeValue(const OwnedAttributeValue &value) {
  std::ostringstream out;
  // Seventeen significant digits let a double be read back exactly; the price is that 0.1 prints
  // as 0.10000000000000001.
  out.precision(17);
  std::visit(
      [&](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<bool>>) {
          out << '[';
          // The separator goes before each element but the first, so an empty list gives "[]".
          for (size_t i = 0; i < v.size(); ++i)
            out << (i ? ", " : "") << (v[i] ? "true" : "false");
          out << ']';
        } else if constexpr (std::is_same_v<T, std::string> || !std::is_class_v<T>) {
          // std::string is a class too, so the condition names it; otherwise it would print as a
          // bracketed list of characters.
          put(out, v);
        } else {
          out << '[';
          for (size_t i = 0; i < v.size(); ++i) {
            out << (i ? ", " : "");
            put(out, v[i]);
          }
          out << ']';
        }
      },
      value);
  return out.str();
}

} // namespace otel
