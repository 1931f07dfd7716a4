// The node's descriptors stay its own: none passes into a program that the node or its shell
// starts (the web view's processes, the prover, the opener of links), where a listener or a
// connection would outlive the node and a child could read or write on it. Every descriptor is
// asked for close-on-exec by the system call that makes it (O_CLOEXEC, SOCK_CLOEXEC): marked in a
// second call, it would pass into a child that another thread starts in between. Asio opens its
// sockets without it, so the node's sockets are made here and handed to Asio. Safe from any thread.
#pragma once

#include <system_error>

namespace vortan::platform {

// A socket of the family, type and protocol, close-on-exec from the call that makes it. The
// descriptor, or -1 with `error` set when the system refuses.
int open_own_socket(int family, int type, int protocol, std::error_code& error) noexcept;

}  // namespace vortan::platform
