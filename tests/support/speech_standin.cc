/*
 * Runs a TLS WebSocket server on one thread of its own. Each accepted socket becomes a Session
 * that shares its index with a Record: it goes through the TLS handshake, the upgrade request and
 * check(), then is either refused or enters a read loop beside a queue of writes. While the server
 * runs, session state is touched on that thread only and has no lock. What a test may see goes
 * through update(), which changes the Record under mutex_ and wakes the waits. The public
 * scripting calls look the session up under the lock and post the action to the server thread.
 */
#include "support/speech_standin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "support/close_on_exec.h"
#include "support/test_ca.h"

namespace pellamor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Takes each character as unsigned char because std::tolower is undefined for negative values,
// which a plain char can hold for bytes above 0x7F.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool is_close_stream(const std::string& text) {
  // Parsed without exceptions: malformed text becomes a discarded value, which is not an object.
  // That test has to come first, since value() throws on anything else. A missing "type" reads as
  // null, so {"type":5} and {} both give false.
  const auto message = nlohmann::json::parse(text, nullptr, false);
  return message.is_object() && message.value("type", nlohmann::json()).is_string() &&
         message["type"] == "CloseStream";
}

// The stream under a session's WebSocket: TLS, with every byte the client
// sends handed to on_read as it is read. With read_to_end, the teardown after
// a closing handshake reads on until the client ends the connection, instead
// of exchanging TLS close_notify, so whatever a client writes after its close
// frame reaches on_read as well. Server thread only.
class WireTap {
 public:
  using next_layer_type = beast::ssl_stream<beast::tcp_stream>;
  using executor_type = next_layer_type::executor_type;

  WireTap(tcp::socket socket, asio::ssl::context& tls) : next_(std::move(socket), tls) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Gets the bytes as decrypted, so WebSocket framing and masking are still in them. May be empty,
  // in which case reads go untapped.
  std::function<void(std::string_view)> on_read;
  bool read_to_end = false;

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    // async_initiate keeps this usable with whatever completion token the WebSocket layer passes,
    // and binding the inner handler to the caller's executor keeps the completion where the caller
    // expects it.
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          const auto ex = asio::get_associated_executor(h, get_executor());
          next_.async_read_some(
              b, asio::bind_executor(ex, [this, b, h = std::move(h)](beast::error_code ec, std::size_t n) mutable {
                // Runs before the caller's handler, so the bytes are recorded before the layer
                // above acts on them. Only the first n bytes are taken: a read of 10 bytes into a
                // 4096-byte buffer hands over 10. Bytes that come along with an error count too.
                if (n > 0 && on_read) on_read(beast::buffers_to_string(beast::buffers_prefix(n, b)));
                std::move(h)(ec, n);
              }));
        },
        handler, buffers);
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // The teardown with read_to_end: reads (through on_read) until the client
  // closes or a few seconds pass, then closes the socket.
  template <typename Handler>
  void read_until_closed(Handler handler) {
    // The timer is started by the first call only, so the three seconds bound the whole drain and
    // not each read; a client that keeps sending cannot extend it.
    if (!drain_timer_) {
      drain_timer_.emplace(get_executor());
      drain_timer_->expires_after(std::chrono::seconds(3));
      drain_timer_->async_wait([this](beast::error_code ec) {
        // Closing the socket makes the pending read fail, and that failure is what ends the loop
        // below. A cancelled timer arrives with an error and closes nothing.
        if (!ec) beast::get_lowest_layer(next_).socket().close();
      });
    }
    // The data lands in a scratch buffer that nobody looks at; on_read has already seen it inside
    // async_read_some.
    async_read_some(asio::buffer(drain_buffer_),
                    [this, handler = std::move(handler)](beast::error_code ec, std::size_t) mutable {
                      if (!ec) return read_until_closed(std::move(handler));
                      drain_timer_->cancel();
                      beast::error_code ignored;
                      beast::get_lowest_layer(next_).socket().close(ignored);
                      // Reports success however the reading ended, so a closing handshake that was
                      // completed before the drain still counts as clean.
                      std::move(handler)(beast::error_code{});
                    });
  }

 private:
  next_layer_type next_;
  std::optional<asio::steady_timer> drain_timer_;
  std::array<char, 4096> drain_buffer_{};
};

// The WebSocket stream finds this overload by argument-dependent lookup when it tears down its
// next layer, so it must stay in the namespace of WireTap. The handler is copied or moved into a
// value because it has to outlive this call.
template <typename TeardownHandler>
void async_teardown(beast::role_type role, WireTap& tap, TeardownHandler&& handler) {
  if (!tap.read_to_end) {
    using beast::websocket::async_teardown;
    return async_teardown(role, tap.next_layer(), std::forward<TeardownHandler>(handler));
  }
  tap.read_until_closed(std::decay_t<TeardownHandler>(std::forward<TeardownHandler>(handler)));
}

}  // namespace

// One accepted connection; lives on the server thread.
class SpeechStandin::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SpeechStandin& owner, std::size_t index, tcp::socket socket)
      : owner_(owner), index_(index), ws_(std::move(socket), owner.tls_) {
    // Set before run() starts the first read, so the upgrade request is in the record as well. The
    // tap is a member of the session, so the captured this lives as long as the callback.
    if (owner_.config_.record_wire) {
      ws_.next_layer().read_to_end = true;
      ws_.next_layer().on_read = [this](std::string_view bytes) {
        owner_.update(index_, [&](Record& r) { r.wire.append(bytes); });
      };
    }
  }

  // Needs the session to be owned by a shared_ptr already, which is why the constructor does not
  // do this. Each handler holds self, so the session outlives its pending operations; with
  // stall_handshake there are none and sessions_ alone keeps the socket open.
  void run() {
    if (owner_.config_.stall_handshake) return;  // hold the socket, answer nothing
    auto self = shared_from_this();
    ws_.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
      if (ec) return self->ended(false);
      http::async_read(self->ws_.next_layer(), self->buffer_, self->request_,
                       [self](beast::error_code ec, std::size_t) { self->on_request(ec); });
    });
  }

  // May be called before the handshake is done: the text then waits in writes_ until on_request()
  // has accepted the upgrade. After the end it is discarded.
  void send_text(std::string text) {
    if (ended_) return;
    writes_.push_back(std::move(text));
    write_next();
  }

  // Queued with the text messages: one write at a time.
  void ping() {
    if (ended_) return;
    writes_.push_back(std::nullopt);
    write_next();
  }

  // Unlike texts and pings this is not queued: before the WebSocket is open it does nothing.
  // SSL_key_update only marks the update as due, and the next TLS write carries it.
  void key_update() {
    if (ended_ || !open_) return;
    SSL_key_update(ws_.next_layer().next_layer().native_handle(), SSL_KEY_UPDATE_REQUESTED);
  }

  // Only sets the flag; write_next() starts the closing handshake once the queue has run empty.
  void close() {
    if (ended_) return;
    close_after_writes_ = true;
    write_next();
  }

  void hold_reading() { held_ = true; }
  // Reads on only if on_read() really parked. Otherwise a read is still pending, and the stream
  // allows just one at a time.
  void release_reading() {
    held_ = false;
    if (parked_ && !ended_) {
      parked_ = false;
      read_next();
    }
  }

  // Operations still pending fail once the socket is closed, and their handlers call ended()
  // again, which then does nothing.
  void drop() {
    if (ended_) return;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    ended(false);
  }

 private:
  void on_request(beast::error_code ec) {
    if (ec) return ended(false);
    const int status = check(request_);
    // A refusal is recorded here, but 101 only after async_accept() succeeded, so a test that sees
    // 101 knows the handshake was finished. update() runs the change before it returns, so
    // capturing by reference works.
    owner_.update(index_, [&](Record& r) {
      r.target = std::string(request_.target());
      for (const auto& field : request_) r.headers.emplace(lower(std::string(field.name_string())), field.value());
      if (status != 101) r.status = status;
    });
    auto self = shared_from_this();
    if (status != 101) {
      // The response is a member because async_write() refers to it until its handler runs.
      // prepare_payload() sets the Content-Length from the body, so the body has to be filled in
      // first.
      response_ = {static_cast<http::status>(status), request_.version()};
      response_.set(http::field::content_type, "application/json");
      response_.body() = R"({"err_code":"REFUSED","err_msg":"stand-in refused the request"})";
      response_.prepare_payload();
      http::async_write(ws_.next_layer(), response_, [self](beast::error_code, std::size_t) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws_).close();
        self->ended(false);
      });
      return;
    }
    websocket::permessage_deflate deflate;
    deflate.server_enable = owner_.config_.accept_deflate;
    ws_.set_option(deflate);
    // Beast calls this from within a read, so pongs are counted only while the session reads: none
    // with stall_reading, and none while reading is parked.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) owner_.update(index_, [](Record& r) { ++r.pongs; });
    });
    // Takes the request that was already read, since check() had to see it before the upgrade
    // could be answered.
    ws_.async_accept(request_, [self](beast::error_code ec) {
      if (ec) return self->ended(false);
      self->owner_.update(self->index_, [](Record& r) { r.status = 101; });
      self->open_ = true;
      if (!self->owner_.config_.stall_reading) self->read_next();
      self->write_next();  // what the test queued while the handshake finished
    });
  }

  // What the real service checks of a handshake: the key, the path, the query.
  int check(const http::request<http::string_body>& request) const {
    // The key is tested first, so a request with both a wrong key and a wrong path gets 401, not
    // 404.
    const auto auth = request.find(http::field::authorization);
    if (owner_.config_.expect_no_auth) {
      if (auth != request.end()) return 401;
    } else if (auth == request.end() || auth->value() != "Token " + owner_.config_.api_key) {
      return 401;
    }
    const std::string target(request.target());
    const auto question = target.find('?');
    // The query is compared as one string, so the same options in another order are refused.
    // "/v1/listen" without a query passes the path test and gets 400; "/v1/other?channels=1" gets
    // 404.
    if (target.substr(0, question) != "/v1/listen") return 404;
    if (question == std::string::npos || target.substr(question + 1) != expected_query()) return 400;
    return 101;
  }

  void read_next() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      // The client's close frame counts even when the closing handshake after
      // it failed (the client may drop the connection right after sending it).
      if (const int code = ws_.reason().code; code != 0) {
        owner_.update(index_, [code](Record& r) { r.close_code = code; });
      }
      // error::closed means the closing handshake was completed; any other error counts as a
      // connection that broke off.
      return ended(ec == websocket::error::closed);
    }
    std::string bytes = beast::buffers_to_string(buffer_.data());
    // async_read() appends to the buffer, so without this the next message would be joined to this
    // one.
    buffer_.consume(buffer_.size());
    if (ws_.got_text()) {
      owner_.update(index_, [&](Record& r) { r.texts.push_back(bytes); });
      if (is_close_stream(bytes)) {
        // The answer is queued before the close flag is set, so the client gets the Metadata
        // message and then the close frame. The write_next() below does nothing while that message
        // is being written; its completion handler starts the close.
        send_text(nlohmann::json{{"type", "Metadata"},
                                 {"transaction_key", "deprecated"},
                                 {"request_id", "stand-in-" + std::to_string(index_)},
                                 {"created", "2026-01-01T00:00:00.000Z"},
                                 {"duration", 0.0},
                                 {"channels", 1}}
                      .dump());
        close_after_writes_ = true;
        write_next();
      }
    } else {
      // Taken before update() so that waiting for the mutex does not show up in the arrival time.
      const auto arrived = Clock::now();
      owner_.update(index_, [&](Record& r) { r.frames.push_back({bytes, arrived}); });
      // Called without the mutex held: the hook may call send_text(), which locks it to look up
      // the session.
      if (owner_.config_.on_audio) owner_.config_.on_audio(index_, bytes);
    }
    if (ended_) return;
    if (held_) {
      parked_ = true;  // release_reading() reads on
      return;
    }
    read_next();
  }

  // Starts the next queued item unless one is under way, and is called again by each completion.
  // With a text, a ping and a close requested in that order, the text is written and popped, then
  // the ping, and the empty queue then starts the closing handshake.
  void write_next() {
    if (ended_ || writing_ || !open_) return;
    if (writes_.empty()) {
      if (close_after_writes_ && !closing_) {
        // Keeps later calls from starting a second close.
        closing_ = true;
        auto self = shared_from_this();
        ws_.async_close(websocket::close_code::normal, [self](beast::error_code ec) { self->ended(!ec); });
      }
      return;
    }
    writing_ = true;
    ws_.text(true);
    auto self = shared_from_this();
    // The item is popped only when its write is done, because the write refers to the string
    // inside the deque; push_back() meanwhile leaves existing elements in place. The default
    // argument lets one handler serve async_ping(), which reports no size, and async_write().
    auto done = [self](beast::error_code ec, std::size_t = 0) {
      self->writing_ = false;
      self->writes_.pop_front();
      if (ec) return self->ended(false);
      self->write_next();
    };
    if (!writes_.front()) return ws_.async_ping({}, done);
    ws_.async_write(asio::buffer(*writes_.front()), done);
  }

  // The first call decides: later errors from the same connection cannot change closed_cleanly.
  void ended(bool cleanly) {
    if (ended_) return;
    ended_ = true;
    owner_.update(index_, [&](Record& r) {
      r.ended = true;
      r.closed_cleanly = cleanly;
    });
  }

  SpeechStandin& owner_;
  const std::size_t index_;
  websocket::stream<WireTap> ws_;
  // Serves the upgrade request first and the WebSocket messages after it.
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  std::deque<std::optional<std::string>> writes_;  // nothing = a ping
  bool writing_ = false;
  // Set once the upgrade was accepted; nothing is written as WebSocket data before that.
  bool open_ = false;
  bool close_after_writes_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool held_ = false;    // hold_reading(): read no further message
  bool parked_ = false;  // a read was due while held
};

SpeechStandin::SpeechStandin() : SpeechStandin(Config{}) {}

SpeechStandin::SpeechStandin(Config config)
    : config_(std::move(config)),
      tls_(config_.tls ? config_.tls() : make_server_tls_context()),
      acceptor_(ioc_) {
  // The address must be a numeric IP, as make_address() throws on a host name.
  const tcp::endpoint endpoint(asio::ip::make_address(config_.address), config_.port);
  open_close_on_exec(acceptor_, endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  // A stand-in that stops reading should make its client's sends block soon:
  // accepted sockets inherit this small receive buffer.
  if (config_.receive_buffer_bytes > 0) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(config_.receive_buffer_bytes));
  } else if (config_.stall_reading) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Read back after the bind, because with port 0 the system has picked the number.
  port_ = acceptor_.local_endpoint().port();
  // The pending accept gives the io_context work; without it run() would return at once. The
  // thread starts last, when the other members are ready.
  accept_next();
  thread_ = std::thread([this] { ioc_.run(); });
}

SpeechStandin::~SpeechStandin() {
  asio::post(ioc_, [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    // Runs without mutex_, because drop() reaches update(), which locks it. The list cannot grow
    // meanwhile: accept_next() adds to it on this same thread.
    for (auto& s : sessions_) s->drop();
  });
  // Give the drops a moment to run, then stop whatever is still pending.
  asio::post(ioc_, [this] { ioc_.stop(); });
  thread_.join();
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::string SpeechStandin::base_url() const { return "wss://" + config_.address + ":" + std::to_string(port_); }

const std::string& SpeechStandin::expected_query() {
  static const std::string query =
      "channels=1&encoding=linear16&endpointing=300&interim_results=false&language=en-US&model=nova-2"
      "&punctuate=true&sample_rate=16000&smart_format=true";
  return query;
}

std::string SpeechStandin::results_message(const std::string& transcript) {
  // A braced list made up only of pairs that begin with a string becomes a JSON object, and other
  // lists become arrays, so {0, 1} gives [0,1].
  return nlohmann::json{
      {"type", "Results"},
      {"channel_index", {0, 1}},
      {"duration", 1.5},
      {"start", 0.0},
      {"is_final", true},
      {"speech_final", true},
      {"channel", {{"alternatives", {{{"transcript", transcript}, {"confidence", 0.9}, {"words", nlohmann::json::array()}}}}}},
      {"metadata", {{"request_id", "stand-in"}, {"model_info", {{"name", "2-general-nova"}, {"arch", "nova-2"}}}}},
      {"from_finalize", false}}
      .dump();
}

// Handles one connection and then arms itself for the next. An error ends the chain.
void SpeechStandin::accept_next() {
  async_accept_close_on_exec(acceptor_, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed
    std::shared_ptr<Session> s;
    {
      // Record and session are added under one lock, so both lists have the same length for any
      // other thread. The index is the size before the addition, 0 for the first connection.
      // Entries stay after a connection ends, which keeps the indexes valid.
      std::lock_guard lock(mutex_);
      beast::error_code ignored;
      const auto client_port = socket.remote_endpoint(ignored).port();
      s = std::make_shared<Session>(*this, records_.size(), std::move(socket));
      records_.emplace_back();
      records_.back().client_port = client_port;
      sessions_.push_back(s);
    }
    changed_.notify_all();
    s->run();
    accept_next();
  });
}

// The predicate runs with mutex_ held, so it reads records_ directly and must not call record() or
// connection_count(), which lock again. A condition that already holds returns true at once.
template <typename Predicate>
bool SpeechStandin::wait(std::chrono::milliseconds within, Predicate predicate) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, within, predicate);
}

// The change runs under mutex_ and must not call anything that locks it.
void SpeechStandin::update(std::size_t connection, const std::function<void(Record&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(records_.at(connection));
  }
  changed_.notify_all();
}

// Returns a shared_ptr so the session stays alive after the lock is released. For an unknown index
// it is null, and the scripting calls then do nothing.
std::shared_ptr<SpeechStandin::Session> SpeechStandin::session(std::size_t connection) const {
  std::lock_guard lock(mutex_);
  return connection < sessions_.size() ? sessions_[connection] : nullptr;
}

std::size_t SpeechStandin::connection_count() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Returns a copy. An unknown index gives a default Record, which looks like a connection that has
// not done anything yet.
SpeechStandin::Record SpeechStandin::record(std::size_t connection) const {
  std::lock_guard lock(mutex_);
  return connection < records_.size() ? records_[connection] : Record{};
}

bool SpeechStandin::wait_for_connections(std::size_t count, std::chrono::milliseconds within) const {
  return wait(within, [&] { return records_.size() >= count; });
}

// The index may belong to a connection that has not arrived yet; the wait then covers its arrival
// too. The waits below work the same way.
bool SpeechStandin::wait_for_status(std::size_t connection, std::chrono::milliseconds within) const {
  return wait(within, [&] { return connection < records_.size() && records_[connection].status != 0; });
}

bool SpeechStandin::wait_for_frames(std::size_t connection, std::size_t count, std::chrono::milliseconds within) const {
  return wait(within, [&] { return connection < records_.size() && records_[connection].frames.size() >= count; });
}

// Compares whole messages byte for byte, so JSON with other spacing or key order does not match.
bool SpeechStandin::wait_for_text(std::size_t connection, const std::string& text,
                                  std::chrono::milliseconds within) const {
  return wait(within, [&] {
    if (connection >= records_.size()) return false;
    const auto& texts = records_[connection].texts;
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  });
}

bool SpeechStandin::wait_for_end(std::size_t connection, std::chrono::milliseconds within) const {
  return wait(within, [&] { return connection < records_.size() && records_[connection].ended; });
}

bool SpeechStandin::wait_for_pongs(std::size_t connection, std::size_t count,
                                   std::chrono::milliseconds within) const {
  return wait(within, [&] { return connection < records_.size() && records_[connection].pongs >= count; });
}

// Actions posted from one thread run in the order they were posted, as a single thread runs the
// io_context.
void SpeechStandin::ping(std::size_t connection) {
  if (auto s = session(connection)) asio::post(ioc_, [s] { s->ping(); });
}

void SpeechStandin::send_text(std::size_t connection, std::string text) {
  if (auto s = session(connection)) {
    asio::post(ioc_, [s, text = std::move(text)]() mutable { s->send_text(std::move(text)); });
  }
}

void SpeechStandin::send_results(std::size_t connection, const std::string& transcript) {
  send_text(connection, results_message(transcript));
}

void SpeechStandin::hold_reading(std::size_t connection) {
  if (auto s = session(connection)) asio::post(ioc_, [s] { s->hold_reading(); });
}

void SpeechStandin::release_reading(std::size_t connection) {
  if (auto s = session(connection)) asio::post(ioc_, [s] { s->release_reading(); });
}

void SpeechStandin::key_update(std::size_t connection) {
  if (auto s = session(connection)) asio::post(ioc_, [s] { s->key_update(); });
}

void SpeechStandin::close(std::size_t connection) {
  if (auto s = session(connection)) asio::post(ioc_, [s] { s->close(); });
}

std::optional<std::vector<SpeechStandin::WireFrame>> SpeechStandin::client_frames(const std::string& wire) {
  const auto head_end = wire.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::vector<WireFrame> frames;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(wire[at]); };
  std::size_t at = head_end + 4;
  // The sizes are checked before each step, so at never passes the end and the subtractions cannot
  // wrap. Nothing after the request gives an empty list, not a failure.
  while (at < wire.size()) {
    if (wire.size() - at < 2) return std::nullopt;
    WireFrame frame;
    frame.fin = (byte(at) & 0x80) != 0;
    frame.opcode = byte(at) & 0x0F;
    const bool masked = (byte(at + 1) & 0x80) != 0;
    std::uint64_t length = byte(at + 1) & 0x7F;
    at += 2;
    // Lengths up to 125 are in the second byte itself; 126 and 127 announce 2 or 8 more bytes,
    // most significant first. For 0x82 0xFE 0x01 0x40 the low seven bits of 0xFE are 126, and the
    // length is 1 * 256 + 64 = 320.
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      if (wire.size() - at < extra) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | byte(at + i);
      at += extra;
    }
    // A client masks every frame (RFC 6455, 5.3).
    if (!masked || wire.size() - at < 4 || wire.size() - at - 4 < length) return std::nullopt;
    const std::size_t key = at;
    at += 4;
    frame.payload = wire.substr(at, length);
    // The four key bytes repeat over the payload: byte 5 is combined with key byte 1. XOR with the
    // same key undoes the client's masking.
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(byte(key + i % 4));
    at += length;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Texts still waiting in the session's queue are lost.
void SpeechStandin::drop(std::size_t connection) {
  if (auto s = session(connection)) asio::post(ioc_, [s] { s->drop(); });
}

}  // namespace pellamor::test
