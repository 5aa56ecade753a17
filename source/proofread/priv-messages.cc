// The session's messages to the window and its hand-overs to the io
// thread.
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "guilib/application.hh"
#include "proofread/window-priv.hh"

namespace tulk::proofread {
namespace {

// Carries calls between the GUI and the io thread in both directions. Messages become QStrings on
// the calling thread and then run on the application's executor through to_window, which drops
// them if the session or its window is gone by then. The post_ functions go the other way and hold
// a strong reference, so the session lives until the queued call has run.
QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// With may_inline, dispatch may run fn before returning if the caller is already on the executor's
// thread. Without it, post queues fn and the caller continues first, so ask_retry and warning_msg
// never run inside their caller.
template <class Fn>
void Window::PRIV::to_window(Fn&& fn, bool may_inline) {
  // Weak: GUI work that never runs is destroyed with the application,
  // after its io_context, and must not hold the last session reference.
  auto run = [weak = weak_from_this(), fn = std::forward<Fn>(fn)]() mutable {
    const std::shared_ptr<PRIV> self = weak.lock();
    if (!self) return;
    if (Window* w = self->_window.data()) fn(*w);
  };
  Application& app = *Application::instance();
  if (may_inline)
    boost::asio::dispatch(app.get_executor(), std::move(run));
  else
    boost::asio::post(app.get_executor(), std::move(run));
}

void Window::PRIV::critical_err(const std::string& message, const std::string& info, const std::string& detail) {
  to_window([m = q(message), i = q(info), d = q(detail)](Window& w) { w.critical_error(m, i, d); }, true);
}

void Window::PRIV::ask_retry(const std::string& message, const std::string& info, const std::string& detail) {
  to_window([m = q(message), i = q(info), d = q(detail)](Window& w) { w.show_retry_dlg(m, i, d); }, false);
}

void Window::PRIV::show_message(const std::string& text) {
  to_window([t = q(text)](Window& w) { w.show_message(t); }, true);
}

void Window::PRIV::warning_msg(const std::string& message, const std::string& info) {
  to_window([m = q(message), i = q(info)](Window& w) { w.warning_msg(m, i); }, false);
}

void Window::PRIV::get_passwd(const std::string& message) {
  const Args& a = *_args;
  // User ann, host h and port 80 give the prompt "ann@h:80".
  const std::string prompt = a.user + "@" + a.host + ":" + std::to_string(a.port);
  to_window([p = q(prompt), m = q(message)](Window& w) { w.ask_password(p, m); }, true);
}

void Window::PRIV::post_start() {
  boost::asio::post(Application::instance()->get_io_context(), [self = shared_from_this()] { self->start(); });
}

void Window::PRIV::post_connect() {
  boost::asio::post(Application::instance()->get_io_context(), [self = shared_from_this()] { self->connect(); });
}

void Window::PRIV::post_got_passwd(std::string&& password) {
  boost::asio::post(Application::instance()->get_io_context(),
                    [self = shared_from_this(), p = std::move(password)]() mutable { self->got_passwd(std::move(p)); });
}

}  // namespace tulk::proofread
