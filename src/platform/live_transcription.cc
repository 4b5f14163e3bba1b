#include "platform/live_transcription.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <sys/socket.h>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/version.hpp>

#include "platform/bounded_json.h"
#include "platform/header_field.h"
#include "platform/listen_url.h"
#include "platform/locked_tls_stream.h"
#include "platform/tls_trust.h"

namespace pellamor::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUserAgent = "pellamor/0.1";
constexpr std::string_view kCloseStream = R"({"type":"CloseStream"})";
// Largest incoming message, counted after inflation: a result is a few KB, so
// no real one comes near it. A larger message fails the connection (Beast
// sends the close code "message too big" and the read ends with an error).
constexpr std::size_t kMaxMessageBytes = 64 * 1024;
// After the closing time-out has forced the socket shut, how long finish()
// still waits for the receive thread (it only has to run its last handlers).
constexpr std::chrono::milliseconds kReceiveThreadGrace{1000};

// What the connection relies on of Boost.Beast beyond its documentation,
// verified on this version only (check it again, with the tests of pings and
// of a closing handshake while blocks stream, before changing the version):
//  a synchronous write neither waits for nor disturbs the write block that the
//  pending read holds while it answers a ping or a close frame. LockedTls
//  writes such an answer whole inside the call that starts it (or nothing of
//  it while it waits for room in the outbox), so a block written by another
//  thread in between never lands inside a control frame.
static_assert(BOOST_VERSION == 107400, "the live connection's writes were verified on Boost 1.74 only");

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

ssl::context make_tls_context(const std::string& extra_ca_file) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  tls::configure_verification(ctx.native_handle(), extra_ca_file);
  return ctx;
}

// The TLS client context of every connection of the process that trusts the
// same extra CA file, so that the trust store is set up once. Nothing changes
// a context after it was made, which lets connections on several threads share
// it. Never freed (detached I/O threads may still use it while the process
// ends); when making it fails, the next connection tries again.
ssl::context& shared_tls_context(const std::string& extra_ca_file) {
  struct Contexts {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ssl::context>> by_file;  // guarded by mutex
  };
  static Contexts* const contexts = new Contexts;  // never freed, as above
  std::lock_guard lock(contexts->mutex);
  auto& ctx = contexts->by_file[extra_ca_file];
  if (!ctx) ctx = std::make_unique<ssl::context>(make_tls_context(extra_ca_file));
  return *ctx;
}

enum class State { idle, connecting, open, closing, closed };

class WsConnection;

// The connections that have started, so that the end of the process can wait
// for them: their I/O threads are detached and a connection may be freed on
// one of them, which must not overlap OpenSSL's own clean-up at exit. Never
// destroyed (detached threads use it while the process ends).
class StartedConnections {
 public:
  static StartedConnections& instance() {
    static auto* set = new StartedConnections;
    return *set;
  }
  void add(const std::shared_ptr<WsConnection>& connection);
  void remove(const WsConnection* connection) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(connections_, [&](const auto& entry) { return entry.first == connection; });
    }
    gone_.notify_all();
  }

 private:
  // Runs at exit before OpenSSL's clean-up (registered after OpenSSL set
  // itself up): ends every connection still alive and waits, bounded, until
  // they are freed.
  static void end_all_at_exit();
  static constexpr std::chrono::milliseconds kExitWait{1000};

  std::mutex mutex_;
  std::condition_variable gone_;
  std::vector<std::pair<const WsConnection*, std::weak_ptr<WsConnection>>> connections_;
};

// One WebSocket connection to the listen endpoint. Opening, reading and
// closing run on the connection's own I/O thread (the receive thread), which
// owns a reference to the connection until it ends; other threads hand it work
// through post_io(). Messages are written by the thread that sends them, so a
// block goes to the wire without waking the I/O thread: the stream lock keeps
// that write apart from the I/O thread's handlers (see locked_tls_stream.h).
// No write waits for the socket: what it does not take at once stays in the
// socket's outbox, which the I/O thread hands on as the socket takes more; a
// send() then waits for that with no lock held.
class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(std::string api_key, std::string base_url, Timeouts timeouts, const std::string& extra_ca_file)
      : api_key_(std::move(api_key)),
        base_url_(std::move(base_url)),
        timeouts_(timeouts),
        tls_(shared_tls_context(extra_ca_file)) {}

  void on(Event event, Handler handler) override {
    // Handlers are read by the receive thread without a lock: subscribing is
    // only allowed before start().
    if (state_.load() != State::idle || !handler) return;
    handlers_[static_cast<std::size_t>(event)].push_back(std::move(handler));
  }

  bool start(const Options& options) override;
  bool send(const std::string& bytes) override;
  DirectSend try_send_now(const std::string& bytes) override;
  void finish() override;
  void abort() override {
    force_shut();
    post_io([self = shared_from_this()] { self->shut_down(); });
  }
  bool is_open() const override { return state_.load() == State::open; }

 private:
  // Opening failed before the I/O thread existed: nothing may be posted for it
  // any more, since a handler left queued (abort() posts one) would keep this
  // object alive for ever. Always false.
  bool fail_before_io() {
    {
      std::lock_guard lock(io_mutex_);
      io_alive_ = false;
    }
    io_done_promise_.set_value();
    state_.store(State::closed);
    return false;
  }
  // Runs fn on the I/O thread, under the stream lock; false when that thread
  // has already ended.
  template <typename Fn>
  bool post_io(Fn&& fn) {
    std::lock_guard lock(io_mutex_);
    if (!io_alive_) return false;
    asio::post(io_, std::forward<Fn>(fn));
    return true;
  }
  // A handler for an operation of the I/O thread: it runs under the stream lock.
  template <typename Fn>
  auto on_io(Fn&& fn) {
    return asio::bind_executor(io_, std::forward<Fn>(fn));
  }
  bool on_io_thread() const { return io_thread_id_.load() == std::this_thread::get_id(); }

  void run_io();
  void on_resolved(beast::error_code ec, const tcp::resolver::results_type& results);
  void on_connected(beast::error_code ec);
  void on_tls(beast::error_code ec);
  void on_handshake(beast::error_code ec);
  void open_failed();
  void read_next();
  void on_read(beast::error_code ec);
  void handle_text();
  bool write_locked(std::string_view data, bool text);
  OutboxSocket& outbox() { return ws_.next_layer().outbox(); }
  void force_shut();
  void ended(beast::error_code ec);
  void shut_down();
  void emit(Event event, const nlohmann::json& payload);

  // Declared first so that it goes last: the connection leaves the started
  // set only once its TLS objects are freed.
  struct Registration {
    const WsConnection* connection = nullptr;
    ~Registration() {
      if (connection) StartedConnections::instance().remove(connection);
    }
  } registration_;

  const std::string api_key_;
  const std::string base_url_;
  const Timeouts timeouts_;
  Endpoint endpoint_;
  std::string target_;
  std::array<std::vector<Handler>, 4> handlers_;

  // Socket side: touched only with stream_mutex_ held (every handler of the
  // I/O thread holds it; send() takes it to write).
  StreamMutex stream_mutex_;
  asio::io_context ioc_{1};
  LockedExecutor io_{ioc_, stream_mutex_};
  ssl::context& tls_;  // shared by every connection trusting the same file, read-only
  tcp::resolver resolver_{ioc_};
  // Built without permessage-deflate: audio frames go out uncompressed (deflate
  // cost more CPU per frame than the bytes it saved), and no incoming message
  // can be inflated beyond what arrived on the wire.
  websocket::stream<LockedTls, /*deflateSupported=*/false> ws_{io_, tls_};
  beast::flat_buffer buffer_;
  bool service_closing_ = false;  // the service's close frame has been read

  // The socket's descriptor while it is open, so that any thread can shut it
  // (force_shut) without touching the stream's objects; under fd_mutex_, which
  // is also held while the I/O thread closes the socket.
  std::mutex fd_mutex_;
  int fd_ = -1;

  // Connection state: written by the I/O thread and by start()/finish().
  std::atomic<State> state_{State::idle};
  std::promise<bool> opened_;
  std::atomic<bool> close_delivered_{false};

  // Life of the I/O thread: io_alive_ under io_mutex_ (callers of post_io and
  // the I/O thread); io_done_ becomes ready when the thread's body returned.
  std::mutex io_mutex_;
  bool io_alive_ = true;
  std::atomic<std::thread::id> io_thread_id_{};
  std::promise<void> io_done_promise_;
  std::shared_future<void> io_done_{io_done_promise_.get_future().share()};
};

bool WsConnection::start(const Options& options) {
  State expected = State::idle;
  if (!state_.compare_exchange_strong(expected, State::connecting)) return false;
  try {
    // A key that would end the Authorization line and write headers of its
    // own is refused before anything is sent, as the HTTPS layer does.
    if (!pellamor::http::safe_in_header(api_key_)) return fail_before_io();
    auto endpoint = parse_base_url(base_url_);
    if (!endpoint) return fail_before_io();
    endpoint_ = std::move(*endpoint);
    target_ = listen_target(endpoint_.prefix, options);

    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([key = api_key_](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
      request.set(http::field::accept, "application/json");
      if (!key.empty()) request.set(http::field::authorization, "Token " + key);
    }));
    // Called by the pending read, under the stream lock, as soon as the
    // service's close frame has been read: from then on no block is written,
    // so none can follow the close frame the stream writes in answer.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) service_closing_ = true;
    });
    // The rest of a message that the socket then refuses is a failed write:
    // it ends the connection, as a write that fails at once does.
    outbox().on_failure([this](beast::error_code ec) { post_io([self = shared_from_this(), ec] { self->ended(ec); }); });

    auto result = opened_.get_future();
    const auto deadline = Clock::now() + timeouts_.open;
    auto self = shared_from_this();
    asio::post(io_, [self] {
      self->resolver_.async_resolve(self->endpoint_.host, self->endpoint_.port,
                                    self->on_io([self](beast::error_code ec, tcp::resolver::results_type results) {
                                      self->on_resolved(ec, results);
                                    }));
    });
    StartedConnections::instance().add(self);
    registration_.connection = this;
    std::thread([self] { self->run_io(); }).detach();

    if (result.wait_until(deadline) == std::future_status::ready) {
      if (result.get()) {
        emit(Event::open, nullptr);
        return true;
      }
      return false;
    }
    // The opening time-out: whichever of this thread and the I/O thread moves
    // the state first decides the outcome.
    expected = State::connecting;
    if (state_.compare_exchange_strong(expected, State::closed)) {
      post_io([self] { self->shut_down(); });
      return false;
    }
    if (result.get()) {
      emit(Event::open, nullptr);
      return true;
    }
    return false;
  } catch (...) {
    // Opening reports false on every failure (here: no thread could be made).
    State connecting = State::connecting;
    state_.compare_exchange_strong(connecting, State::closed);
    return false;
  }
}

void WsConnection::run_io() {
  io_thread_id_.store(std::this_thread::get_id());
  auto self = shared_from_this();
  for (;;) {
    try {
      ioc_.run();
      break;
    } catch (...) {
      // A handler failed (only an allocation can): the connection's other
      // operations are still pending, so the loop goes on serving them.
    }
  }
  {
    std::lock_guard lock(io_mutex_);
    io_alive_ = false;
  }
  // Work posted just before io_alive_ went false still runs, so no sender is
  // left waiting on a write that will never be answered.
  try {
    ioc_.restart();
    ioc_.run();
  } catch (...) {
    // Same as above; nothing is left to serve.
  }
  io_done_promise_.set_value();
}

void WsConnection::on_resolved(beast::error_code ec, const tcp::resolver::results_type& results) {
  if (ec || state_.load() != State::connecting) return open_failed();
  auto self = shared_from_this();
  asio::async_connect(outbox().socket(), results,
                      on_io([self](beast::error_code ec, const tcp::endpoint&) { self->on_connected(ec); }));
}

void WsConnection::on_connected(beast::error_code ec) {
  if (ec || state_.load() != State::connecting) return open_failed();
  {
    std::lock_guard lock(fd_mutex_);
    fd_ = outbox().socket().native_handle();
  }
  outbox().socket().non_blocking(true, ec);
  if (ec) return open_failed();
  auto& tls = ws_.next_layer().next_layer();
  SSL* ssl = tls.native_handle();
  // A renegotiation could make a write wait to read the peer's answer first;
  // the client refuses it (TLS 1.3 has none).
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  if (!is_ip_literal(endpoint_.host)) SSL_set_tlsext_host_name(ssl, endpoint_.host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
  auto self = shared_from_this();
  tls.async_handshake(ssl::stream_base::client, on_io([self](beast::error_code ec) { self->on_tls(ec); }));
}

void WsConnection::on_tls(beast::error_code ec) {
  if (ec || state_.load() != State::connecting) return open_failed();
  auto self = shared_from_this();
  ws_.async_handshake(host_field(endpoint_), target_, on_io([self](beast::error_code ec) { self->on_handshake(ec); }));
}

void WsConnection::on_handshake(beast::error_code ec) {
  if (ec) return open_failed();
  State expected = State::connecting;
  if (!state_.compare_exchange_strong(expected, State::open)) return open_failed();  // start() gave up
  opened_.set_value(true);
  read_next();
}

void WsConnection::open_failed() {
  State expected = State::connecting;
  if (state_.compare_exchange_strong(expected, State::closed)) opened_.set_value(false);
  shut_down();
}

void WsConnection::read_next() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, on_io([self](beast::error_code ec, std::size_t) { self->on_read(ec); }));
}

void WsConnection::on_read(beast::error_code ec) {
  if (ec) return ended(ec);
  if (ws_.got_text()) handle_text();
  buffer_.consume(buffer_.size());
  read_next();
}

void WsConnection::handle_text() {
  const auto data = buffer_.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  const auto message = bounded_json::parse(text);
  if (!message.is_object()) return;  // malformed or too deep (discarded), or not an object
  const auto type = message.find("type");
  if (type == message.end() || !type->is_string() || *type != "Results") return;
  emit(Event::transcript, message);
}

bool WsConnection::send(const std::string& bytes) {
  if (state_.load() != State::open) return false;
  try {
    std::future<bool> all_taken;
    {
      // Written here, on the caller's thread: no hand-over to the I/O thread.
      std::lock_guard lock(stream_mutex_);
      if (state_.load() != State::open) return false;  // finish() has begun meanwhile
      if (!write_locked(bytes, /*text=*/false)) return false;
      if (outbox().backlog() == 0) return true;
      auto taken = std::make_shared<std::promise<bool>>();
      all_taken = taken->get_future();
      if (!outbox().when_backlog_below(1, [taken](beast::error_code ec) { taken->set_value(!ec); })) return false;
    }
    // Part of the message is still in the outbox: wait, holding no lock, until
    // the socket has taken it (the receive side and the capture thread go on
    // meanwhile) or the connection has ended.
    return all_taken.get();
  } catch (...) {
    return false;  // only an allocation can fail here; the message did not go out
  }
}

DirectSend WsConnection::try_send_now(const std::string& bytes) {
  if (state_.load() != State::open) return DirectSend::declined;
  std::unique_lock lock(stream_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return DirectSend::declined;  // a sender or the I/O thread is at the stream
  if (state_.load() != State::open || !ws_.is_open()) return DirectSend::declined;
  // Bytes still waiting for the socket go first, and the thread that waits
  // for them is the sender (or the I/O thread), not this one.
  if (outbox().backlog() > 0) return DirectSend::declined;
  // Mid-handshake, TLS may have to read before it can write.
  if (!SSL_is_init_finished(ws_.next_layer().next_layer().native_handle())) return DirectSend::declined;
  try {
    return write_locked(bytes, /*text=*/false) ? DirectSend::sent : DirectSend::failed;
  } catch (...) {
    // Only an allocation can fail here. The message may be partly out, so it
    // must not be written again: it counts as a failed send.
    return DirectSend::failed;
  }
}

// One whole message, with the stream lock held. Never waits: what the socket
// does not take at once stays in the outbox, ahead of anything written later.
// A failed write ends the connection (on the I/O thread).
bool WsConnection::write_locked(std::string_view data, bool text) {
  // The closing handshake has begun (either side), or the stream failed.
  if (service_closing_ || !ws_.is_open()) return false;
  ws_.text(text);
  beast::error_code ec;
  ws_.write(asio::buffer(data.data(), data.size()), ec);
  if (!ec) return true;
  post_io([self = shared_from_this(), ec] { self->ended(ec); });
  return false;
}

// Shuts the socket from any thread without touching the stream's objects: a
// thread blocked on it (a writer, or a handler waiting for the stream lock
// behind that writer) goes on at once with an error.
void WsConnection::force_shut() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// The connection ended on the I/O thread: the service closed it, it dropped,
// or finish()/abort() shut it. Delivers the close event for a clean close by
// the service and the error event for anything abnormal while it was open.
void WsConnection::ended(beast::error_code ec) {
  const State previous = state_.exchange(State::closed);
  if (previous == State::open) {
    if (ec == websocket::error::closed) {
      if (!close_delivered_.exchange(true)) emit(Event::close, nullptr);
    } else {
      emit(Event::error, nlohmann::json("connection lost: " + ec.message()));
    }
  }
  shut_down();
}

// Hard end on the I/O thread: cancels every pending operation and closes the
// socket; the handlers then run with errors and start nothing new.
void WsConnection::shut_down() {
  State state = state_.load();
  while (state != State::closed && !state_.compare_exchange_weak(state, State::closed)) {
  }
  if (state == State::connecting) opened_.set_value(false);
  resolver_.cancel();
  beast::error_code ignored;
  outbox().socket().shutdown(tcp::socket::shutdown_both, ignored);
  std::lock_guard lock(fd_mutex_);
  fd_ = -1;
  outbox().close();
}

void WsConnection::finish() {
  State expected = State::open;
  if (!state_.compare_exchange_strong(expected, State::closing)) return;  // never opened, or ended
  auto self = shared_from_this();
  try {
    // "CloseStream" follows every block already written: writers test the
    // state under the stream lock, so none writes a block after it.
    {
      std::lock_guard lock(stream_mutex_);
      write_locked(kCloseStream, /*text=*/true);
    }
    if (!close_delivered_.exchange(true)) emit(Event::close, nullptr);
    std::this_thread::sleep_for(timeouts_.finish_pause);

    const auto deadline = Clock::now() + timeouts_.close;
    post_io([self] {
      if (self->state_.load() == State::closed || !self->ws_.is_open()) return;
      self->ws_.async_close(websocket::close_code::normal, self->on_io([self](beast::error_code ec) {
        self->ended(ec ? ec : beast::error_code(websocket::error::closed));
      }));
    });
    if (on_io_thread()) return;  // called from a handler: the thread ends after it
    if (io_done_.wait_until(deadline) == std::future_status::ready) return;
    force_shut();  // the closing time-out
    post_io([self] { self->shut_down(); });
    io_done_.wait_for(kReceiveThreadGrace);
  } catch (...) {
    // finish() never fails its caller; forcing the socket shut is all that is left.
    force_shut();
    post_io([self] { self->shut_down(); });
  }
}

void WsConnection::emit(Event event, const nlohmann::json& payload) {
  for (const auto& handler : handlers_[static_cast<std::size_t>(event)]) {
    try {
      handler(*this, payload);
    } catch (...) {
      // A subscriber's failure is its own: the event is done and the receive
      // thread (or the caller of start/finish) carries on with the next one.
    }
  }
}

void StartedConnections::add(const std::shared_ptr<WsConnection>& connection) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(end_all_at_exit); });
  std::lock_guard lock(mutex_);
  connections_.emplace_back(connection.get(), connection);
}

void StartedConnections::end_all_at_exit() {
  auto& self = instance();
  std::vector<std::shared_ptr<WsConnection>> alive;
  {
    std::lock_guard lock(self.mutex_);
    for (const auto& entry : self.connections_) {
      if (auto connection = entry.second.lock()) alive.push_back(std::move(connection));
    }
  }
  for (const auto& connection : alive) connection->abort();
  alive.clear();
  std::unique_lock lock(self.mutex_);
  self.gone_.wait_for(lock, kExitWait, [&] { return self.connections_.empty(); });
}

}  // namespace

Client::Client(std::string api_key, std::string base_url, Timeouts timeouts, std::string extra_ca_file)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      timeouts_(timeouts),
      extra_ca_file_(std::move(extra_ca_file)) {}

std::shared_ptr<Connection> Client::live(const std::string& version) {
  if (version != "1") throw std::invalid_argument("unsupported live transcription version " + version);
  return std::make_shared<WsConnection>(api_key_, base_url_, timeouts_, extra_ca_file_);
}

}  // namespace pellamor::live
