// The server object that the entry point drives: construct, configure,
// run, destroy, all on the main thread.
//
// It owns the network face of tulk-vovoro (server-priv.hh): the server
// environment, one event loop that serves every connection, a worker pool
// for repository replay, snapshots and file reads, the TLS context, the
// listener, the protocol sessions and the loaded repositories.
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

  // Prepares the environment in the configuration directory, loads the TLS
  // certificate chain and key, and starts loading every project's
  // repository on the worker pool (without waiting for them). Throws
  // tulk::CliErrorMsg for an unusable directory, certificate or key,
  // std::runtime_error for unusable files.
  void configure();

  // Listens on the bind address (without -b on nothing), starts the signal
  // and save threads and runs the event loop until signals stop it; then
  // does the final save. The first SIGINT closes the listener and the loop
  // ends with the last connection; a second SIGINT within 2 s, or a
  // SIGTERM, stops it at once ("forced stop" on stderr, result 1). A listen
  // failure ("error: async_listen(): ..." on stderr) and a failed final
  // save also give 1. May throw std::runtime_error.
  int run();

  // Called by the entry point when run() throws, before it reports.
  void emergency();

  class PRIV;

 private:
  Args _args;
  std::shared_ptr<PRIV> _priv;
};

}  // namespace tulk
