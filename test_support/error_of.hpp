// The error a call that must fail ends with, for tests that look at a refusal's kind and text.
#pragma once

#include <optional>
#include <utility>

namespace vortan::testing {

// Runs `call`; the error of type `E` it throws, or none when it returns (or throws something else,
// which passes on to the test).
template <class E, class Call>
std::optional<E> error_of(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const E& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace vortan::testing
