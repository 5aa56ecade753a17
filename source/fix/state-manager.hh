// tulk::state_manager: a small dependency tracker that keeps a user
// interface in step with its owner's state.
//
// Primaries stand for pieces of state the owner keeps; the owner marks one
// whenever it changes that state. Secondaries are integers derived by a
// function from the owner's state and from earlier secondaries, computed
// only when read and cached until one of their primaries is marked. Codes
// are actions, queued when one of their primaries is marked and run once
// each by apply_changes(). Ids are 1-based indices in creation order; 0 is
// "none" and ends the intrusive lists. Every dependency list is made
// transitive at registration, so marking walks only the affected items and
// allocates nothing.
//
//   tulk::state_manager sm;
//   auto stage = sm.add_primary();
//   auto ready = sm.add_secondary({stage}, [&] { return s.stage == 2; });
//   sm.add_codes({}, std::array{ready}, [&](int r) { action.setEnabled(r); });
//   sm.apply_changes();            // every code runs once, newest first
//   s.stage = 2; sm.change({stage}); sm.apply_changes();
//
// Ownership: the manager owns the records and the function objects (and
// what they captured); codes are destroyed first, then the secondaries.
// Threads: none of its own, no lock; one thread uses it (the GUI thread).
// Errors: marking id 0 stops the program ("ci!=0"); ids from another
// manager are outside the contract. A code must not mark its own manager
// while apply_changes() runs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tulk {

class state_manager {
 public:
  struct primary {
    std::uint32_t id = 0;
  };
  struct secondary {
    std::uint32_t id = 0;
  };

  struct V1 {
    bool changed = false;
    std::uint32_t next = 0;
    std::vector<std::uint32_t> secondaries;
    std::vector<std::uint32_t> codes;
  };
  struct V2 {
    std::int32_t value = 0;
    bool valid = false;
    std::function<int()> function;
    std::vector<std::uint32_t> deps;
  };
  struct V3 {
    bool pending = false;
    std::uint32_t next = 0;
    std::function<void()> function;
    std::vector<std::uint32_t> deps;
  };

  state_manager() = default;
  ~state_manager();
  state_manager(const state_manager&) = delete;
  state_manager& operator=(const state_manager&) = delete;

  primary add_primary();

  secondary add_secondary(std::initializer_list<primary> prims, std::function<int()> fn);
  template <std::size_t N, class F>
  secondary add_secondary(std::initializer_list<primary> prims, const std::array<secondary, N>& inputs, F&& fn) {
    std::vector<std::uint32_t> deps;
    handle_deps(prims, inputs, deps);
    return register_secondary(wrap(inputs, std::forward<F>(fn)), std::move(deps));
  }

  // Registers a code and queues it.
  void add_codes(std::initializer_list<primary> prims, std::function<void()> fn);
  template <std::size_t N, class F>
  void add_codes(std::initializer_list<primary> prims, const std::array<secondary, N>& inputs, F&& fn) {
    std::vector<std::uint32_t> deps;
    handle_deps(prims, inputs, deps);
    register_code(wrap(inputs, std::forward<F>(fn)), std::move(deps));
  }

  void change(std::initializer_list<primary> prims);
  // The most recently marked primary not yet applied; 0 when none.
  std::uint32_t changes() const noexcept { return _changed_head; }
  int get(secondary s);
  void apply_changes();

  // The transitive, ascending, duplicate-free dependency list.
  void handle_deps(std::initializer_list<primary> prims, std::vector<std::uint32_t>& out) const;
  template <std::size_t N>
  void handle_deps(std::initializer_list<primary> prims, const std::array<secondary, N>& inputs,
                   std::vector<std::uint32_t>& out) const {
    handle_deps(prims, out);
    for (const secondary& s : inputs) merge_deps(_secondaries.at(s.id - 1).deps, out);
  }

  // fn(int...) fed with the inputs' values, read in order.
  template <std::size_t N, class F>
  auto wrap(const std::array<secondary, N>& inputs, F&& fn) {
    return [this, inputs, fn = std::forward<F>(fn)]() {
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // Braced so that the inputs are read in order.
        const std::array<int, N> v{get(inputs[I])...};
        return fn(v[I]...);
      }(std::make_index_sequence<N>{});
    };
  }

 private:
  secondary register_secondary(std::function<int()> fn, std::vector<std::uint32_t> deps);
  void register_code(std::function<void()> fn, std::vector<std::uint32_t> deps);
  static void merge_deps(const std::vector<std::uint32_t>& in, std::vector<std::uint32_t>& out);
  void queue(std::uint32_t code);

  std::vector<V1> _primaries;
  std::vector<V2> _secondaries;
  std::vector<V3> _codes;
  std::uint32_t _changed_head = 0;
  std::uint32_t _pending_head = 0;
};

}  // namespace tulk
