/*
 * Holds either a T (variant index 0) or an E (index 1) in one std::variant. Err wraps an error so
 * a function returning Result can `return Err(msg)`, while a plain T converts to success. Every
 * accessor asserts it is on the right side, so check ok() or the bool conversion first. Unit
 * stands in for T when success carries no value.
 */
#pragma once
// A value or an error, for failures that are values rather than exceptions.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace zorv {

template <class E>
struct Err {
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Takes Err<F> for any F that E can be built from, so Err("text") becomes the error side of a
  // Result whose E is std::string.
  template <class F, std::enable_if_t<std::is_constructible_v<E, F&&>, int> = 0>
  Result(Err<F> err) : v_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result without a value: success, or an error.
struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace zorv
