// The pieces that let a WebSocket connection be written from a caller's thread
// while its own I/O thread keeps a read pending, with one TLS object that is
// never used by two threads at once:
//  - LockedExecutor runs every handler of the I/O thread while holding the
//    connection's stream lock;
//  - LockedTls sits between the WebSocket stream and TLS and makes every
//    operation on TLS complete inside the call that starts it. Writes block;
//    a read takes what TLS already holds or leaves only a wait for the socket
//    to become readable pending, which touches no TLS state.
// So whoever holds the stream lock (a handler on the I/O thread, or a thread
// that writes) sees the WebSocket, TLS and socket objects between operations.
// Used only by the live-transcription layer; see live_transcription.cc.
#pragma once

#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace pellamor::live {

// The connection's stream lock: recursive, because a handler running under it
// may call the connection's own operations.
using StreamMutex = std::recursive_mutex;

// An executor of one io_context whose functions run with the stream lock held.
// Copyable; safe from any thread (it only posts to the io_context or runs the
// function on the calling thread under the lock).
class LockedExecutor {
 public:
  LockedExecutor(boost::asio::io_context& ioc, StreamMutex& mutex) noexcept : ioc_(&ioc), mutex_(&mutex) {}

  boost::asio::io_context& context() const noexcept { return *ioc_; }
  void on_work_started() const noexcept { ioc_->get_executor().on_work_started(); }
  void on_work_finished() const noexcept { ioc_->get_executor().on_work_finished(); }

  template <typename Function, typename Allocator>
  void dispatch(Function&& f, const Allocator&) const {
    std::decay_t<Function> function(std::forward<Function>(f));
    std::lock_guard lock(*mutex_);
    function();
  }
  template <typename Function, typename Allocator>
  void post(Function&& f, const Allocator& a) const {
    ioc_->get_executor().post(Locked<std::decay_t<Function>>{mutex_, std::forward<Function>(f)}, a);
  }
  template <typename Function, typename Allocator>
  void defer(Function&& f, const Allocator& a) const {
    ioc_->get_executor().defer(Locked<std::decay_t<Function>>{mutex_, std::forward<Function>(f)}, a);
  }

  friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept {
    return a.ioc_ == b.ioc_ && a.mutex_ == b.mutex_;
  }
  friend bool operator!=(const LockedExecutor& a, const LockedExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename Function>
  struct Locked {
    StreamMutex* mutex;
    Function function;
    void operator()() {
      std::lock_guard lock(*mutex);
      function();
    }
  };

  boost::asio::io_context* ioc_;
  StreamMutex* mutex_;
};

// TLS over TCP as the WebSocket stream's next layer. Every call must be made
// with the stream lock held; completions are posted through the handler's own
// executor (a LockedExecutor for the connection's handlers). Not copyable.
class LockedTls {
 public:
  using next_layer_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = next_layer_type::executor_type;

  template <typename... Args>
  explicit LockedTls(Args&&... args) : tls_(std::forward<Args>(args)...) {}
  LockedTls(const LockedTls&) = delete;
  LockedTls& operator=(const LockedTls&) = delete;

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tls_; }
  const next_layer_type& next_layer() const noexcept { return tls_; }

  // Blocking; returns when the bytes are in the socket's send buffer.
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    return tls_.write_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return tls_.write_some(buffers);
  }
  // Blocking (present for the stream's type requirements; the connection reads
  // only asynchronously).
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    return tls_.read_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return tls_.read_some(buffers);
  }

  // Writes at once (blocking), then posts the completion.
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          boost::beast::error_code ec;
          const std::size_t n = tls_.write_some(b, ec);
          complete(std::move(h), ec, n);
        },
        handler, buffers);
  }

  // Takes what TLS can give without waiting; when nothing is there, waits for
  // the socket to become readable (under no lock) and tries again.
  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) { read_or_wait(b, std::move(h)); }, handler, buffers);
  }

  // Sends this side's TLS close_notify without waiting for the peer's: the
  // WebSocket closing handshake has already completed when this runs.
  void close_tls() {
    boost::beast::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(tls_).socket();
    socket.non_blocking(true, ignored);
    tls_.shutdown(ignored);  // the wait for the peer's close_notify would block
    socket.non_blocking(false, ignored);
  }

 private:
  template <typename Handler>
  void complete(Handler h, boost::beast::error_code ec, std::size_t n) {
    const auto ex = boost::asio::get_associated_executor(h, get_executor());
    boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), ec, n));
  }

  template <typename Buffers, typename Handler>
  void read_or_wait(const Buffers& buffers, Handler h) {
    auto& socket = boost::beast::get_lowest_layer(tls_).socket();
    boost::beast::error_code ec, ignored;
    socket.non_blocking(true, ignored);
    const std::size_t n = tls_.read_some(buffers, ec);
    socket.non_blocking(false, ignored);
    if (ec != boost::asio::error::would_block) return complete(std::move(h), ec, n);
    const auto ex = boost::asio::get_associated_executor(h, get_executor());
    socket.async_wait(boost::asio::socket_base::wait_read,
                      boost::asio::bind_executor(ex, [this, buffers, h = std::move(h)](boost::beast::error_code ec) mutable {
                        if (ec) return complete(std::move(h), ec, 0);
                        read_or_wait(buffers, std::move(h));
                      }));
  }

  next_layer_type tls_;
};

// The WebSocket stream's teardown of the layer (found by argument-dependent
// look-up): TLS close_notify, then the completion. The socket itself is closed
// by the connection.
inline void teardown(boost::beast::role_type, LockedTls& stream, boost::beast::error_code& ec) {
  stream.close_tls();
  ec = {};
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, LockedTls& stream, TeardownHandler&& handler) {
  stream.close_tls();
  std::decay_t<TeardownHandler> h(std::forward<TeardownHandler>(handler));
  const auto ex = boost::asio::get_associated_executor(h, stream.get_executor());
  boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), boost::beast::error_code{}));
}

}  // namespace pellamor::live
