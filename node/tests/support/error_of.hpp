// The NodeError a coroutine ends with, for tests that look at a refusal's kind, text and code.
#pragma once

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/runtime/runtime.hpp"
#include "test_support/error_of.hpp"

namespace vortan::test_support {

// Runs the task to its end on the calling thread; a task that succeeds fails the test.
template <class T>
NodeError error_of(runtime::Task<T> task) {
  auto run = [&task] { runtime::block_on(std::move(task)); };
  if (auto error = testing::error_of<NodeError>(run)) return *error;
  ADD_FAILURE() << "the task succeeded";
  return NodeError::invalid_input("the task succeeded");
}

}  // namespace vortan::test_support
