// A small stand-in for std::expected and std::unexpected, used only where the
// standard library does not provide them: clang 14 (the fuzzing compiler)
// cannot use libstdc++ 12's <expected>. It covers what the project uses:
// construction from a value or an unexpected, has_value/bool, *, ->, value(),
// error(), value_or, and the void specialisation. g++ builds never see it.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks its content as an error, so that expected's constructors can tell it from a value even
// when both have the same type.
template <typename E>
class unexpected {
 public:
  // G defaults to E so that a braced initialiser, from which nothing can be deduced, still builds
  // an E.
  template <typename G = E, typename = enable_if_t<is_constructible_v<E, G>>>
  constexpr explicit unexpected(G&& e) : error_(std::forward<G>(e)) {}
  constexpr const E& error() const& { return error_; }
  constexpr E& error() & { return error_; }
  constexpr E&& error() && { return std::move(error_); }

 private:
  E error_;
};

// The constructor's parameter is G, which says nothing about E, so this guide supplies it. E is
// taken by value: a const Error& argument gives unexpected<Error>, without the const or the
// reference.
template <typename E>
unexpected(E) -> unexpected<E>;

namespace expected_detail {
// Gives the error a type of its own, so the variant's two alternatives differ even when T and E
// are the same.
template <typename E>
struct Unex {
  E e;
};
}  // namespace expected_detail

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // This template would accept nearly anything that T can be built from. The two exclusions leave
  // copies and moves of expected, and errors, to their own constructors.
  template <typename U = T,
            typename = enable_if_t<is_constructible_v<T, U> &&
                                   !is_same_v<remove_cvref_t<U>, expected> &&
                                   !is_same_v<remove_cvref_t<U>, unexpected<E>>>>
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  // The error may be of another type G; it is converted to E here, so an unexpected holding a
  // string literal pointer can fill an expected whose E is std::string.
  template <typename G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, expected_detail::Unex<E>{E(u.error())}) {}
  template <typename G>
  constexpr expected(unexpected<G>&& u)
      : v_(in_place_index<1>, expected_detail::Unex<E>{E(std::move(u).error())}) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // Access goes through std::get, which throws bad_variant_access when an error is held; value()
  // and the arrow operator share this check.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  // Valid only while an error is held; on a value std::get throws.
  constexpr E& error() & { return std::get<1>(v_).e; }
  constexpr const E& error() const& { return std::get<1>(v_).e; }
  constexpr E&& error() && { return std::move(std::get<1>(v_).e); }
  template <typename U>
  constexpr T value_or(U&& other) const& {
    // The value is copied out and stays in place; other is converted to T only when an error is
    // held.
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

 private:
  variant<T, expected_detail::Unex<E>> v_;
};

// A variant cannot hold void, so monostate at index 0 stands for success and the error sits at
// index 1.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-made variant holds its first alternative, so returning {} from a function means
  // success.
  constexpr expected() = default;
  template <typename G>
  constexpr expected(const unexpected<G>& u) : err_(in_place_index<1>, E(u.error())) {}
  template <typename G>
  constexpr expected(unexpected<G>&& u) : err_(in_place_index<1>, E(std::move(u).error())) {}

  constexpr bool has_value() const { return err_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  constexpr void operator*() const {}
  constexpr void value() const {}
  constexpr E& error() & { return std::get<1>(err_); }
  constexpr const E& error() const& { return std::get<1>(err_); }
  constexpr E&& error() && { return std::move(std::get<1>(err_)); }

 private:
  variant<monostate, E> err_;
};

}  // namespace std
