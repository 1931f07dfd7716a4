/*
 * Carries an exchange's bytes over a bare TCP stream, with one Beast tcp_stream doing the reads,
 * the writes and the timing. The stream starts out unconnected, so the caller connects it through
 * lowest() before the first read or write.
 */
#include "http/plain_connection.hpp"

#include <utility>

namespace vortan::http {

namespace {

class PlainStream final : public PlainConnection {
 public:
  explicit PlainStream(const boost::asio::any_io_executor& executor) : stream_(executor) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  void expires_at(std::chrono::steady_clock::time_point deadline) override { stream_.expires_at(deadline); }
  boost::beast::tcp_stream& lowest() override { return stream_; }

 protected:
  void read_some(const MutableBuffers& buffers, ErasedHandler<Signature> handler) override {
    // May complete with fewer bytes than the buffers hold, so the caller repeats until it has
    // enough.
    stream_.async_read_some(buffers, std::move(handler));
  }

  void write_some(const ConstBuffers& buffers, ErasedHandler<Signature> handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }

 private:
  boost::beast::tcp_stream stream_;
};

}  // namespace

std::unique_ptr<PlainConnection> plain_connection(const boost::asio::any_io_executor& executor) {
  return std::make_unique<PlainStream>(executor);
}

}  // namespace vortan::http
