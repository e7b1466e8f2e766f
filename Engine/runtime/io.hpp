#pragma once
// The I/O thread: one asio io_context for sockets, timers and resolution. It only completes
// operations; continuations are handed to the pool or the main-thread queue.
#include <asio/io_context.hpp>

namespace eng {

// Started on first use; runs until the process ends.
asio::io_context& Io();

}  // namespace eng
