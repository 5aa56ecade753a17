// The scoped access shared by the account and project readers and writers:
// the table lock held for the accessor's whole life, and one record or none.
// An accessor stays on the thread that made it; the environment must
// outlive it. Using the record of an accessor that holds none is an
// internal error (assertion).
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "corelib/invariant.hh"
#include "vovoro/env.hh"

namespace tulk::vovoro_PRIV {

template <class Rec>
class table_reader {
 public:
  explicit operator bool() const noexcept { return _rec != nullptr; }

 protected:
  table_reader(const vovoro_env::Table<Rec>& table, std::string_view name) : _lock(table.lock) {
    const auto it = table.records.find(name);
    if (it != table.records.end()) _rec = &it->second;
  }
  const Rec& rec() const {
    TULK_INVARIANT(_rec);
    return *_rec;
  }

 private:
  std::shared_lock<std::shared_mutex> _lock;
  const Rec* _rec = nullptr;
};

template <class Rec>
class table_writer {
 public:
  explicit operator bool() const noexcept { return _rec != nullptr; }
  table_writer(const table_writer&) = delete;
  table_writer& operator=(const table_writer&) = delete;

 protected:
  // Opens the record of name, when there is one, and marks the file.
  table_writer(vovoro_env& env, vovoro_env::Table<Rec>& table, uint32_t flag, std::string_view name)
      : _env(env), _table(table), _lock(table.lock) {
    const auto it = table.records.find(name);
    if (it == table.records.end()) return;
    _rec = &it->second;
    env.mark_dirty(flag);
  }
  // Adds fresh under name after everything else, unless the name exists.
  table_writer(vovoro_env& env, vovoro_env::Table<Rec>& table, uint32_t flag, std::string_view name, Rec&& fresh)
      : _env(env), _table(table), _lock(table.lock) {
    const auto [it, added] = table.records.try_emplace(std::string(name), std::move(fresh));
    if (!added) return;
    it->second.position = static_cast<int32_t>(table.lines.size() + table.records.size());
    _rec = &it->second;
    changed();
    env.mark_dirty(flag);
  }
  // Wakes the save thread while the table is still locked.
  ~table_writer() {
    if (_rec) _env.wake_saver();
  }

  Rec& rec() {
    TULK_INVARIANT(_rec);
    return *_rec;
  }
  // Every change raises the table's current version.
  void changed() { ++_table.current_version; }

 private:
  vovoro_env& _env;
  vovoro_env::Table<Rec>& _table;
  std::unique_lock<std::shared_mutex> _lock;
  Rec* _rec = nullptr;
};

}  // namespace tulk::vovoro_PRIV
