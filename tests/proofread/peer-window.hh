// The proofreader's window against the scripted protocol peer: the peer on
// a thread of its own, a window logged in to it, and the waits and counts
// the tests share.
#pragma once

#include "gui-test.hh"
#include "proofread-test.hh"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/model.hh"
#include "proofread/window-priv.hh"
#include "proofread/window.hh"
#include "testutil/peer-thread.hh"

namespace peer_window {

using tulk::proofread::Window;
using tulk_test::scripted_reply;
using namespace proofread_test;

inline tulk_test::TestCA* the_ca = nullptr;

inline constexpr const char* kCatalog = "[B]\npattern=z<u$z>.webm\nsize=100 100 100\ncubesize=50 50 50\n";

inline std::string record(const tulk::commit_info& info, const std::string& delta) {
  std::stringbuf h;
  info.save(h);
  return std::move(h).str() + delta;
}

inline std::string snapshot(std::uint32_t commits, bool with_edge) {
  tulk::model_state st;
  st.commit_num = commits;
  if (with_edge)
    st.edges.push_back({{1, 2, 3}, {tulk::node_attr(1, 1, 1, 1, 3), tulk::node_attr(2, 1, 1, 1, 3),
                                    tulk::node_attr(3, 1, 1, 1, 3)}});
  std::stringbuf sb;
  st.save(sb);
  return std::move(sb).str();
}

// The peer on a thread of its own, with the test CA's certificate.
class peer_thread : public tulk_test::peer_thread {
 public:
  peer_thread() : tulk_test::peer_thread(the_ca->server()) {}
  // The replies of a repository of n commits.
  // tier and stage: the user's in this repository and the repository's.
  void repository(std::uint64_t n, scripted_reply model, std::string commits, int tier = 2, int stage = 1) {
    add_first_load("OK " + std::to_string(tier) + ":" + std::to_string(stage) + ":" + std::to_string(n) +
                       "::a repository",
                   std::move(model), "OK 2:Ann Example", kCatalog);
    add_commits(std::move(commits));
  }
  // A peer that never answers the login.
  void silent_login() { add("LOGIN", scripted_reply::silence()); }
  // One more SELECT answer, for the requests after the first.
  void add_select(std::string line) { add("SELECT", scripted_reply::header(std::move(line))); }
  // One more GET.COMMITS answer, for the requests after the first.
  void add_commits(std::string bytes) { add("GET.COMMITS", scripted_reply::with_stream("OK", std::move(bytes))); }
  // The request lines that start with prefix.
  std::vector<std::string> lines_of(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // The bodies of the requests whose line starts with prefix.
  std::vector<std::string> bodies_of(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : requests())
      if (r.line.rfind(prefix, 0) == 0) out.push_back(r.body);
    return out;
  }
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.substr(0, l.find(' ')));
    return out;
  }
};

inline QPointer<Window> open_window(std::uint16_t port, const std::string& repo) {
  Window::Args a;
  a.user = "ann";
  a.host = "127.0.0.1";
  a.port = port;
  a.repo = repo;
  a.password = "pw";
  a.examine_enabled = true;
  auto* w = new Window();  // ends itself, as in the program
  w->set_args(std::move(a));
  w->show();
  return w;
}

// The first load and its seed step are over.
inline bool settled(const QPointer<Window>& w, std::uint32_t commits) {
  if (!w) return false;
  const Window::PRIV& p = w->priv();
  return p._initialized && p._prelock_model.load() == 0 && p._hist.body_count() == commits &&
         (p._seed_pos.flags != 0 || commits == 0);
}

// Ends the run the way Ctrl+Q does, noting first whether a box is up (the
// windows and their boxes go with the quit).
inline std::function<void()> quit_noting(bool& box) {
  return [&box] {
    box = any_box_shown();
    tulk::Application::request_quit();
  };
}

inline int count_prefix(const std::vector<std::string>& v, const std::string& prefix) {
  return static_cast<int>(std::count_if(v.begin(), v.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

inline int count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// The debug lines up to the first that starts with stop.
inline std::vector<std::string> until(const std::vector<std::string>& lines, const std::string& stop) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(stop, 0) == 0) break;
    out.push_back(l);
  }
  return out;
}

// The main of a window test against the peer: a cache folder of its own,
// the test CA trusted before the application makes its TLS context.
template <class Test>
int run_window_test(int argc, char** argv) {
  tulk_gui_test::prepare_environment();
  QTemporaryDir cache_home(QDir::tempPath() + QStringLiteral("/tulk-cache-test-XXXXXX"));
  ::setenv("XDG_CACHE_HOME", cache_home.path().toLocal8Bit().constData(), 1);
  tulk_test::TestCA ca;
  ca.trust();
  the_ca = &ca;
  tulk::Application::use app;
  Test tc;
  return QTest::qExec(&tc, argc, argv);
}

}  // namespace peer_window
