// Runs a codec call that must fail and returns its error, so that a test can compare kind and detail.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "vortan/codec/error.hpp"

namespace vortan::codec::test {

template <typename Call>
std::optional<Error> error_of(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace vortan::codec::test
