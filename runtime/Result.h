//===- runtime/Result.h - Value-or-error results ----------------*- C++ -*-===//
//
// Every fallible operation returns a Result<T>: a value, or an error text.
// The record is {payload, tag}: the payload holds the value, or a pointer to
// the NUL-terminated error text; the low two bits of the tag say which:
//   0 error with a borrowed (static) text, 1 error with an owned text (freed
//   with free()), 2 value present, 3 value moved out.
// Errors are text only and travel up unchanged; whoever disposes of an owned
// error frees its text.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_RUNTIME_RESULT_H
#define XELRT_RUNTIME_RESULT_H

#include "runtime/Export.h"

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/Twine.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace Q {

enum ResultTag : uint8_t {
  ResultBorrowedError = 0,
  ResultOwnedError = 1,
  ResultValue = 2,
  ResultMovedOut = 3,
};
constexpr uint8_t ResultTagMask = 3;

/// Renders \p message into a new heap block (exactly its length plus NUL).
/// Aborts when the block cannot be allocated.
XELRT_API char *renderErrorText(const llvm::Twine &message);

/// A move-only error text taken out of a result: it converts into a Result of
/// any type, so an error travels up through functions of different types.
class [[nodiscard]] ErrorText {
public:
  static ErrorText borrowed(const char *text) { return ErrorText(text, false); }
  static ErrorText owned(char *text) { return ErrorText(text, true); }

  ErrorText(ErrorText &&other) noexcept : text(other.text), isOwned(other.isOwned) {
    other.text = nullptr;
    other.isOwned = false;
  }
  ErrorText &operator=(ErrorText &&other) noexcept {
    if (this != &other) {
      reset();
      text = std::exchange(other.text, nullptr);
      isOwned = std::exchange(other.isOwned, false);
    }
    return *this;
  }
  ErrorText(const ErrorText &) = delete;
  ErrorText &operator=(const ErrorText &) = delete;
  ~ErrorText() { reset(); }

  const char *message() const { return text ? text : ""; }
  bool owned() const { return isOwned; }

  /// Hands the text over to the caller, who frees it when owned() was true.
  const char *release() {
    isOwned = false;
    return std::exchange(text, nullptr);
  }

private:
  ErrorText(const char *text, bool owned) : text(text), isOwned(owned) {}
  void reset() {
    if (isOwned)
      std::free(const_cast<char *>(text));
    text = nullptr;
    isOwned = false;
  }

  const char *text;
  bool isOwned;
};

/// Makes an owned error text from a composed message.
inline ErrorText makeErrorMessage(const llvm::Twine &message) { return ErrorText::owned(renderErrorText(message)); }

namespace detail {
template <typename T> struct ResultStorage {
  union {
    T value;
    const char *text;
  };
  uint8_t tag;
  ResultStorage() {}
  ~ResultStorage() {}
};
template <> struct ResultStorage<void> {
  const char *text;
  uint8_t tag;
};
} // namespace detail

template <typename T> class [[nodiscard]] Result {
  static constexpr bool IsVoid = std::is_void_v<T>;

public:
  /// A successful Result<void>.
  template <typename U = T, typename = std::enable_if_t<std::is_void_v<U>>> Result() {
    s.text = nullptr;
    s.tag = ResultValue;
  }
  /// A successful result holding \p value.
  template <typename U, typename = std::enable_if_t<!std::is_void_v<T> && std::is_constructible_v<T, U &&> &&
                                                    !std::is_same_v<std::decay_t<U>, ErrorText> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U &&value) {
    new (&s.value) std::conditional_t<IsVoid, int, T>(std::forward<U>(value));
    s.tag = ResultValue;
  }
  /// A failed result taking over \p error.
  Result(ErrorText &&error) {
    s.tag = error.owned() ? ResultOwnedError : ResultBorrowedError;
    s.text = error.release();
  }

  static Result success() { return Result(); }
  /// A failed result with a static text that is never freed.
  static Result error(const char *staticText) { return ErrorText::borrowed(staticText); }

  Result(Result &&other) {
    s.tag = 0;
    moveFrom(other);
  }
  Result &operator=(Result &&other) {
    if (this != &other) {
      destroy();
      moveFrom(other);
    }
    return *this;
  }
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;
  ~Result() { destroy(); }

  bool ok() const { return (s.tag & ResultTagMask) == ResultValue; }
  explicit operator bool() const { return ok(); }
  uint8_t tag() const { return s.tag; }

  const char *errorText() const { return isError() ? s.text : ""; }

  /// Moves the error out (the result no longer owns it).
  ErrorText takeError() {
    bool owned = (s.tag & ResultTagMask) == ResultOwnedError;
    const char *text = s.text;
    s.tag = (s.tag & ~ResultTagMask) | ResultMovedOut;
    return owned ? ErrorText::owned(const_cast<char *>(text)) : ErrorText::borrowed(text);
  }

  template <typename U = T> std::enable_if_t<!std::is_void_v<U>, U &> value() { return s.value; }
  template <typename U = T> std::enable_if_t<!std::is_void_v<U>, const U &> value() const { return s.value; }
  template <typename U = T> std::enable_if_t<!std::is_void_v<U>, U &> operator*() { return s.value; }
  template <typename U = T> std::enable_if_t<!std::is_void_v<U>, U *> operator->() { return &s.value; }

  /// Moves the value out; the result then reads "moved out".
  template <typename U = T> std::enable_if_t<!std::is_void_v<U>, U> takeValue() {
    U v = std::move(s.value);
    s.value.~U();
    s.tag = (s.tag & ~ResultTagMask) | ResultMovedOut;
    return v;
  }

private:
  bool isError() const { return (s.tag & ResultTagMask) <= ResultOwnedError; }

  void destroy() {
    switch (s.tag & ResultTagMask) {
    case ResultOwnedError:
      std::free(const_cast<char *>(s.text));
      break;
    case ResultValue:
      if constexpr (!IsVoid)
        s.value.~T();
      break;
    default:
      break;
    }
    s.tag = (s.tag & ~ResultTagMask) | ResultMovedOut;
  }

  void moveFrom(Result &other) {
    uint8_t t = other.s.tag & ResultTagMask;
    if constexpr (!IsVoid) {
      if (t == ResultValue) {
        new (&s.value) T(std::move(other.s.value));
        other.s.value.~T();
      } else {
        s.text = other.s.text;
      }
    } else {
      s.text = other.s.text;
    }
    s.tag = (s.tag & ~ResultTagMask) | t;
    // The source gives up what it held, so only one owner frees it.
    other.s.tag = (other.s.tag & ~ResultTagMask) | ResultMovedOut;
  }

  detail::ResultStorage<T> s;
};

/// Stores a new owned error text rendered from \p message into \p result.
template <typename T> void makeErrorMessage(Result<T> &result, const llvm::Twine &message) {
  result = Result<T>(makeErrorMessage(message));
}

/// Ends the process through LLVM's fatal-error reporting: internal errors and
/// misuse of the interface only.
[[noreturn]] XELRT_API void fatalInternalError(const llvm::Twine &message);

} // namespace Q

#endif
