/*
 * Streams queued audio blocks over a TLS WebSocket and turns the replies into transcript lines.
 * start() launches a thread whose run() connects and then drives the I/O. put() queues a block
 * and, when no wake is pending, posts write_next(), which chains from one completed write to the
 * next, while read_next() does the same for replies. stop() posts the closing step and joins. The
 * connection flags are touched on the sender thread alone; the mutex covers what put() and start()
 * share with it.
 */
#include "sender.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace pellamor::reference {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The session options of the speech service, in the order of its query.
constexpr const char* kTarget =
    "/v1/listen?channels=1&encoding=linear16&endpointing=300&interim_results=false&language=en-US"
    "&model=nova-2&punctuate=true&sample_rate=16000&smart_format=true";
constexpr int kMaxJsonDepth = 16;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The transcript of a "Results" message, or "" for anything else.
std::string transcript_of(const std::string& text) {
  // Values nested deeper than the limit are discarded. The last argument turns off parse
  // exceptions: malformed text gives a value that is no object and so yields "".
  const auto shallow = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= kMaxJsonDepth; };
  const nlohmann::json j = nlohmann::json::parse(text, shallow, false);
  if (!j.is_object() || j.value("type", "") != "Results") return "";
  const auto channel = j.find("channel");
  if (channel == j.end() || !channel->is_object()) return "";
  const auto alternatives = channel->find("alternatives");
  if (alternatives == channel->end() || !alternatives->is_array() || alternatives->empty()) return "";
  const auto& first = (*alternatives)[0];
  if (!first.is_object()) return "";
  const auto t = first.find("transcript");
  return t != first.end() && t->is_string() ? t->get<std::string>() : "";
}

}  // namespace

Endpoint Endpoint::parse(const std::string& url) {
  const std::string scheme = "wss://";
  const auto colon = url.rfind(':');
  if (url.rfind(scheme, 0) != 0 || colon == std::string::npos || colon < scheme.size() || colon + 1 >= url.size()) {
    throw std::invalid_argument("expected wss://HOST:PORT, got " + url);
  }
  return {url.substr(scheme.size(), colon - scheme.size()), url.substr(colon + 1)};
}

Sender::Sender(std::string speaker, Endpoint endpoint, std::string key, asio::ssl::context& tls,
               std::function<void(std::string)> on_line)
    : speaker_(std::move(speaker)),
      endpoint_(std::move(endpoint)),
      key_(std::move(key)),
      on_line_(std::move(on_line)),
      work_(ioc_.get_executor()),
      ws_(ioc_, tls) {}

Sender::~Sender() { stop(); }

bool Sender::start() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // The predicate covers a result that comes before the wait begins; a timeout leaves opened_ at 0
  // and returns false.
  opened_changed_.wait_for(lock, kOpenTimeout + std::chrono::seconds(1), [this] { return opened_ != 0; });
  return opened_ == 1;
}

bool Sender::put(std::string block) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueued) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(block));
    ++queued_;
    // One pending wake serves the blocks queued behind it. A second write_next() chain would start
    // overlapping writes, which the WebSocket stream does not allow.
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  if (wake) asio::post(ioc_, [this] { write_next(); });
  return true;
}

void Sender::stop() {
  // Lets the destructor call this again after an explicit stop, or without a start.
  if (!thread_.joinable()) return;
  stop_requested_ = true;
  asio::post(ioc_, [this] {
    closing_ = true;
    // With a write in flight, its completion calls finish() instead, since CloseStream cannot be
    // written during it.
    if (!writing_) finish();
  });
  thread_.join();
}

Sender::Counts Sender::counts() const {
  Counts c{queued_.load(), dropped_.load(), sent_.load(), results_.load(), 0};
  const double span = static_cast<double>(last_sent_ns_.load() - first_sent_ns_.load()) / 1e9;
  // 31 blocks span 30 intervals: over 0.96 s that is 31.25/s.
  if (c.sent > 1 && span > 0) c.sent_per_second = static_cast<double>(c.sent - 1) / span;
  return c;
}

// The sender thread: opens the connection, then runs its I/O, waiting at most
// kPoll at a time, until the connection is finished after stop().
void Sender::run() {
  // Resolved here, synchronously: an asynchronous resolver would add a thread.
  beast::error_code resolve_failure;
  const auto addresses = asio::ip::tcp::resolver(ioc_).resolve(endpoint_.host, endpoint_.port, resolve_failure);
  if (resolve_failure) {
    connected(false);
  } else {
    // This deadline covers the TCP connect and the TLS handshake; after that the WebSocket layer's
    // own timeouts take over.
    beast::get_lowest_layer(ws_).expires_after(kOpenTimeout);
    beast::get_lowest_layer(ws_).async_connect(addresses, [this](beast::error_code ec, auto) {
      if (ec) return connected(false);
      auto& tls = ws_.next_layer();
      // Server name indication takes host names, not IP addresses.
      if (!is_ip_literal(endpoint_.host)) SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str());
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
      tls.async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
        if (ec) return connected(false);
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = kOpenTimeout;
        ws_.set_option(timeouts);
        websocket::permessage_deflate no_compression;
        no_compression.client_enable = false;
        ws_.set_option(no_compression);
        ws_.read_message_max(kMaxMessageBytes);
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& r) {
          r.set(beast::http::field::user_agent, "pellamor-reference");
          r.set(beast::http::field::accept, "application/json");
          if (!key_.empty()) r.set(beast::http::field::authorization, "Token " + key_);
        }));
        ws_.async_handshake(endpoint_.host + ":" + endpoint_.port, kTarget,
                            [this](beast::error_code ec) { connected(!ec); });
      });
    });
  }

  auto deadline = std::chrono::steady_clock::time_point::max();
  // work_ keeps run_for() from running out of work, which would stop the context and make later
  // passes return at once. The 100 ms limit lets the loop notice stop_requested_ between handlers,
  // and the closing deadline starts at the first pass that sees it.
  while (!done_) {
    ioc_.run_for(kPoll);
    if (!stop_requested_) continue;
    const auto now = std::chrono::steady_clock::now();
    if (deadline == std::chrono::steady_clock::time_point::max()) deadline = now + kCloseTimeout;
    else if (now > deadline) break;  // the service did not finish closing: abandon the socket
  }
}

void Sender::connected(bool ok) {
  open_ = ok && !closing_;
  {
    std::lock_guard lock(mutex_);
    opened_ = ok ? 1 : -1;
  }
  opened_changed_.notify_all();
  if (!open_) {
    if (closing_) finish();
    return;
  }
  read_next();
  bool go = false;
  {
    std::lock_guard lock(mutex_);
    // A block queued while connecting may have spent its wake before the connection opened, so
    // writing starts here unless a wake is still pending.
    go = !wake_pending_;
    wake_pending_ = true;
  }
  if (go) write_next();
}

void Sender::read_next() {
  ws_.async_read(incoming_, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      open_ = false;  // closed by either side or dropped: nothing more is sent
      return;
    }
    if (ws_.got_text()) {
      const std::string text = transcript_of(beast::buffers_to_string(incoming_.data()));
      if (!text.empty()) {
        ++results_;
        on_line_("[" + speaker_ + "]: " + text);
      }
    }
    // async_read appends to the buffer, so the handled message is removed first.
    incoming_.consume(incoming_.size());
    read_next();
  });
}

// Writes the oldest queued block, then the next, until the queue is empty.
void Sender::write_next() {
  if (closing_) return;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() || !open_) {
      // Cleared under the lock that saw the queue empty: a put() just after it finds false and
      // posts a new wake, so its block is not left waiting.
      wake_pending_ = false;
      return;
    }
    // The bytes have to stay valid until the write completes, hence a member.
    outgoing_ = std::move(queue_.front());
    queue_.pop_front();
  }
  writing_ = true;
  ws_.binary(true);
  ws_.async_write(asio::buffer(outgoing_), [this](beast::error_code ec, std::size_t) {
    writing_ = false;
    if (ec) {
      open_ = false;
    } else {
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      if (sent_++ == 0) first_sent_ns_ = now;
      last_sent_ns_ = now;
    }
    if (closing_) return finish();
    write_next();
  });
}

// Ends the stream the way the service expects: "CloseStream", then the
// closing handshake. Runs once, on the sender thread.
void Sender::finish() {
  if (finished_) return;
  finished_ = true;
  // The connection never opened or is already lost, so there is no stream to end.
  if (!open_) {
    done_ = true;
    return;
  }
  open_ = false;
  outgoing_ = R"({"type":"CloseStream"})";
  ws_.text(true);
  ws_.async_write(asio::buffer(outgoing_), [this](beast::error_code, std::size_t) {
    // The close is tried even if the write failed; its completion sets done_, which ends run().
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code) { done_ = true; });
  });
}

}  // namespace pellamor::reference
