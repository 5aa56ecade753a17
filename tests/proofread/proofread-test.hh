// Shared pieces of the proofreader's window tests: a real tulk-vovoro on a
// loopback port with the test CA's (or a self-signed) certificate, a
// script of steps run inside Application::exec(), and finding the boxes
// and dialogs by their titles.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/encode.hh"
#include "guilib/application.hh"
#include "testutil/run-child.hh"
#include "testutil/server-process.hh"
#include "testutil/temp-dir.hh"
#include "testutil/test-ca.hh"
#include "vovoro/env.hh"

namespace proofread_test {

struct account {
  std::string name;
  int tier;
  std::string password;
};

inline std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A configuration folder with one project "demo" (a catalog, no commits)
// and the server on it.
class real_server {
 public:
  // self_signed: a certificate that no store trusts.
  real_server(tulk_test::TestCA& ca, const std::vector<account>& accounts, bool self_signed = false) {
    std::filesystem::create_directories(_conf);
    const tulk_test::cert_files cert = self_signed ? ca.self_signed("untrusted") : ca.server();
    tulk_test::write_file(_conf / "certificate", tulk_test::read_file(cert.chain));
    tulk_test::write_file(_conf / "private.key", tulk_test::read_file(cert.key));
    for (const char* d : {"ACL", "DATA", "REPO", "STATE"}) std::filesystem::create_directories(_conf / d);
    // One channel of cubes (none on disk): the repository opens.
    tulk_test::write_file(_conf / "DATA" / "demo.catalog",
                          "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n");
    std::string a = "# List of accounts:: name:tier:password-hash:gecos\n\n";
    for (const auto& acc : accounts) {
      tulk::vovoro_env::bytes16 h;
      tulk::vovoro_env::prepare_hash(h, acc.password);
      std::string hex(32, '\0');
      tulk::dump_binary(hex.data(), h.data(), 16);
      a += acc.name + ":" + std::to_string(acc.tier) + ":" + hex + ":" + acc.name + "\n";
    }
    tulk_test::write_file(_conf / "accounts", a);
    tulk_test::write_file(_conf / "projects",
                          "# List of projects:: name:stage:secret:description\n\ndemo:1:" + std::string(32, '0') +
                              ":demo\n");
  }
  ~real_server() {
    if (_proc && _proc->running()) {
      _proc->signal(SIGTERM);
      _proc->wait();
    }
  }
  real_server(const real_server&) = delete;
  real_server& operator=(const real_server&) = delete;

  // Starts on port (0: a free one); true once it listens.
  bool start(std::uint16_t on = 0) {
    port = on ? on : free_port();
    _proc = std::make_unique<tulk_test::server_process>(
        tulk_test::build_dir() + "/bin/tulk-vovoro",
        std::vector<std::string>{"-d", _conf.string(), "-b", "127.0.0.1:" + std::to_string(port)},
        std::vector<tulk_test::EnvChange>{{"TULK_DEBUG", "1"}, {"TULK_INIT_PASSWORD", std::nullopt}});
    return _proc->wait_for("]: listening on ");
  }
  std::string log() const { return _proc ? _proc->err() : std::string(); }
  // The configuration folder, for files a test adds before start.
  const std::filesystem::path& conf() const { return _conf; }

  std::uint16_t port = 0;

 private:
  tulk_test::TempDir _dir;
  std::filesystem::path _conf = _dir / "conf";
  std::unique_ptr<tulk_test::server_process> _proc;
};

// The visible top-level widget with this title, or null.
inline QWidget* shown(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowTitle() == title) return w;
  return nullptr;
}

inline QMessageBox* shown_box(const QString& title) { return qobject_cast<QMessageBox*>(shown(title)); }

inline bool any_box_shown() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && qobject_cast<QMessageBox*>(w)) return true;
  return false;
}

inline void click(QMessageBox* box, QMessageBox::StandardButton which) { box->button(which)->click(); }

inline void type_into(QWidget* dialog, const char* field, const QString& text) {
  auto* edit = dialog->findChild<QLineEdit*>(QString::fromLatin1(field));
  edit->setText(text);
}

// Steps run in order inside Application::exec(), each once its condition
// holds (once more after the loop); the loop ends when the program would
// end, or after the time limit with code 99.
class script {
 public:
  script& then(std::string what, std::function<bool()> ready, std::function<void()> act = [] {}) {
    _steps.push_back({std::move(what), std::move(ready), std::move(act)});
    return *this;
  }

  int run(int limit_ms = 30000) {
    QTimer tick;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&tick, &QTimer::timeout, [&] {
      while (_next < _steps.size() && _steps[_next].ready()) _steps[_next++].act();
      if (clock.elapsed() > limit_ms) QCoreApplication::exit(99);
    });
    tick.start(20);
    const int code = tulk::Application::exec();
    // Steps whose condition is the end itself (the last window gone ends
    // the loop before the next tick).
    while (_next < _steps.size() && _steps[_next].ready()) _steps[_next++].act();
    return code;
  }

  bool finished() const { return _next == _steps.size(); }
  QByteArray waiting_for() const {
    return finished() ? QByteArray() : QByteArray::fromStdString("waiting for: " + _steps[_next].what);
  }

 private:
  struct step {
    std::string what;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  std::vector<step> _steps;
  std::size_t _next = 0;
};

}  // namespace proofread_test
