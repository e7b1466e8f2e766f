#pragma once
// The I/O thread: one asio io_context for sockets, timers and resolution. It only completes
// operations; continuations are handed to the pool or the main-thread queue.
#include <asio/io_context.hpp>

namespace eng {

// Started on first use; runs until StopIo() or the process ends.
asio::io_context& Io();

// Stops the I/O thread and waits for it, so that no completion runs while the process tears
// down its static objects. Operations pending then never complete. Call once, at the very end.
void StopIo();

}  // namespace eng
