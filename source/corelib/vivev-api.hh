// tulk::vivev_api: the client's requests to the server over a connection
// (connection.hh), each returning at once a future of its result record.
//
// The programs call them in this order: connect the client_end
// (impl::do_connect_cli), handshake, login, select, then get_catalog,
// get_state, get_model, get_commits, and commit for each change. Each
// operation takes its own counted reference to the connection; the
// client_end must have completed handshake (handshake itself: connected).
// Programs wait for each future before they issue the next request (the
// connection parks at most one request behind the open one).
//
// Results and errors. A refused login ("NO", tier 99) and a refused or
// postponed commit ("NO" number, "RETRY" number) are results. Errors reach
// the future as
//   - the connection's error code (the connection failed, a header line
//     over 512 bytes, a body read failed);
//   - tulk::broken_promise when the connection dropped the request unrun;
//   - std::runtime_error with the server's text for "NO" replies to select,
//     commit ("NO" with a text) and the body requests, "server failure: "
//     and the text for "ERR", "wrong protocol version: " and the version,
//     and "invalid reply: " and the received line for anything else.
// "NO Not found." to get_state or get_model means "none yet": an empty
// body. login and select refuse, before sending, names and passwords that
// hold bytes below 0x20, and user names holding ':'.
//
// Threads: the operations only build objects and hand them to the
// connection; call them where the connection's operations may be called
// (its stream's executor). Continuations run where their waiters say.
#pragma once

#include "corelib/connection.hh"
#include "corelib/future.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"

#include <cstdint>
#include <string>

namespace tulk {

class vivev_api {
 public:
  struct handshake_result {
    std::uint32_t version = 0;
    std::string banner;
  };
  struct login_result {
    std::int32_t tier = 99;  // a tulk::tier; 99 (nobody) when refused
    std::string gecos;       // the account's text, or the refusal reason
  };
  struct select_result {
    std::int32_t tier = 0;   // tulk::tier in this repository
    std::int32_t stage = 0;  // tulk::stage of the repository
    std::uint64_t commit_count = 0;
    std::string secret;
    std::string desc;
  };
  struct get_catalog_result {
    mem_file file;
  };
  struct get_state_result {
    mem_file file;
  };
  struct get_commit_result {
    mem_file file;
  };
  struct get_commits_result {
    mem_file file;
  };
  struct get_model_result {
    mem_file file;
  };
  struct commit_result {
    std::uint32_t nid0 = 0;  // first new node id; 0 when not applied
    std::uint64_t id = 0;    // the new commit's id; 0 refused, 1 try again
    std::uint64_t upto = 0;  // load commits up to this count first
  };

  // Finishes the set-up of a connected client_end: the TLS handshake with
  // the protocol tag and the server's verification.
  future<handshake_result> handshake(client_end& c);
  future<login_result> login(client_end& c, const std::string& user, const std::string& password);
  future<select_result> select(client_end& c, const std::string& repo);
  future<get_catalog_result> get_catalog(client_end& c);
  future<get_state_result> get_state(client_end& c);
  future<get_commit_result> get_commit(client_end& c, unsigned long long id);
  // history: the caller's encoded commit history; upto: the commit count
  // to reach.
  future<get_commits_result> get_commits(client_end& c, mem_file&& history, unsigned long long upto);
  // base: the history's body count; tip: the first commit id of its tail
  // (0 when empty).
  future<commit_result> commit(client_end& c, delta_type type, mem_file&& delta, unsigned long long base,
                               unsigned long long tip);
  future<get_model_result> get_model(client_end& c);
  // 0 accepted, 1 try again, -1 refused.
  future<int> upload_fragment(client_end& c, mem_file&& data, unsigned long long a, unsigned long long b);
};

// The readers of header-only replies: the record, or std::runtime_error
// with the error's text. Exposed for tests.
namespace vivev_api_PRIV {
vivev_api::handshake_result read_handshake(const connection::msg_hdr_in& h);
vivev_api::login_result read_login(const connection::msg_hdr_in& h);
vivev_api::select_result read_select(const connection::msg_hdr_in& h);
vivev_api::commit_result read_commit(const connection::msg_hdr_in& h);
int read_fragment(const connection::msg_hdr_in& h);
}  // namespace vivev_api_PRIV

}  // namespace tulk
