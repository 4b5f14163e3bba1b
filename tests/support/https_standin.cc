#include "support/https_standin.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/close_on_exec.h"
#include "support/test_ca.h"

namespace pellamor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Header names compare without regard to case. The casts matter because tolower is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Gives the first match when a field is repeated; nullopt tells an absent field from an empty one.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

Reply Reply::json(std::string body, unsigned status) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

Reply Reply::redirect(std::string location, unsigned status) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

Reply Reply::stall() {
  Reply reply;
  reply.action = Action::stall;
  return reply;
}

Reply Reply::close() {
  Reply reply;
  reply.action = Action::close;
  return reply;
}

// Everything the stand-in's thread and the test's thread share. Fields under
// `mutex` are touched by both; the asio objects only by the stand-in's thread
// (and by the destructor once that thread has ended).
struct HttpsStandin::Server {
  // Comes before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  asio::ssl::context tls;
  tcp::acceptor acceptor{io};

  mutable std::mutex mutex;
  mutable std::condition_variable request_read;
  Handler handler;
  std::vector<RecordedRequest> requests;
  std::vector<std::shared_ptr<void>> stalled;  // connections held open without an answer

  explicit Server(asio::ssl::context context) : tls(std::move(context)) {}
  void accept();
};

namespace {

// Owned by its own pending callbacks: each one captures a shared pointer, so when a step fails and
// starts no other, the last reference goes and the socket closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpsStandin::Server& server)
      : server_(server), stream_(std::move(socket), server.tls), timer_(server.io) {}

  void start() {
    stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read();
    });
  }

 private:
  void read() {
    // A parser serves a single message, so each request on a kept-alive connection needs a new
    // one. The buffer stays, as it may already hold the start of the next request.
    parser_.emplace();
    // Allows bodies up to 64 MiB (64 × 1,048,576 bytes); a longer one fails the read and ends the
    // connection.
    parser_->body_limit(64u << 20);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->answer();
    });
  }

  void answer() {
    request_ = parser_->release();
    RecordedRequest recorded;
    recorded.method = std::string(request_.method_string());
    recorded.target = std::string(request_.target());
    for (const auto& field : request_) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request_.body();

    Handler handler;
    {
      std::lock_guard lock(server_.mutex);
      // Copied so that the handler runs without the mutex: it may call requests() or
      // set_handler(), and replacing it does not destroy the one running.
      handler = server_.handler;
    }
    // Runs on the server's thread, so a slow handler holds up the other connections too. The
    // request is recorded only afterwards, so a handler does not find its own request in the list.
    Reply reply = handler ? handler(recorded) : Reply::json("{}", 404);
    {
      std::lock_guard lock(server_.mutex);
      server_.requests.push_back(std::move(recorded));
      // Without this reference the connection would die when the callback returns, and the client
      // would see a close instead of silence.
      if (reply.action == Reply::Action::stall) server_.stalled.push_back(shared_from_this());
    }
    // Comes before any reply is sent, so a client that has its response can rely on the request
    // being counted.
    server_.request_read.notify_all();

    switch (reply.action) {
      case Reply::Action::stall:
        return;
      case Reply::Action::close: {
        beast::error_code ignored;
        // Closes the TCP socket without a TLS shutdown, so the client sees the connection cut off.
        beast::get_lowest_layer(stream_).socket().close(ignored);
        return;
      }
      case Reply::Action::respond:
        break;
    }

    response_ = {};
    response_.version(11);
    response_.result(reply.status);
    response_.set(bhttp::field::server, "pellamor-standin");
    response_.set(bhttp::field::content_type, "application/json");
    // set() replaces a field of the same name, so a reply can override the content type, and of
    // two equal names the last wins.
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    response_.body() = std::move(reply.body);
    response_.keep_alive(request_.keep_alive());
    // Derives Content-Length from the body, so it must follow the body's assignment.
    response_.prepare_payload();

    if (reply.delay.count() > 0) {
      // A timer rather than a sleep, so other connections are served during the delay.
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->write();
      });
    } else {
      write();
    }
  }

  void write() {
    // The response is a member because it must outlive the asynchronous write.
    bhttp::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->response_.keep_alive()) {
        self->read();
      } else {
        self->stream_.async_shutdown([self](beast::error_code) {});
      }
    });
  }

  HttpsStandin::Server& server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::request<bhttp::string_body> request_;
  bhttp::response<bhttp::string_body> response_;
};

}  // namespace

void HttpsStandin::Server::accept() {
  async_accept_close_on_exec(acceptor, [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor was closed: the stand-in is stopping
    socket.set_option(tcp::no_delay(true), ec);  // no Nagle wait between a reply's writes
    std::make_shared<Connection>(std::move(socket), *this)->start();
    // Each wait takes one connection, so the next has to be requested here.
    accept();
  });
}

HttpsStandin::HttpsStandin(Handler handler, std::uint16_t port)
    : HttpsStandin(std::move(handler), port, make_server_tls_context()) {}

HttpsStandin::HttpsStandin(Handler handler, std::uint16_t port, asio::ssl::context tls)
    : server_(std::make_shared<Server>(std::move(tls))) {
  server_->handler = std::move(handler);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  open_close_on_exec(server_->acceptor, endpoint.protocol());
  // Has to precede bind() to let a fixed port be reused soon after an earlier run.
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  // Queued before the thread starts; with no work pending, run() would return at once.
  server_->accept();
  thread_ = std::thread([server = server_] { server->io.run(); });
}

HttpsStandin::~HttpsStandin() {
  // Stopping the loop ends the thread after the handler now running, if any;
  // the connections close when the loop's pending work is destroyed below.
  server_->io.stop();
  thread_.join();
  {
    std::lock_guard lock(server_->mutex);
    // The thread has ended, so no callback can be using these connections.
    server_->stalled.clear();
  }
  beast::error_code ignored;
  server_->acceptor.close(ignored);
}

// Asks the socket, so it gives the real port even when the constructor was passed 0 and the system
// chose one.
std::uint16_t HttpsStandin::port() const { return server_->acceptor.local_endpoint().port(); }

std::string HttpsStandin::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void HttpsStandin::set_handler(Handler handler) {
  std::lock_guard lock(server_->mutex);
  server_->handler = std::move(handler);
}

std::vector<RecordedRequest> HttpsStandin::requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

std::size_t HttpsStandin::request_count() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests.size();
}

bool HttpsStandin::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(server_->mutex);
  return server_->request_read.wait_for(lock, within, [&] { return server_->requests.size() >= n; });
}

// Binds without listening, so connections are refused, while the open descriptor keeps the port
// from being given to another program. Port 0 in the zeroed address lets the system choose, and
// getsockname() tells which it took.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind() failed");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

std::string RefusingPort::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace pellamor::test
