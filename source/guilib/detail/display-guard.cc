/*
 * Installs a Qt message handler that queues messages in one process-wide list under a mutex, and
 * on destruction puts the former handler back and replays the queue to it in order. A fatal
 * message is not queued: it picks its cause from the messages queued so far, prints one line and
 * ends the process.
 */
#include "guilib/detail/display-guard.hh"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace tulk::application_PRIV {
namespace {

struct held_message {
  QtMsgType type;
  // A copy, because the char pointer in Qt's context need not outlive the handler call.
  std::string category;
  QString text;
};

struct held_state {
  std::mutex mutex;
  std::vector<held_message> messages;
};

held_state& held() {
  static held_state s;
  return s;
}

// The first line of a text, without trailing blanks.
std::string first_line(const QString& text) {
  return text.section(QLatin1Char('\n'), 0, 0).trimmed().toStdString();
}

void hold_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  held_state& s = held();
  std::lock_guard lock(s.mutex);
  if (type == QtFatalMsg) {
    // The warnings before the fatal line name the cause ("could not connect
    // to display"); the fatal text is Qt's long advice.
    std::string cause;
    for (const held_message& m : s.messages)
      if (m.type == QtWarningMsg || m.type == QtCriticalMsg) {
        cause = first_line(m.text);
        break;
      }
    if (cause.empty()) cause = first_line(text);
    std::fprintf(stderr, "error: no usable display (%s)\n", cause.c_str());
    // Flushed by hand, since _Exit() need not flush streams; it also runs no destructors or atexit
    // handlers.
    std::fflush(stderr);
    std::_Exit(1);
  }
  s.messages.push_back({type, context.category ? context.category : "", text});
}

}  // namespace

display_guard::display_guard() : _previous(qInstallMessageHandler(&hold_message)) {}

display_guard::~display_guard() {
  qInstallMessageHandler(_previous);
  // The list is swapped out under the lock and replayed without it, so a handler that logs again
  // cannot lock the mutex twice.
  std::vector<held_message> messages;
  {
    held_state& s = held();
    std::lock_guard lock(s.mutex);
    messages.swap(s.messages);
  }
  for (const held_message& m : messages) {
    const QByteArray local = m.text.toLocal8Bit();
    QMessageLogContext context(nullptr, 0, nullptr, m.category.c_str());
    if (_previous)
      _previous(m.type, context, m.text);
    else
      std::fprintf(stderr, "%s\n", local.constData());
  }
}

}  // namespace tulk::application_PRIV
