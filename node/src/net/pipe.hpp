// An in-memory byte pipe: what its writer sends, its reader receives, through a bounded buffer so
// that a fast writer waits for a slow reader. Two pipes make the two directions of an exchange
// held inside the process (a data channel bridged to the request server, a test's peer). The
// reader and the writer may live on different threads.
#pragma once

#include <cstddef>
#include <memory>

#include "net/stream.hpp"

namespace vortan::net {

struct Pipe {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};

// A writer destroyed without finish() resets the pipe: its reader fails once the buffered bytes
// are read, as a peer's reset stream does. Once the reader is destroyed, writes fail.
// Requires: capacity > 0.
Pipe make_pipe(std::size_t capacity = 64 * 1024);

}  // namespace vortan::net
