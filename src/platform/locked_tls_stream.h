// The pieces that let a WebSocket connection be written from a caller's thread
// while its own I/O thread keeps a read pending, with one TLS object that is
// never used by two threads at once, and with no thread ever waiting for the
// socket while it holds the connection's stream lock:
//  - LockedExecutor runs every handler of the I/O thread while holding the
//    stream lock;
//  - OutboxSocket is the TCP socket under TLS. Its writes never wait: what the
//    socket does not take at once stays in its outbox, in order, later writes
//    go behind it, and the I/O thread empties it as the socket takes more;
//  - LockedTls sits between the WebSocket stream and TLS and makes every
//    operation on TLS complete inside the call that starts it. A read takes
//    what TLS already holds or leaves only a wait for the socket to become
//    readable pending, which touches no TLS state.
// So whoever holds the stream lock (a handler on the I/O thread, or a thread
// that writes) sees the WebSocket, TLS and socket objects between operations,
// and holds the lock only for as long as the work in memory takes. Used only
// by the live-transcription layer; see live_transcription.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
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

// A connected TCP socket in non-blocking mode whose writes never wait. What
// the socket does not take at once goes into the outbox; later writes go
// behind it; a wait for writability on the I/O thread (its handler under the
// stream lock) hands the outbox to the socket as it takes more. Every call
// must be made with the stream lock held. Not copyable.
class OutboxSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;
  // Completion of a wait for the outbox: no error once it holds fewer bytes
  // than asked, or the socket's failure (operation_aborted once closed).
  using Waiter = std::function<void(boost::beast::error_code)>;

  explicit OutboxSocket(const LockedExecutor& io) : socket_(io.context()), io_(io) {}
  OutboxSocket(const OutboxSocket&) = delete;
  OutboxSocket& operator=(const OutboxSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& socket() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  // Bytes written but not yet taken by the socket.
  std::size_t backlog() const noexcept { return outbox_.size(); }

  // Takes every byte of `buffers` and returns their number: as many as the
  // socket takes now go to it, the rest (and everything while the outbox is
  // not empty) to the outbox. Fails only when the socket has failed.
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    ec = failure_;
    if (ec) return 0;
    const std::size_t size = boost::beast::buffer_bytes(buffers);
    std::size_t taken = 0;
    if (outbox_.size() == 0) {
      taken = socket_.write_some(buffers, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
      if (ec) return fail(ec), 0;
    }
    if (taken < size) {
      boost::beast::buffers_suffix<Buffers> rest(buffers);
      rest.consume(taken);
      outbox_.commit(boost::asio::buffer_copy(outbox_.prepare(size - taken), rest));
      wait_writable();
    }
    return size;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // What the socket holds now; would_block when it holds nothing.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }

  // For the TLS handshake, which runs on the I/O thread before anyone else
  // uses the stream: a write takes everything at once (write_some), then
  // completes as if by post; a read waits on the socket itself.
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [self = this](auto h, const Buffers& b) {
          boost::beast::error_code ec;
          const std::size_t n = self->write_some(b, ec);
          const auto ex = boost::asio::get_associated_executor(h, self->get_executor());
          boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), ec, n));
        },
        handler, buffers);
  }
  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Calls `waiter`, with the stream lock held, once the outbox holds fewer
  // than `bytes` bytes (at once, inside this call, when it already does; else
  // on the I/O thread as the socket takes more), or with the socket's failure
  // (on whichever thread finds it). False, and `waiter` is never called, when
  // the socket is closed or has failed already.
  bool when_backlog_below(std::size_t bytes, Waiter waiter) {
    if (failure_ || !socket_.is_open()) return false;
    if (outbox_.size() < bytes) {
      waiter({});
      return true;
    }
    waiters_.push_back({bytes, std::move(waiter)});
    return true;
  }

  // Called (with the stream lock held, on whichever thread wrote) when the
  // socket fails to take the outbox or a write; not when it is closed.
  void on_failure(std::function<void(boost::beast::error_code)> handler) { on_failure_ = std::move(handler); }

  // Closes the socket; the outbox is dropped and every waiter is called with
  // operation_aborted.
  void close() {
    boost::beast::error_code ignored;
    socket_.close(ignored);
    outbox_.clear();
    if (!failure_) failure_ = boost::asio::error::operation_aborted;
    call_waiters();
  }

 private:
  struct Waiting {
    std::size_t below;
    Waiter waiter;
  };

  void wait_writable() {
    if (waiting_writable_ || !socket_.is_open()) return;
    waiting_writable_ = true;
    socket_.async_wait(socket_type::wait_write,
                       boost::asio::bind_executor(io_, [this](boost::beast::error_code ec) { on_writable(ec); }));
  }

  // On the I/O thread, under the stream lock.
  void on_writable(boost::beast::error_code ec) {
    waiting_writable_ = false;
    if (failure_) return;  // closed meanwhile: the waiters have been told
    if (!ec && outbox_.size() > 0) {
      const std::size_t n = socket_.write_some(outbox_.data(), ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
      if (!ec) outbox_.consume(n);
    }
    if (ec) return fail(ec);
    if (outbox_.size() > 0) wait_writable();
    call_waiters();
  }

  void fail(boost::beast::error_code ec) {
    failure_ = ec;
    outbox_.clear();
    call_waiters();
    if (on_failure_) on_failure_(ec);
  }

  // Calls, in order, each waiter whose bound the outbox is now under (every
  // one once the socket failed). A waiter may write again.
  void call_waiters() {
    std::vector<Waiting> due;
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (failure_ || outbox_.size() < it->below) {
        due.push_back(std::move(*it));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& waiting : due) waiting.waiter(failure_);
  }

  socket_type socket_;
  LockedExecutor io_;
  boost::beast::flat_buffer outbox_;
  bool waiting_writable_ = false;
  boost::beast::error_code failure_;  // the socket's failure; once set, nothing more is written
  std::vector<Waiting> waiters_;
  std::function<void(boost::beast::error_code)> on_failure_;
};

// For the WebSocket stream's time-out (which this connection does not use,
// but the stream's type requires it).
inline void beast_close_socket(OutboxSocket& socket) { socket.close(); }

// TLS over an OutboxSocket as the WebSocket stream's next layer. Every call
// must be made with the stream lock held; completions are posted through the
// handler's own executor (a LockedExecutor for the connection's handlers).
// Not copyable.
class LockedTls {
 public:
  using next_layer_type = boost::beast::ssl_stream<OutboxSocket>;
  using executor_type = next_layer_type::executor_type;

  // An asynchronous write (a pong, a close frame: what the WebSocket stream
  // writes on its own) waits while the outbox holds this much, so that a
  // service that sends pings and reads nothing cannot make it grow without
  // bound. A frame from write_some never waits.
  static constexpr std::size_t kControlBacklogLimit = 64 * 1024;

  template <typename... Args>
  explicit LockedTls(Args&&... args) : tls_(std::forward<Args>(args)...) {}
  LockedTls(const LockedTls&) = delete;
  LockedTls& operator=(const LockedTls&) = delete;

  executor_type get_executor() noexcept { return tls_.get_executor(); }
  next_layer_type& next_layer() noexcept { return tls_; }
  const next_layer_type& next_layer() const noexcept { return tls_; }
  OutboxSocket& outbox() noexcept { return tls_.next_layer(); }

  // Never waits: the bytes go into TLS, and TLS's output into the socket or
  // its outbox.
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
    return tls_.write_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return tls_.write_some(buffers);
  }
  // Present for the stream's type requirements; the connection reads only
  // asynchronously.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
    return tls_.read_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return tls_.read_some(buffers);
  }

  // Writes the whole of `buffers` at once, then posts the completion; waits
  // first (on the I/O thread, holding nothing) while the outbox is at its limit.
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [self = this](auto h, const Buffers& b) { self->write_when_room(b, std::move(h)); }, handler, buffers);
  }

  // Takes what TLS can give without waiting; when nothing is there, waits for
  // the socket to become readable (under no lock) and tries again.
  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [self = this](auto h, const Buffers& b) { self->read_or_wait(b, std::move(h)); }, handler, buffers);
  }

  // Puts this side's TLS close_notify behind everything written, without
  // waiting for the peer's: the WebSocket closing handshake has already
  // completed when this runs.
  void close_tls() {
    boost::beast::error_code ignored;
    tls_.shutdown(ignored);  // the socket is non-blocking: the wait for the peer's close_notify ends at once
  }

  // close_tls(), then the completion once the socket has taken everything
  // written (or with its failure): a clean end loses nothing in the outbox.
  template <typename Handler>
  void async_close_tls(Handler h) {
    close_tls();
    const auto ex = boost::asio::get_associated_executor(h, get_executor());
    auto shared = std::make_shared<Handler>(std::move(h));
    const auto done = [ex, shared](boost::beast::error_code ec) {
      boost::asio::post(ex, boost::beast::bind_front_handler(std::move(*shared), ec));
    };
    if (!outbox().when_backlog_below(1, done)) done(boost::asio::error::operation_aborted);
  }

 private:
  template <typename Handler>
  void complete(Handler h, boost::beast::error_code ec, std::size_t n) {
    const auto ex = boost::asio::get_associated_executor(h, get_executor());
    boost::asio::post(ex, boost::beast::bind_front_handler(std::move(h), ec, n));
  }

  template <typename Buffers, typename Handler>
  void write_when_room(const Buffers& buffers, Handler h) {
    if (outbox().backlog() >= kControlBacklogLimit) {
      auto shared = std::make_shared<Handler>(std::move(h));
      const auto resume = [this, buffers, shared](boost::beast::error_code ec) {
        if (ec) return complete(std::move(*shared), ec, 0);
        write_when_room(buffers, std::move(*shared));
      };
      if (!outbox().when_backlog_below(kControlBacklogLimit, resume)) resume(boost::asio::error::operation_aborted);
      return;
    }
    boost::beast::error_code ec;
    const std::size_t n = boost::asio::write(tls_, buffers, ec);
    complete(std::move(h), ec, n);
  }

  template <typename Buffers, typename Handler>
  void read_or_wait(const Buffers& buffers, Handler h) {
    boost::beast::error_code ec;
    const std::size_t n = tls_.read_some(buffers, ec);
    if (ec != boost::asio::error::would_block) return complete(std::move(h), ec, n);
    const auto ex = boost::asio::get_associated_executor(h, get_executor());
    outbox().socket().async_wait(
        OutboxSocket::socket_type::wait_read,
        boost::asio::bind_executor(ex, [this, buffers, h = std::move(h)](boost::beast::error_code ec) mutable {
          if (ec) return complete(std::move(h), ec, 0);
          read_or_wait(buffers, std::move(h));
        }));
  }

  next_layer_type tls_;
};

// The WebSocket stream's teardown of the layer (found by argument-dependent
// look-up): TLS close_notify behind everything written, then the completion
// once the socket has taken it all. The socket itself is closed by the
// connection.
inline void teardown(boost::beast::role_type, LockedTls& stream, boost::beast::error_code& ec) {
  stream.close_tls();
  ec = {};
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, LockedTls& stream, TeardownHandler&& handler) {
  stream.async_close_tls(std::decay_t<TeardownHandler>(std::forward<TeardownHandler>(handler)));
}

}  // namespace pellamor::live
