// Runs a codec call that must fail and returns its error, so that a test can compare kind and detail.
#pragma once

#include <optional>
#include <utility>

#include "test_support/error_of.hpp"
#include "vortan/codec/error.hpp"

namespace vortan::codec::test {

template <typename Call>
std::optional<Error> error_of(Call&& call) {
  return testing::error_of<Error>(std::forward<Call>(call));
}

}  // namespace vortan::codec::test
