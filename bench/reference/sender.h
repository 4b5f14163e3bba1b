// One connection to the speech service for one audio source: a TLS WebSocket
// (no compression offer) owned by the sender's own thread, fed through a
// bounded queue of audio blocks. put() and counts() are safe from any thread
// (put() never waits); start() and stop() belong to the thread that made it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace pellamor::reference {

// Where the speech service listens, parsed from "wss://HOST:PORT".
struct Endpoint {
  std::string host;
  std::string port;
  // Throws std::invalid_argument for anything but wss://HOST:PORT.
  static Endpoint parse(const std::string& url);
};

class Sender {
 public:
  static constexpr std::size_t kMaxQueued = 30;                  // blocks (0.96 s of sound)
  static constexpr std::chrono::milliseconds kPoll{100};         // longest wait of one pass
  static constexpr std::chrono::seconds kOpenTimeout{10};        // TCP + TLS + WebSocket handshake
  static constexpr std::chrono::seconds kCloseTimeout{3};        // CloseStream + closing handshake
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;     // one message from the service

  struct Counts {
    std::uint64_t queued = 0, dropped = 0, sent = 0, results = 0;
    double sent_per_second = 0;  // between the first and the last block sent
  };

  // `on_line` gets every non-empty transcript as "[speaker]: text", on the
  // sender's thread; it must return promptly. `tls` must outlive the sender.
  Sender(std::string speaker, Endpoint endpoint, std::string key, boost::asio::ssl::context& tls,
         std::function<void(std::string)> on_line);
  ~Sender();  // stops if still running
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Starts the thread and waits until the connection is open or has failed
  // (at most kOpenTimeout). Returns whether it opened; on failure the queue
  // fills and further blocks are dropped.
  bool start();
  // Adds a block at the tail without waiting; false (block dropped) when the
  // queue already holds kMaxQueued blocks. Any thread.
  bool put(std::string block);
  // Sends "CloseStream", closes the WebSocket and ends the thread (bounded by
  // kCloseTimeout). Blocks still queued are not sent.
  void stop();
  Counts counts() const;
  const std::string& speaker() const { return speaker_; }

 private:
  using Socket = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

  void run();  // the sender thread
  void connected(bool ok);
  void read_next();
  void write_next();
  void finish();

  const std::string speaker_;
  const Endpoint endpoint_;
  const std::string key_;
  const std::function<void(std::string)> on_line_;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Socket ws_;
  boost::beast::flat_buffer incoming_;
  std::string outgoing_;  // the block being written
  std::thread thread_;

  // Sender thread only.
  bool open_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool done_ = false;
  bool finished_ = false;

  std::mutex mutex_;               // guards queue_, wake_pending_ and opened_
  std::deque<std::string> queue_;
  bool wake_pending_ = false;      // a write_next() is posted or a write is in flight

  std::condition_variable opened_changed_;  // with mutex_: opened_ left 0
  int opened_ = 0;                          // 0 opening, 1 open, -1 failed (sender → starting thread, under mutex_)
  std::atomic<bool> stop_requested_{false};  // starting thread → sender thread
  std::atomic<std::uint64_t> queued_{0}, dropped_{0}, sent_{0}, results_{0};  // counts, any thread
  std::atomic<std::int64_t> first_sent_ns_{0}, last_sent_ns_{0};  // steady clock (sender thread → any)
};

}  // namespace pellamor::reference
