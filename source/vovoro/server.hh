// The server object that the entry point drives: construct, configure,
// run, destroy, all on the main thread.
//
// This version serves no protocol yet: its listener accepts TCP connections
// and keeps each open until the peer closes it, so that start-up, signals
// and the final save can be exercised on the real program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tulk {

class vovoro_server {
 public:
  struct Args {
    std::string dir;   // configuration directory (-d)
    std::string host;  // bind host (-b, before the last colon)
    uint16_t port = 0; // bind port (-b, after the last colon)
  };

  // Creates the internals, the process's one environment among them; reads
  // no file and opens no socket.
  explicit vovoro_server(Args&& args);
  ~vovoro_server();
  vovoro_server(const vovoro_server&) = delete;
  vovoro_server& operator=(const vovoro_server&) = delete;

  // Prepares the environment in the configuration directory and loads the
  // TLS certificate chain and key. Throws tulk::CliErrorMsg for an unusable
  // directory, certificate or key, std::runtime_error for unusable files.
  void configure();

  // Listens (when a port was given), starts the signal and save threads and
  // runs the event loop until signals stop it; then does the final save.
  // The first SIGINT closes the listener and the loop ends with the last
  // connection; a second SIGINT within 2 s, or a SIGTERM, stops it at once
  // ("forced stop" on stderr, result 1). A failed final save also gives 1.
  // May throw std::runtime_error.
  int run();

  // Called by the entry point when run() throws, before it reports.
  void emergency();

 private:
  class PRIV;
  Args _args;
  std::unique_ptr<PRIV> _priv;
};

}  // namespace tulk
