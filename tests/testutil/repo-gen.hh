// Histories of valid commits of every delta kind, for replay tests and
// benchmarks, and the reconstruction they build, tracked here on its own
// (independently of the server's model) so that a replay can be checked
// against it.
//
// Each next() returns one commit (header and encoded delta) that is valid
// against the model built by the commits before it, numbered from 0, with
// nid0 the next free node id, and applies it to the tracked model. The same
// seed and options give the same history. One owner, one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "testutil/model-random.hh"

namespace tulk_test {

struct generated_commit {
  tulk::commit_info info;
  std::string delta;  // the encoded delta of kind info.type
};

// The tracked reconstruction, sorted as vovoro_model::contents_t sorts.
struct tracked_model {
  std::uint32_t last_nid = 0;
  std::vector<std::tuple<std::uint32_t, tulk::node_attr, std::uint32_t>> nodes;  // id, attributes, nref
  std::vector<std::pair<tulk::link_id, tulk::misc_attr>> links;              // larger id first
  std::vector<std::tuple<std::uint32_t, std::string, std::string>> props;     // node, key, value
  std::vector<std::string> logs;
};

class repo_generator {
 public:
  struct options {
    double mean_chain = 6;    // inner nodes of an add_edge_, nodes of a patch
    bool current_reset = true;  // kind 1032 (the old layout cannot hold it)
    bool old_reset = true;      // kind 1031
    // An add_edge_ may end on one of its own new nodes or come back to its
    // start node: stored histories only, since live commits refuse such
    // loops.
    bool ends_on_own_nodes = true;
  };

  explicit repo_generator(std::uint64_t seed) : repo_generator(seed, options{}) {}
  repo_generator(std::uint64_t seed, const options& opts);

  generated_commit next();

  tracked_model tracked() const;
  std::size_t num_nodes() const noexcept { return _nodes.size(); }
  std::uint32_t num_commits() const noexcept { return _next_id; }
  // Commits made of each kind, by kind - 1025.
  const std::array<std::size_t, 8>& kinds() const noexcept { return _kinds; }

 private:
  struct gnode {
    tulk::node_attr attr;
    std::uint32_t nlinks = 0;
    std::uint32_t nprops = 0;
    std::size_t pos = 0;  // in _live
  };
  struct glink {
    tulk::misc_attr misc = 0;
    std::size_t pos = 0;  // in _link_list
  };
  struct gprop {
    std::string value;
    std::size_t pos = 0;  // in _prop_list
  };
  using prop_key = std::pair<std::uint32_t, std::string>;
  struct prop_key_hash {
    std::size_t operator()(const prop_key& k) const noexcept {
      return std::hash<std::string>{}(k.second) * 31 + k.first;
    }
  };

  template <class K>
  std::string make(tulk::delta<K>& d);
  bool gen_add_edge(std::string& out);
  bool gen_add_prop(std::string& out);
  bool gen_chg_prop(std::string& out);
  bool gen_add_patch(std::string& out);
  bool gen_del_patch(std::string& out);
  bool gen_proofread(std::string& out);
  bool gen_reset(std::string& out, bool old_form);

  // The tracked model's edits.
  std::uint32_t add_node(const tulk::node_attr& a);
  void add_link(std::uint32_t a, std::uint32_t b, tulk::misc_attr misc);
  void add_prop(std::uint32_t node, const std::string& key, const std::string& value);
  void rm_prop(const prop_key& k);
  void rm_link(std::uint32_t a, std::uint32_t b);
  void rm_node(std::uint32_t id);

  tulk::node_attr new_attr();
  std::string new_key(std::uint32_t node);
  std::string new_value();
  std::uint32_t random_node();
  std::vector<prop_key> random_removable_props(std::size_t max);

  static std::uint64_t link_key(std::uint32_t a, std::uint32_t b) {
    return a > b ? std::uint64_t{a} << 32 | b : std::uint64_t{b} << 32 | a;
  }

  model_random _rnd;
  options _opts;
  std::uint32_t _next_id = 0;
  std::uint32_t _last_nid = 0;
  std::uint32_t _nid_next = 1;
  std::uint64_t _when = 1600000000000;
  std::array<std::int32_t, 3> _cursor{};
  std::unordered_map<std::uint32_t, gnode> _nodes;
  std::vector<std::uint32_t> _live;
  std::unordered_map<std::uint64_t, glink> _links;
  std::vector<std::uint64_t> _link_list;
  std::unordered_map<prop_key, gprop, prop_key_hash> _props;
  std::vector<prop_key> _prop_list;
  std::vector<std::string> _logs;
  std::array<std::size_t, 8> _kinds{};
};

// Stores one commit record (header, then the delta bytes) as entry
// to_string_lex(entry), normally info.id.
void store_commit(const tulk::archive& a, std::uint64_t entry, const tulk::commit_info& info, std::string_view delta);
inline void store_commit(const tulk::archive& a, const tulk::commit_info& info, std::string_view delta) {
  store_commit(a, info.id, info, delta);
}

// Writes n generated commits into a new archive at path (no syncing while
// writing); returns the generator for the tracked model.
repo_generator write_generated_repo(const std::filesystem::path& path, std::uint64_t seed, std::size_t n,
                                    const repo_generator::options& opts = {});

}  // namespace tulk_test
