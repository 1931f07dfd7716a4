// The node's descriptors stay its own: none passes into a program that the node or its shell
// starts (the web view's processes, the prover, the opener of links), where a listener or a
// connection would outlive the node and a child could read or write on it. Descriptors opened by
// the system call itself are asked for close-on-exec there (O_CLOEXEC, SOCK_CLOEXEC); Asio opens
// its sockets without it, so each is marked here at once after it is opened. Safe from any thread.
#pragma once

#include <system_error>

namespace vortan::platform {

// Marks the descriptor close-on-exec. An error code when the system refuses.
std::error_code keep_from_children(int descriptor);

}  // namespace vortan::platform
