// A measuring stick for the program's CPU and memory: the same essential work
// done plainly. A capture thread with its own PulseAudio loop reads the
// microphone, then the loopback, one 512-frame block each per cycle; one
// sender thread per source owns a TLS WebSocket to the speech service and
// sends every block from its bounded queue; a Tk window shows the results
// through a 50 ms pump. Runs until SIGINT or SIGTERM (or the window is
// closed), then prints what each source captured and sent. Without a window
// each transcript line goes to standard output; with --echo the window also
// prints each line it shows (for tests).
//   pellamor_reference --speech wss://HOST:PORT --key KEY [--ca FILE] [--no-window] [--echo]
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include <boost/asio/ssl/context.hpp>

#include "capture.h"
#include "sender.h"
#include "window.h"

namespace {

using namespace pellamor::reference;

volatile std::sig_atomic_t g_stop = 0;
void on_stop_signal(int) { g_stop = 1; }

struct Options {
  std::string speech, key, ca;
  bool window = true;
  bool echo = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--no-window") o.window = false;
    else if (a == "--echo") o.echo = true;
    else if (a == "--speech" && has_value) o.speech = argv[++i];
    else if (a == "--key" && has_value) o.key = argv[++i];
    else if (a == "--ca" && has_value) o.ca = argv[++i];
    else throw std::invalid_argument("unknown or incomplete option " + a);
  }
  if (o.speech.empty()) throw std::invalid_argument("--speech wss://HOST:PORT is required");
  return o;
}

void print_counts(const Sender& s, std::uint64_t captured) {
  const Sender::Counts c = s.counts();
  std::printf("%s: captured %llu, queued %llu, dropped %llu, sent %llu (%.2f/s), results %llu\n", s.speaker().c_str(),
              static_cast<unsigned long long>(captured), static_cast<unsigned long long>(c.queued),
              static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.sent),
              c.sent_per_second, static_cast<unsigned long long>(c.results));
}

int run(const Options& o) {
  // Only the main thread takes the stop signals: every thread made from here
  // on inherits the blocked mask (Tcl's notifier thread too).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  if (!o.ca.empty()) tls.load_verify_file(o.ca);
  tls.set_verify_mode(boost::asio::ssl::verify_peer);

  std::optional<Window> window;
  if (o.window) window.emplace(o.echo);
  const auto show = [&window](std::string line) {
    if (window) {
      window->post(std::move(line));
    } else {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  };
  const Endpoint endpoint = Endpoint::parse(o.speech);
  Sender microphone("Candidate", endpoint, o.key, tls, show);
  Sender loopback("Interviewer", endpoint, o.key, tls, show);
  if (!microphone.start()) std::fputs("the microphone's connection did not open\n", stderr);
  if (!loopback.start()) std::fputs("the loopback's connection did not open\n", stderr);
  Capture capture(microphone, loopback);
  const auto started = std::chrono::steady_clock::now();
  capture.start();

  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  if (window) {
    window->run([] { return g_stop != 0; });
  } else {
    sigset_t none;
    sigemptyset(&none);
    while (!g_stop) sigsuspend(&none);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  capture.stop();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  microphone.stop();
  loopback.stop();
  std::printf("reference ran %.1f s\n", seconds);
  print_counts(microphone, capture.microphone_blocks());
  print_counts(loopback, capture.loopback_blocks());
  if (window) std::printf("lines shown: %llu\n", static_cast<unsigned long long>(window->lines_shown()));
  const std::string failure = capture.failure();
  if (!failure.empty()) std::printf("capture failed: %s\n", failure.c_str());
  std::fflush(stdout);
  return failure.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pellamor_reference: %s\n", e.what());
    return 2;
  }
}
