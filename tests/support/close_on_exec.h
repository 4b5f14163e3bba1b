// Sockets of the stand-ins opened close-on-exec, listening and accepted
// alike, so that no program a test starts (the built program, xdotool, ...)
// holds one: a port frees when its stand-in ends, and a connection the
// stand-in closes ends at once instead of when that program exits. Call only
// on the thread that runs the acceptor's io_context (or before it runs).
#pragma once

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pellamor::test {

// Opens `acceptor` on a close-on-exec socket of `protocol`, to be bound and
// put to listen as usual. Throws boost::system::system_error on failure.
void open_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

using AcceptHandler = std::function<void(boost::system::error_code, boost::asio::ip::tcp::socket)>;

// Takes the next connection into a close-on-exec socket and hands it to
// `handler` on the acceptor's executor; an error (operation_aborted once the
// acceptor is closed) comes with an unopened socket. The acceptor must have
// been opened by open_close_on_exec and outlive the wait.
void async_accept_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, AcceptHandler handler);

}  // namespace pellamor::test
