// A stand-in for the speech service's live endpoint: a TLS WebSocket server on
// the loopback interface (the test CA's certificate by default) that checks
// each handshake as the real service does, records what every connection
// sends, and can be scripted by a test to answer, misbehave or drop.
//
// Every method is safe from any thread; the server runs on its own thread.
// Connections are numbered from 0 in the order their TCP connection arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace pellamor::test {

class SpeechStandin {
 public:
  using Clock = std::chrono::steady_clock;

  struct Frame {
    std::string bytes;
    Clock::time_point arrived;
  };

  // What one connection did, as recorded so far.
  struct Record {
    std::string target;                          // the handshake's request target
    std::multimap<std::string, std::string> headers;  // handshake headers, names lower case
    int status = 0;                              // 101, or the refusal (400, 401, 404); 0 = none yet
    std::vector<Frame> frames;                   // binary messages, in arrival order
    std::vector<std::string> texts;              // text messages, in arrival order
    bool ended = false;                          // the connection is gone (any reason)
    bool closed_cleanly = false;                 // it ended with a WebSocket closing handshake
    int close_code = 0;                          // the code of the client's close frame; 0 = none came
    std::size_t pongs = 0;                       // answers to ping()
    std::uint16_t client_port = 0;               // the client's end of the TCP connection
    // Everything the client sent after TLS, as read (the upgrade request, then
    // its frames), kept only with Config::record_wire; read on until the
    // client ends the connection, so even a frame after its close frame shows.
    std::string wire;
  };

  // One frame the client sent, unmasked.
  struct WireFrame {
    int opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
    bool fin = false;
    std::string payload;
  };
  // The frames in Record::wire, in order; nothing when the bytes after the
  // upgrade request are not a whole number of well-formed, masked client
  // frames (a frame torn by another one ends up here).
  static std::optional<std::vector<WireFrame>> client_frames(const std::string& wire);

  // Called on the server thread for every binary message of a connection
  // (after it was recorded); may call send_text/send_results for that connection.
  using AudioHook = std::function<void(std::size_t connection, const std::string& bytes)>;

  struct Config {
    std::string api_key = "test-key";  // the handshake must carry "Token <api_key>"
    bool expect_no_auth = false;       // instead: no Authorization header at all
    std::uint16_t port = 0;            // 0 = any free port
    std::string address = "127.0.0.1";
    bool stall_handshake = false;      // accept TCP, then never answer
    bool stall_reading = false;        // complete the handshake, then never read
    bool accept_deflate = true;        // negotiate permessage-deflate when offered
    // Receive buffer of accepted sockets, so that a held reader makes its
    // client's socket fill soon; 0 = the system's (4096 with stall_reading).
    int receive_buffer_bytes = 0;
    bool record_wire = false;          // keep Record::wire
    // The TLS server context; default: the test CA's server certificate.
    std::function<boost::asio::ssl::context()> tls;
    AudioHook on_audio;
  };

  SpeechStandin();
  explicit SpeechStandin(Config config);
  ~SpeechStandin();
  SpeechStandin(const SpeechStandin&) = delete;
  SpeechStandin& operator=(const SpeechStandin&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://<address>:<port>", the base URL a client is configured with.
  std::string base_url() const;

  // The exact query the real service expects (sorted option names).
  static const std::string& expected_query();
  // A "Results" message in the service's shape with this transcript.
  static std::string results_message(const std::string& transcript);

  // Snapshots and bounded waits (true when the condition held in time).
  std::size_t connection_count() const;
  Record record(std::size_t connection) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds within) const;
  bool wait_for_status(std::size_t connection, std::chrono::milliseconds within) const;
  bool wait_for_frames(std::size_t connection, std::size_t count, std::chrono::milliseconds within) const;
  bool wait_for_text(std::size_t connection, const std::string& text, std::chrono::milliseconds within) const;
  bool wait_for_end(std::size_t connection, std::chrono::milliseconds within) const;
  bool wait_for_pongs(std::size_t connection, std::size_t count, std::chrono::milliseconds within) const;

  // Scripting of an open connection (queued in order on the server thread).
  void send_text(std::size_t connection, std::string text);
  void send_results(std::size_t connection, const std::string& transcript);
  // A WebSocket ping; the client's pong is counted in Record::pongs.
  void ping(std::size_t connection);
  // Stops reading the connection's messages after the one being read (what
  // the client writes then piles up in the sockets), until release_reading().
  void hold_reading(std::size_t connection);
  void release_reading(std::size_t connection);
  // Asks for new TLS keys (a TLS 1.3 key update that the client must answer
  // with one of its own); it goes out with the next message sent.
  void key_update(std::size_t connection);
  // Starts the WebSocket closing handshake from the service's side, after
  // the messages and pings already queued.
  void close(std::size_t connection);
  // Closes the TCP connection at once, without a closing handshake.
  void drop(std::size_t connection);

 private:
  class Session;
  friend class Session;

  void accept_next();
  template <typename Predicate>
  bool wait(std::chrono::milliseconds within, Predicate predicate) const;
  void update(std::size_t connection, const std::function<void(Record&)>& change);
  std::shared_ptr<Session> session(std::size_t connection) const;

  const Config config_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Record> records_;
  std::vector<std::shared_ptr<Session>> sessions_;

  std::thread thread_;
};

}  // namespace pellamor::test
