#include "support/close_on_exec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/system_error.hpp>

namespace pellamor::test {

using tcp = boost::asio::ip::tcp;

void open_close_on_exec(tcp::acceptor& acceptor, const tcp& protocol) {
  // Non-blocking as well: a connection that goes away between the wake-up and
  // accept4() must not leave the stand-in's thread blocked in accept4().
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category(), "socket");
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    throw boost::system::system_error(ec, "assign");
  }
}

void async_accept_close_on_exec(tcp::acceptor& acceptor, AcceptHandler handler) {
  // Asio's own accept takes no flags, and setting FD_CLOEXEC afterwards leaves
  // a moment in which another thread's fork would inherit the socket.
  acceptor.async_wait(tcp::acceptor::wait_read, [&acceptor, handler = std::move(handler)](
                                                    boost::system::error_code ec) mutable {
    if (ec) return handler(ec, tcp::socket(acceptor.get_executor()));
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // Nothing to take after all (a spurious wake-up, or the peer gave up): wait again.
      if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EINTR || error == EPROTO) {
        return async_accept_close_on_exec(acceptor, std::move(handler));
      }
      return handler(boost::system::error_code(error, boost::system::system_category()),
                     tcp::socket(acceptor.get_executor()));
    }
    tcp::socket socket(acceptor.get_executor());
    const tcp protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    handler(ec, std::move(socket));
  });
}

}  // namespace pellamor::test
