// Window::PRIV: the session behind the proofreading window.
//
// It holds the window's forms and dialogs (Qt-owned; the session keeps
// guarded or raw pointers only) and the connection chain: start, resolve,
// connect, range_connect, handshake, login and the password round-trip.
// Each network step runs on the application's io thread and names the
// next one as its request's continuation; every continuation holds the
// session by a shared reference (shared_from_this). Everything shown to
// the user is handed to the GUI thread holding a weak one, and there the
// guarded _window is checked first.
//
// Threads: setupUi, postConstruct, load_display_settings, the widget
// members, the catalog's channels and contrast states, the positions and
// the cube builder's callbacks belong to the GUI thread; _args, _resolver,
// _addrs, _addr, _conn, _conn_pw, _banner, _tier and _gecos to the io
// thread once a session runs (the GUI thread writes _args only before it
// posts start). Errors: no exception
// leaves a step; failures become one of the window's boxes.
#pragma once

#include <QPointer>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "corelib/connection.hh"
#include "corelib/cube-builder.hh"
#include "corelib/cube.hh"
#include "corelib/vivev-api.hh"
#include "fix/graph/edge-model.hh"
#include "fix/position.hh"
#include "guilib/login-dialog.hh"
#include "guilib/password-dialog.hh"
#include "proofread/ui-display-dialog.hh"
#include "proofread/ui-window.hh"
#include "proofread/window.hh"

class QDialog;
class QMenu;
class QProgressBar;

namespace tulk::proofread {

class Window::PRIV : public std::enable_shared_from_this<Window::PRIV> {
 public:
  using tcp = boost::asio::ip::tcp;

  explicit PRIV(Window& window);
  ~PRIV();
  PRIV(const PRIV&) = delete;
  PRIV& operator=(const PRIV&) = delete;

  // GUI thread.
  void setupUi();
  void load_display_settings(QSettings& store);
  void apply_edit_mode(int stage, int tier);
  // Wiring once the repository's state is known; again on every entry.
  void postConstruct();
  // The cube builder's wait, its progress and results (re-armed by
  // itself), and pos at the centre of a channel (1-based into _cube_infos).
  void wait_cube();
  void startDownloadCube();
  // The Display dialog's close-up choice and contrast.
  void select_closeup_changed(int index);
  void closeup_xfunc_changed(double low, double up);
  void cubeFinished(const std::error_code& ec, int progress);
  void calc_center(fix::Position& pos, std::size_t channel);
  // Hands a step to the io thread, holding the session.
  void post_start();
  void post_connect();
  void post_got_passwd(std::string&& password);

  // The connection chain; io thread.
  void start();
  void resolve();
  void connect();
  void range_connect(tcp::resolver::results_type::const_iterator entry, client_end&& conn);
  void handshake(client_end&& conn);
  void login(client_end&& conn);
  void get_passwd(const std::string& message);
  void got_passwd(std::string&& password);

  // Messages to the window; any thread.
  void critical_err(const std::string& message, const std::string& info, const std::string& detail);
  void ask_retry(const std::string& message, const std::string& info, const std::string& detail);
  void show_message(const std::string& text);
  void warning_msg(const std::string& message, const std::string& info);

  // True once a login was answered with a working tier (0 to 9).
  bool logged_in() const noexcept { return _logged_in.load(std::memory_order_acquire); }

  QPointer<Window> _window;
  std::optional<Args> _args;
  Ui_Window _ui;
  Ui_DisplayDialog _ui_display;
  QDialog* _dlg_display = nullptr;
  QMenu* _popup = nullptr;
  QProgressBar* _progr = nullptr;
  QPointer<PasswordDialog> _dlg_password;
  QPointer<login_dialog> _dlg_login;
  std::optional<tcp::resolver> _resolver;
  tcp::resolver::results_type _addrs;
  tcp::endpoint _addr;
  client_end _conn;
  client_end _conn_pw;
  bool _initialized = false;
  std::string _banner;
  int _tier = 99;
  int _stage = 0;
  int _tier2 = 0;
  std::string _gecos;
  vivev_api _api;
  edge_model _model;
  std::vector<cube_info> _cube_infos;
  fix::Position _cur_pos;
  anchor_id _cur_anchor;
  anchor_id _tgt_anchor;
  std::vector<std::array<double, 4>> _xfunc_states;
  std::size_t _closeup_ch = 0;
  // Made on the first entry into stage 3 and kept, with its one wait.
  std::shared_ptr<cube_builder> _cube_builder;

 private:
  // Runs fn(window) on the GUI thread if the window still exists; inline
  // when already there and may_inline.
  template <class Fn>
  void to_window(Fn&& fn, bool may_inline);
  void after_login(client_end&& conn, vivev_api::login_result&& r);
  client_end new_connection();
  void fill_closeup_channels();

  std::atomic<bool> _logged_in{false};
};

}  // namespace tulk::proofread
