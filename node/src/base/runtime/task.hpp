// The coroutine type of the node's asynchronous code. A header that only declares coroutines
// includes this one, not the runtime with its thread pools and spawning.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vortan::runtime {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

}  // namespace vortan::runtime
