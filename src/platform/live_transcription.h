// The live-transcription connection layer: a client made from the speech
// service key, live connections on the service's /v1/listen endpoint over a
// TLS WebSocket (Boost.Beast), events delivered on the connection's own
// receive thread. Safe for use from several threads as described per method.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pellamor::live {

enum class Event { transcript, error, open, close };

// Handler arguments: the connection, the event's payload (the parsed
// "Results" message for transcript events, a description for errors, null
// otherwise). Transcript and error events come on the receive thread; open on
// start()'s caller; close once, on finish()'s caller or, when the service
// closed the connection cleanly, on the receive thread. A handler that throws
// loses only that event. A text message that is not JSON, or nests deeper than
// bounded_json::kMaxDepth, is skipped; one larger than 64 KiB once inflated
// fails the connection, which then ends with an error event.
class Connection;
using Handler = std::function<void(Connection&, const nlohmann::json&)>;

// The session options, as name=value pairs in the order given by the caller.
using Options = std::vector<std::pair<std::string, std::string>>;

// What try_send_now() did with a message.
enum class DirectSend {
  sent,      // written to the open connection, as send() would have
  failed,    // written and the write failed: as a send() that reported false
  declined,  // nothing done: bytes of an earlier message are still waiting for the socket
};

struct Timeouts {
  std::chrono::milliseconds open{10000};
  std::chrono::milliseconds close{10000};
  std::chrono::milliseconds finish_pause{500};
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Operation 3: subscribe a handler to one event (before start()).
  virtual void on(Event event, Handler handler) = 0;
  // Operation 4: opens the WebSocket with the options as the query. Blocks
  // until the handshake completed or failed; true when open and the receive
  // thread runs. A key holding CR, LF or NUL fails it before anything is
  // sent. Never throws.
  virtual bool start(const Options& options) = 0;
  // Operation 5: one binary message, written on the caller's thread. True once
  // the socket has taken all of it (messages go out in call order); false
  // when the connection is not open or the write failed (nothing is sent once
  // the connection has ended, the service has begun closing it, or finish()
  // has begun). While the socket takes nothing it waits, holding no lock that
  // the receive side or a try_send_now() caller needs, until the socket has
  // taken the message or the connection has ended. Never throws. Any thread.
  virtual bool send(const std::string& bytes) = 0;
  // send() for a caller that must never wait (the capture thread): writes
  // the message on the caller's thread when the connection is open, no other
  // thread holds the stream, TLS is not in a handshake, and nothing written
  // earlier is still waiting for the socket. The socket gets what it takes at
  // once; the connection's I/O thread hands it the rest before any later
  // message. Otherwise it does nothing and says `declined`; the caller then
  // hands the message to a thread that may wait. Messages still go out in
  // call order with send()'s. Never throws. Any thread.
  virtual DirectSend try_send_now(const std::string& /*bytes*/) { return DirectSend::declined; }
  // Operation 6: "CloseStream", the close event, the pause, the closing
  // handshake (bounded), then waits for the receive thread. Returns at once on
  // a connection that never opened or already ended. Never throws.
  virtual void finish() = 0;
  // Ends the connection at once without the closing handshake (no events, no
  // waiting): for an owner that goes away without finish(). Never throws.
  virtual void abort() {}
  virtual bool is_open() const = 0;
};

class Client {
 public:
  // Operation 1: no network traffic. An empty key is accepted: its
  // connections then carry no Authorization header. Certificates are verified
  // against the system store plus extra_ca_file (a PEM file; empty = none).
  Client(std::string api_key, std::string base_url, Timeouts timeouts = {}, std::string extra_ca_file = {});
  // Operation 2: a live connection on the live-transcription endpoint, version "1".
  std::shared_ptr<Connection> live(const std::string& version = "1");

 private:
  std::string api_key_;
  std::string base_url_;
  Timeouts timeouts_;
  std::string extra_ca_file_;
};

}  // namespace pellamor::live
