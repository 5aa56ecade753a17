// tulk::remove_on_signal: files a command-line program is building, removed
// when SIGINT, SIGTERM or SIGHUP ends it, so that Ctrl-C leaves no half
// archive behind. The signal's default action then runs, and the exit
// status tells the signal as before.
//
//   tulk::remove_on_signal guard;       // handlers in place
//   { tulk::remove_on_signal::creating c;
//     create(tmp); guard.add(tmp); }     // from here a signal removes tmp
//   ... write tmp, rename it into place ...
//   guard.clear();                      // placed: nothing to remove
//
// One guard per process at a time (an invariant), at most 4 paths of less
// than 4096 bytes each (longer ones are not removed). Any thread may own
// it; the handler only unlinks, which is safe in a signal handler. The
// destructor restores the handlers that were there before.
#pragma once

#include <csignal>
#include <string>

namespace tulk {

class remove_on_signal {
 public:
  remove_on_signal();
  ~remove_on_signal();
  remove_on_signal(const remove_on_signal&) = delete;
  remove_on_signal& operator=(const remove_on_signal&) = delete;

  void add(const std::string& path) noexcept;
  void clear() noexcept;

  // Around the creation of a file and its add: a signal that comes in
  // between waits until the scope ends, and then removes the file too.
  //   { remove_on_signal::creating c; create(tmp); guard.add(tmp); }
  class creating {
   public:
    creating() noexcept;
    ~creating();
    creating(const creating&) = delete;
    creating& operator=(const creating&) = delete;
  };

 private:
  struct sigaction _before[3];
};

}  // namespace tulk
