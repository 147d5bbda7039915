#pragma once

// A receive buffer for a stream socket's asynchronous reads that tells asio's reactor when a
// receive drained the socket, so that the next read does not ask the kernel again first.
//
// Why: asio arms every read with a receive tried at once ("speculative"), and on a socket that
// has nothing left that receive only comes back empty. Its reactor can skip it: descriptors are
// registered edge-triggered, so any bytes that arrive later are reported by the next wait, and
// it skips the try after an operation that says it exhausted the socket. This asio says so only
// at end of stream. A stream receive that filled less than its buffer took everything the
// kernel held at that moment (TCP and Unix stream sockets copy until the buffer is full or
// their queue is empty), so the buffer says so after such a receive too. On the input path that
// is one system call less per read of a tablet that sends one move at a time.
//
// Pitfall: the declaration below specialises a member of asio's internal receive operation for
// this one buffer type. It is made only for the asio versions whose internals it was written
// against; with any other the buffer is an ordinary one (the reads stay correct and cost that
// receive again). Any translation unit that reads into it must include this header first.

#include <asio/buffer.hpp>
#include <asio/socket_base.hpp>
#include <asio/version.hpp>

#include <cstddef>

namespace quillon::platform {

// Used as asio::mutable_buffer: socket.async_read_some(DrainingReceiveBuffer(data, size), ...).
// For stream sockets only.
struct DrainingReceiveBuffer : asio::mutable_buffer {
    DrainingReceiveBuffer(void* data, std::size_t size) noexcept
        : asio::mutable_buffer(data, size) {}
};

} // namespace quillon::platform

#if ASIO_VERSION >= 102200 && ASIO_VERSION < 102300
#define QUILLON_DRAINING_RECEIVE 1
#include <asio/detail/reactive_socket_recv_op.hpp>

namespace asio::detail {

template <>
inline reactor_op::status
reactive_socket_recv_op_base<quillon::platform::DrainingReceiveBuffer>::do_perform(
    reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffers_.data(), o->buffers_.size(),
                                        o->flags_, true, o->ec_, o->bytes_transferred_)) {
        return not_done; // nothing there: the operation waits for the reactor
    }
    // A short receive (end of stream and errors included) emptied the socket's queue.
    return o->bytes_transferred_ < o->buffers_.size() ? done_and_exhausted : done;
}

} // namespace asio::detail
#else
#define QUILLON_DRAINING_RECEIVE 0
#endif
