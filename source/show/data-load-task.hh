// The start-up task that loads a session's data on the worker pool and
// comes back to the GUI thread: the spinner stops, then either the data
// is shown (load_data_cb) or the failure is reported (load_data_failed).
// Every exception of loading is caught here, so no file ends the process.
#pragma once

#include <memory>
#include <string>

namespace tulk::show {

class Session;
struct _MainWindow;
using MainWindow = _MainWindow;

class DataLoadTask {
 public:
  static void post(std::shared_ptr<Session> session);

  // The outcome handed to the GUI thread; empty message: loaded.
  struct Outcome {
    std::string file;
    std::string message;
    bool failed = false;
  };

 private:
  explicit DataLoadTask(std::shared_ptr<Session> session) : _session(std::move(session)) {}
  void operator()();
  Outcome load();
  Outcome failed(std::string file, std::string message);
  static void finish(Session& s, MainWindow* window, Outcome& outcome);

  std::shared_ptr<Session> _session;
};

}  // namespace tulk::show
