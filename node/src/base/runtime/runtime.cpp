#include "base/runtime/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace vortan::runtime {

asio::thread_pool& blocking_pool() {
  // Blocking work is mostly waiting on disks and key derivation, so the pool is wider than the
  // machine; it is created on first use and joined at exit. The work on it uses OpenSSL, which
  // keeps an error state per thread and frees it as the thread ends, but only while OpenSSL itself
  // has not been cleaned up at exit: initialising OpenSSL first makes its clean-up run after the
  // pool's threads are joined.
  static asio::thread_pool pool = [] {
    OPENSSL_init_crypto(0, nullptr);
    return asio::thread_pool(std::max(16U, 2 * std::thread::hardware_concurrency()));
  }();
  return pool;
}

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(context_)) {
  threads = std::max(1U, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace vortan::runtime
