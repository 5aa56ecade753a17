// Snapshot dumps by repository, one at a time each: a dump asked for while
// one of the same repository is under way becomes one more run after it,
// however many ask meanwhile, since each would dump the same later state.
// What waits for a run is handed back when it ends. Not thread-safe: the
// server keeps it on its main loop.
//
//   if (runs.ask(name, std::move(done))) start(name);  // else it follows
//   ... when the dump of name ends:
//   auto end = runs.finish(name);
//   if (end.again) start(name);
//   for (auto& f : end.done) f();
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tulk {

class dump_runs {
 public:
  using callback = std::function<void()>;
  struct ended {
    std::vector<callback> done;  // what waited for the run that ended
    bool again = false;          // one more run starts now
  };

  // True when no run of name is under way: the caller starts one now.
  // done, when given, waits for the run that covers this wish.
  bool ask(const std::string& name, callback&& done = {});
  // The run of name ended; again when wishes came meanwhile, and then the
  // next run has begun for them. Without a run under way: nothing.
  ended finish(const std::string& name);
  // Ends what follows without starting it (it could not start): its
  // waiters are handed back, and name is idle.
  std::vector<callback> drop(const std::string& name);

 private:
  struct run {
    std::vector<callback> done;
    bool again = false;
    std::vector<callback> done_again;
  };
  std::unordered_map<std::string, run> _runs;
};

}  // namespace tulk
