// Opening the repository after the login: SELECT, the catalog and the
// state, each the continuation of the step before on the io thread.
#include <boost/asio/post.hpp>

#include <exception>
#include <utility>

#include "corelib/print.hh"
#include "fix/catalog-load.hh"
#include "fix/request-failure.hh"
#include "guilib/application.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {
using fix::failure;
using fix::failure_of;

namespace {

// Runs a chain of requests on the io thread: select, then on a first pass the catalog and the
// state, each started in the callback of the one before, which hands on the connection and the
// select result. A failed step ends the chain with a message, a retry question for a network
// failure and a plain error otherwise. On success the GUI executor runs take_selection, which
// stores the result and enters stage 3.
io_executor io_ex() { return Application::instance()->get_io_context().get_executor(); }

}  // namespace

void Window::PRIV::select(client_end&& conn) {
  print("select: ", _args->repo);
  _api.select(conn, _args->repo)
      .async_wait(io_ex(), [self = shared_from_this(), conn](likely<vivev_api::select_result>&& r) mutable {
        if (!r.has_value()) {
          const failure f = failure_of(r);
          if (f.network)
            self->ask_retry("Select error: network failure.", f.text, {});
          else
            self->critical_err("Select error.", f.text, {});
          return;
        }
        // Set only once the state has arrived, so a retry after a failed catalog or state request
        // goes through both again.
        if (!self->_initialized) {
          self->get_catalog(std::move(conn), std::move(r.value()));
          return;
        }
        // Started again after stage 3: the catalog and the model stay.
        self->_conn = std::move(conn);
        // Posted after _conn is replaced, because the load that stage 3 starts reads _conn.
        boost::asio::post(Application::instance()->get_executor(),
                          [self, sel = std::move(r.value())]() mutable { self->take_selection(std::move(sel)); });
      });
}

void Window::PRIV::get_catalog(client_end&& conn, vivev_api::select_result&& sel) {
  _api.get_catalog(conn).async_wait(io_ex(), [self = shared_from_this(), conn, sel = std::move(sel)](
                                                 likely<vivev_api::get_catalog_result>&& r) mutable {
    if (!r.has_value()) {
      const failure f = failure_of(r);
      if (f.network)
        self->ask_retry("Unable to load catalog: network failure.", f.text, {});
      else
        self->critical_err("Unable to load catalog.", f.text, {});
      return;
    }
    // An exception from the catalog becomes an error message and stops the chain before the state
    // is requested.
    try {
      self->load_catalog(std::move(r.value().file));
    } catch (const std::exception& e) {
      self->critical_err("Unable to load catalog.", e.what(), {});
      return;
    }
    self->get_state(std::move(conn), std::move(sel));
  });
}

void Window::PRIV::load_catalog(mem_file&& file) {
  // A Retry before the state arrived loads the catalog again: never twice.
  _cube_infos = load_catalog_channels(std::move(file), catalog_base_url(_args->host, _args->port, _args->repo));
  // One entry per channel; assign replaces the old ones, so loading 3 channels twice leaves 3
  // entries, not 6.
  _xfunc_states.assign(_cube_infos.size(), {0, 1, 0, 1});
}

void Window::PRIV::get_state(client_end&& conn, vivev_api::select_result&& sel) {
  _api.get_state(conn).async_wait(io_ex(), [self = shared_from_this(), conn, sel = std::move(sel)](
                                               likely<vivev_api::get_state_result>&& r) mutable {
    if (!r.has_value()) {
      const failure f = failure_of(r);
      if (f.network)
        self->ask_retry("Unable to load state: network failure.", f.text, {});
      else
        self->critical_err("Unable to load state.", f.text, {});
      return;
    }
    self->_conn = std::move(conn);
    self->_initialized = true;
    // Posted (from the io thread): the catalog written here is read there.
    boost::asio::post(Application::instance()->get_executor(),
                      [self, sel = std::move(sel)]() mutable { self->take_selection(std::move(sel)); });
  });
}

void Window::PRIV::take_selection(vivev_api::select_result&& sel) {
  // Must be stored before enter_stage3: the first load takes this count as its upper limit without
  // asking the server again.
  _latest_commit.store(sel.commit_count);
  _secret = std::move(sel.secret);
  _stage = sel.stage;
  _tier2 = sel.tier;
  // With the window gone the values are kept, but no load starts.
  if (!_window) return;
  _window->enter_stage3();
}

}  // namespace tulk::proofread
