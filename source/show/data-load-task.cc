#include "show/data-load-task.hh"

#include <boost/asio/post.hpp>

#include <exception>

#include "show/gui-completion.hh"
#include "show/main-window.hh"
#include "show/session.hh"
#include "show/swc-load.hh"

namespace tulk::show {

void DataLoadTask::post(std::shared_ptr<Session> session) {
  boost::asio::thread_pool& pool = session->context().thread_pool();
  boost::asio::post(pool, [task = DataLoadTask(std::move(session))]() mutable { task(); });
}

void DataLoadTask::operator()() {
  Outcome outcome = load();
  post_gui_completion<Outcome>(std::move(_session), std::move(outcome), &DataLoadTask::finish);
}

DataLoadTask::Outcome DataLoadTask::load() {
  // A failure names the file it was found in; anything else (memory) is
  // put on the first file, which the user asked for.
  const std::string first = _session->_args.playback ? _session->_args.repo_file
                            : _session->_args.swc_files.empty() ? std::string()
                                                                : _session->_args.swc_files.front();
  try {
    _session->load_data();
    return {};
  } catch (const load_failure& e) {
    return failed(e.file(), e.what());
  } catch (const std::exception& e) {
    return failed(first, e.what());
  } catch (...) {
    return failed(first, "unknown failure");
  }
}

DataLoadTask::Outcome DataLoadTask::failed(std::string file, std::string message) {
  // A partly filled table is never shown: the window stays empty, and a
  // fresh table hands the old one's memory back (clear() would keep it).
  _session->_data.nodes = NodeTable();
  _session->_data.DrawBuffers::clear();
  _session->_data.colors.clear();
  return {std::move(file), std::move(message), true};
}

void DataLoadTask::finish(Session& s, MainWindow* window, Outcome& outcome) {
  gtk_spinner_stop(main_window_spinner(window));
  if (outcome.failed)
    s.load_data_failed(window, outcome.file, outcome.message);
  else
    s.load_data_cb(window);
}

}  // namespace tulk::show
