// The four exchanges of a conversion with the server's API, as ready
// sessions for network_helper::do_session:
//   catalog  PUT  <prefix>catalog/<repo>/<password>   (the project's secret)
//   data     PUT  <prefix>data/<repo>/<path form>     Basic <repo>:<password>
//   pending  GET  <prefix>pending/<repo>/<sequence>   Basic <repo>:<password>
// Segments are percent-encoded. The catalog target holds the password: it
// is never printed. Plain functions, the main loop's thread.
#pragma once

#include "convert/job-id.hh"
#include "convert/nethelper.hh"

#include <cstdint>
#include <memory>
#include <string>

namespace tulk::convert {

struct api_account {
  std::string prefix;  // "" for "/api/"
  std::string repo;
  std::string password;
};

std::shared_ptr<network_helper::session> catalog_put(const api_account& a, tulk::mem_file text,
                                                     network_helper::session::put_callback cb);
std::shared_ptr<network_helper::session> data_put(const api_account& a, const job_id& id, tulk::mem_file file,
                                                  network_helper::session::put_callback cb);
std::shared_ptr<network_helper::session> pending_get(const api_account& a, std::uint64_t seq,
                                                     network_helper::session::get_callback cb);

}  // namespace tulk::convert
