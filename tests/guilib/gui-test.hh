// Shared pieces of the GUI test programs: a main that gives each program a
// fresh XDG_CONFIG_HOME (and HOME) and debug lines, capture of standard
// error through its file descriptor, and waiting on the Qt loop with a bound.
#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace tulk_gui_test {

// The child of parent named name; the test program stops when there is none.
template <class T>
T* child(QObject& parent, const char* name) {
  T* w = parent.findChild<T*>(QString::fromLatin1(name));
  if (!w) qFatal("no child %s", name);
  return w;
}

// A throwaway configuration folder for the whole program; made before any
// QSettings exists, since Qt resolves the path once.
inline QTemporaryDir& config_home() {
  static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tulk-gui-test-XXXXXX"));
  return dir;
}

inline void prepare_environment() {
  const QByteArray path = config_home().path().toLocal8Bit();
  ::setenv("XDG_CONFIG_HOME", path.constData(), 1);
  ::setenv("XDG_RUNTIME_DIR", path.constData(), 1);  // mode 0700, as Qt wants
  ::setenv("TULK_DEBUG", "1", 1);
}

// Everything written to fd 2 while it lives goes to a temporary file.
class stderr_capture {
 public:
  stderr_capture() : _file(std::tmpfile()) {
    std::fflush(stderr);
    _saved = ::dup(2);
    ::dup2(::fileno(_file), 2);
  }
  ~stderr_capture() { restore(); }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  std::string take() {
    restore();
    return peek();
  }
  // What was written so far; the capture goes on. Read at offsets: fd 2
  // shares the file's position, which other threads' lines go on from.
  std::string peek() {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(::fileno(_file), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (_saved < 0) return;
    std::fflush(stderr);
    ::dup2(_saved, 2);
    ::close(_saved);
    _saved = -1;
  }

  std::FILE* _file;
  int _saved = -1;
};

// Debug-line texts (without colour and time prefix) in captured output.
inline std::vector<std::string> debug_texts(const std::string& captured) {
  std::vector<std::string> out;
  const std::string close = "\x1b[0m]: ";
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    if (end == std::string::npos) end = captured.size();
    const std::string line = captured.substr(start, end - start);
    const size_t at = line.find(close);
    if (at != std::string::npos) out.push_back(line.substr(at + close.size()));
    start = end + 1;
  }
  return out;
}

}  // namespace tulk_gui_test

// main() of a test program whose tests manage the Application themselves.
#define TULK_GUI_TEST_MAIN_NOAPP(TestClass)            \
  int main(int argc, char** argv) {                    \
    tulk_gui_test::prepare_environment();              \
    TestClass tc;                                      \
    return QTest::qExec(&tc, argc, argv);              \
  }

// main() of a test program that runs inside one Application. The loop
// runs once more before the application goes: a line edit that was typed
// into fades its clear button in with an animation of no parent, which
// deletes itself there (and is a leak at exit otherwise).
#define TULK_GUI_TEST_MAIN(TestClass)                  \
  int main(int argc, char** argv) {                    \
    tulk_gui_test::prepare_environment();              \
    tulk::Application::use app;                        \
    TestClass tc;                                      \
    const int status = QTest::qExec(&tc, argc, argv);  \
    QTest::qWait(300);                                 \
    return status;                                     \
  }
