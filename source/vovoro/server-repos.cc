// The loaded repositories: replaying them on the pool, and their snapshots.
#include <exception>
#include <iostream>
#include <stdexcept>

#include "corelib/future.hh"
#include "vovoro/pool-job.hh"
#include "vovoro/send-recv-file.hh"
#include "vovoro/server-priv.hh"
#include "vovoro/commit-queue.hh"
#include "vovoro/vovoro-model.hh"

namespace tulk {


namespace {

// Loads a repository and takes its snapshots as a chain of pool jobs whose completions come back
// to the main loop. load_project enters the name in loading and starts the replay;
// on_project_loaded puts the result in models and asks update_state for a snapshot, which
// start_dump makes and on_dump_done stores. The loading and dumping records belong to the main
// loop and need no lock, while models is reached from other threads and is touched only under
// models_mtx.
void say(const std::string& text) { std::cerr << text << std::flush; }

}  // namespace

// ready may run before this call returns: at once when the repository is loaded or the name is
// refused, otherwise from a later completion.
void vovoro_server::PRIV::load_project(std::string&& name, std::function<void()>&& ready) {
  if (find_model(name)) {
    if (ready) ready();
    return;
  }
  // One replay per repository at a time: two handles on one archive in one
  // process could damage it.
  if (const auto it = loading.find(name); it != loading.end()) {
    if (ready) it->second.push_back(std::move(ready));
    return;
  }
  try {
    vovoro_env::check_project_name(name);
  } catch (const std::runtime_error& e) {
    say(str_glue("failed to load repo `", name, "': ", e.what(), '\n'));
    if (ready) ready();
    return;
  }
  // The entry is made even without a ready, since its presence is what marks the replay as
  // running. It comes after the name check, so a refused name leaves none behind.
  auto& waiting = loading[name];
  if (ready) waiting.push_back(std::move(ready));
  auto loaded = run_on_pool(pool, io_ctx.get_executor(), [path = env->project_repo(name)]() mutable {
    return std::make_shared<vovoro_model>(std::move(path));
  });
  std::move(loaded).async_wait(io_ctx.get_executor(),
                               [this, name = std::move(name)](likely<std::shared_ptr<vovoro_model>>&& r) mutable {
                                 on_project_loaded(std::move(name), std::move(r));
                               });
}

void vovoro_server::PRIV::on_project_loaded(std::string&& name, likely<std::shared_ptr<vovoro_model>>&& r) {
  const auto it = loading.find(name);
  std::vector<std::function<void()>> waiting = std::move(it->second);
  // Erased before any callback runs: one that calls load_project again after a failure then starts
  // a new replay instead of joining a list nobody will run.
  loading.erase(it);
  if (!r) {
    say(str_glue("failed to load repo `", name, "': ", failure_text(r), '\n'));
  } else {
    print("loaded repo `", name, "': ", r.get()->num_commits(), " commits");
    bool added = false;
    {
      std::lock_guard lk(models_mtx);
      added = models.try_emplace(name, ModelState{std::move(r).get(), {}, {}}).second;
    }
    if (!added) say(str_glue("failed to add repo `", name, "'.\n"));
    // Those waiting get the repository with its first snapshot.
    return update_state(name, [waiting = std::move(waiting)] {
      for (auto& f : waiting) f();
    });
  }
  for (auto& f : waiting) f();
}

std::optional<vovoro_server::PRIV::ModelState> vovoro_server::PRIV::find_model(const std::string& name) {
  std::lock_guard lk(models_mtx);
  const auto it = models.find(name);
  if (it == models.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<commit_queue> vovoro_server::PRIV::commit_queue_of(const std::string& name) {
  std::lock_guard lk(models_mtx);
  const auto it = models.find(name);
  if (it == models.end()) return nullptr;
  // Test and creation share one lock, so two threads committing first at the same moment get the
  // same queue.
  if (!it->second.commits) it->second.commits = std::make_shared<commit_queue>(it->second.model);
  return it->second.commits;
}

void vovoro_server::PRIV::update_state(const std::string& name, std::function<void()>&& done) {
  if (!find_model(name)) throw std::out_of_range("unordered_map::at: key not found");
  if (dumping.ask(name, std::move(done))) start_dump(name);
}

void vovoro_server::PRIV::start_dump(const std::string& name) {
  const std::optional<ModelState> m = find_model(name);
  if (!m) {
    for (auto& f : dumping.drop(name)) f();
    return;
  }
  // The job's own shared_ptr keeps the model alive while the pool reads it, without holding
  // models_mtx.
  auto dumped = run_on_pool(pool, io_ctx.get_executor(), [model = m->model] {
    vovoro_model::helper helper(*model);
    return helper.dump_state();
  });
  std::move(dumped).async_wait(io_ctx.get_executor(),
                               [this, name](likely<mem_file>&& r) { on_dump_done(name, std::move(r)); });
}

void vovoro_server::PRIV::on_dump_done(const std::string& name, likely<mem_file>&& r) {
  // A failed dump leaves the previous snapshot in place, and the callbacks below still run.
  if (!r) {
    say(str_glue("failed to update state `", name, "': ", failure_text(r), '\n'));
  } else {
    std::lock_guard lk(models_mtx);
    const auto entry = models.find(name);
    if (entry != models.end()) entry->second.state = std::move(r).get();
  }
  // The lock is released by now; callbacks may call find_model, which would deadlock on the held
  // mutex.
  dump_runs::ended end = dumping.finish(name);
  if (end.again) start_dump(name);
  for (auto& f : end.done) f();
}

}  // namespace tulk
