#include "base/runtime/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace vortan::runtime {

namespace {

// OpenSSL is initialised, with its configuration, on the main thread as the program loads: its
// clean-up at exit then runs after every other static's, and no worker thread loads the
// configuration (a configuration loaded by a worker's first digest leaves an error state that
// nothing frees).
const bool kOpenSslReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

}  // namespace

asio::thread_pool& blocking_pool() {
  // Blocking work is mostly waiting on disks and key derivation, so the pool is wider than the
  // machine; it is created on first use and joined at exit. The work on it uses OpenSSL, which
  // keeps an error state per thread and frees it as the thread ends, but only while OpenSSL itself
  // has not been cleaned up at exit: initialising OpenSSL first makes its clean-up run after the
  // pool's threads are joined, also when the pool is first used during static initialisation.
  static asio::thread_pool pool = [] {
    if (!kOpenSslReady) OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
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
