// The server's in-memory model of one repository: the reconstruction as of
// its newest commit (nodes, links, properties, logs), the changes of the one
// commit being staged, and the repository archive that holds every commit.
//
// The server builds one per project by replaying the project's archive and
// shares it (by shared pointer) among all the project's connections. Live
// commits go through a modifier: prepare() decodes the delta (without the
// lock), takes the model's lock and validates and stages it; apply() checks
// it against the commits the client has not seen, stores it and applies
// it. A helper dumps the whole model as a snapshot. The viewer builds an
// empty model and feeds it stored commits with xxx_prepare/xxx_apply.
//
// Stored records: entry to_string_lex(i) of the archive holds commit i's
// commit_info followed by the delta's bytes as the client sent them; the
// commits are numbered 0, 1, 2, ... without gaps.
//
// Threads: every table is guarded by the model's one mutex. A modifier
// holds it from validation until its commit is applied or discarded, a
// helper while it reads the tables; the statistics take it for the graph
// figures only. num_commits() and get_commit() need no lock. The playback
// operations (xxx_*, peek_*, the table accessors) take no lock: they are
// for a model that one thread owns. Stored commits are read without the
// lock; the archive writer of a commit is made and finished on the thread
// that runs apply().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/bbox.hh"
#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "corelib/streambuf.hh"
#include "vovoro/model-tables.hh"
#include "vovoro/node-allocator.hh"

// The statistics record of one stored commit (delta-stats.hh).
struct commit_stats_record;

namespace tulk::vovoro_PRIV {

// A live node of the model. nref counts what refers to it: 1 per link,
// 0x10000 per property. Outside vovoro_model, so that its tables can ask
// whether it is default-constructible while the model is incomplete
// (clang answers no for a nested class with member initialisers).
struct node_val {
  tulk::node_attr attr;
  std::uint32_t nref = 0;
  friend bool operator==(const node_val&, const node_val&) = default;
};

}  // namespace tulk::vovoro_PRIV

class vovoro_model {
 public:
  class PRIV;
  class helper;
  class modifier;

  using node_val = tulk::vovoro_PRIV::node_val;

  // Links of a traced chain join neighbouring ids; hashing them to
  // neighbouring buckets keeps validation cache-friendly.
  struct link_hash {
    std::size_t operator()(const tulk::link_id& l) const noexcept {
      return std::size_t{l.node} * 3 + std::size_t{l.node2};
    }
  };

  // Live nodes by id, in id order (model-tables.hh).
  using node_table = tulk::node_store<node_val>;
  // Each link once, the larger node id first; the value is its attribute
  // bits.
  using link_table = tulk::link_table;
  using prop_hash = tulk::prop_id_hash;
  // (node, key) to value.
  using prop_table = tulk::prop_store;

  // How the archive is opened; the defaults are the server's.
  struct options {
    std::uint64_t map_size = tulk::archive::DEFAULT_MAP_SIZE;
    bool read_only = false;
    // false: commits are not synced to disk one by one (bulk tools, tests).
    bool sync = true;
  };

  // Opens (creating when missing) the archive at path and replays every
  // stored commit. Throws std::runtime_error naming the path when the
  // archive cannot be opened or a stored commit is damaged, refused, or
  // follows a missing one; the model is then not built.
  explicit vovoro_model(std::string&& path) : vovoro_model(std::move(path), options{}) {}
  vovoro_model(std::string&& path, const options& opts);
  // An empty model without an archive, for playback.
  vovoro_model();
  ~vovoro_model();
  vovoro_model(const vovoro_model&) = delete;
  vovoro_model& operator=(const vovoro_model&) = delete;

  const std::string& path() const noexcept { return _path; }
  // The number of commits, which is also the id the next commit gets.
  std::uint32_t num_commits() const noexcept { return _num_commits.load(std::memory_order_acquire); }
  // The highest node id in use (0: none). Takes the lock.
  std::uint32_t last_nid() const;

  // ---- live commits

  enum class verdict {
    ok,       // stored and applied: nid, id, n (one past the newest overlapping commit, 0: none)
    refused,  // the delta does not fit the model: n is the commit count
    retry,    // the client must first load the commits up to n
    error,    // the delta did not decode, or storing failed: message
  };
  struct commit_result {
    verdict v = verdict::error;
    std::uint32_t nid = 0;
    std::uint64_t id = 0;
    std::uint64_t n = 0;
    std::string message;
    friend bool operator==(const commit_result&, const commit_result&) = default;
  };

  // One live commit from start to end (a modifier's prepare and apply on
  // the calling thread); exceptions become the error verdict.
  commit_result commit(tulk::delta_type kind, tulk::mem_file payload, std::string who,
                       const tulk::commit_history& history);

  // One commit of a group: what commit() takes, and its result.
  struct group_entry {
    tulk::delta_type kind{};
    tulk::mem_file payload;
    std::string who;
    tulk::commit_history history;
    commit_result result;
  };
  // Admits the commits in order as commit() does, and stores the accepted
  // ones in one write transaction with one sync before any of them is
  // counted (num_commits) or readable. When storing fails, every accepted
  // one gets the error verdict and nothing of the group is stored; the
  // tables, which held them, are replayed from the archive (only when
  // that fails too does the model take no more commits). Run by one
  // thread at a time per model (model-group-commit.cc).
  void commit_group(std::span<group_entry> group);

  // ---- stored commits and snapshots

  // A stream over the stored record of commit id (header, then delta), or
  // null when there is none. No lock.
  std::unique_ptr<tulk::Streambuf> get_commit(std::uint32_t id) const;
  // Hands sink, in order, the stored records of the commits from next on,
  // below upto, that history does not hold (its tail), reading them in
  // one read transaction with one cursor, until at least `bytes` bytes
  // went out; returns the commit to go on from (upto when none is left).
  // Throws std::runtime_error "no commit N" for a missing record, and as
  // the archive does. No lock (model-read-commits.cc).
  std::uint32_t read_commits(const tulk::commit_history& history, std::uint32_t next, std::uint32_t upto,
                             std::size_t bytes, const std::function<void(std::span<const char>)>& sink) const;

  // ---- playback (one thread, no lock)

  // Stages one stored commit as loading does; throws as loading does.
  void xxx_prepare(const tulk::commit_info& info, std::streambuf& sb);
  // Applies it; returns the new highest node id.
  std::uint32_t xxx_apply();
  // Append the staged changes: nodes (id, attributes, +1 added / 0 changed
  // / -1 removed with zero attributes), links (+1/-1), properties (node,
  // key, value, +1/0/-1 with an empty value).
  void peek_nodes_mod(std::vector<std::tuple<tulk::node_id, tulk::node_attr, int>>& out) const;
  void peek_links_mod(std::vector<std::tuple<tulk::node_id, tulk::node_id, int>>& out) const;
  void peek_props_mod(std::vector<std::tuple<tulk::node_id, std::string, std::string, int>>& out) const;
  // Widens box over both points of every segment the staged commit touched.
  void peek_bbox(tulk::bbox_int& box) const;

  const node_table& nodes() const noexcept { return _nodes; }
  const link_table& links() const noexcept { return _links; }
  const prop_table& props() const noexcept { return _props; }
  const std::vector<std::string>& logs() const noexcept { return _logs; }

  // ---- statistics (delta-stats.cc)

  // The gzip-compressed listing of the commits from `from` on.
  std::string get_stats(unsigned long long from) const;
  // The JSON proofreading summary of the commits in [from, to); to 0 or
  // beyond the count means up to the newest.
  std::string get_proofread_stats(tulk::commit_id from, tulk::commit_id to) const;
  // Appends the records of the commits stored after the last one in
  // commits, then sets the graph figures.
  void update_stats(std::vector<commit_stats_record>& commits, std::uint32_t& nnodes, std::uint32_t& nunexamined,
                    std::uint32_t& nends, std::uint32_t& nopen, std::uint64_t& ncommits) const;

  // ---- whole content, for checks and tools

  struct contents_t {
    std::uint32_t num_commits = 0;
    std::uint32_t last_nid = 0;
    std::vector<std::pair<tulk::node_id, node_val>> nodes;          // by id
    std::vector<std::pair<tulk::link_id, tulk::misc_attr>> links;  // by id
    std::vector<std::tuple<tulk::node_id, std::string, std::string>> props;  // by node, key
    std::vector<std::string> logs;
    friend bool operator==(const contents_t&, const contents_t&) = default;
  };
  // Takes the lock.
  contents_t contents() const;

 private:
  friend class PRIV;

  // Staged changes: change 0 added, 1 removed, 2 changed; iter is the live
  // entry once known (null before); for a link, its bits.
  enum : std::int32_t { ADDED = 0, REMOVED = 1, CHANGED = 2 };
  struct node_mod {
    std::int32_t change = ADDED;
    node_table::value_type* iter = nullptr;
    tulk::node_attr attr;
  };
  struct link_mod {
    std::int32_t change = ADDED;
    tulk::misc_attr* iter = nullptr;
  };
  struct prop_mod {
    std::int32_t change = ADDED;
    prop_table::value_type* iter = nullptr;
    std::string val;
  };
  struct nref_mod {
    node_table::value_type* iter = nullptr;
    std::uint32_t nref = 0;
  };
  using node_mods_t = std::unordered_map<tulk::node_id, node_mod, std::hash<tulk::node_id>,
                                         std::equal_to<tulk::node_id>,
                                         tulk::node_allocator<std::pair<const tulk::node_id, node_mod>>>;
  using link_mods_t = std::unordered_map<tulk::link_id, link_mod, link_hash,
                                         std::equal_to<tulk::link_id>,
                                         tulk::node_allocator<std::pair<const tulk::link_id, link_mod>>>;
  using prop_mods_t = std::unordered_map<tulk::prop_id, prop_mod, prop_hash>;
  using nref_mods_t = std::unordered_map<tulk::node_id, nref_mod, std::hash<tulk::node_id>,
                                         std::equal_to<tulk::node_id>,
                                         tulk::node_allocator<std::pair<const tulk::node_id, nref_mod>>>;

  void open_archive(const options& opts);
  void load();
  // After a group that was applied but not stored: the tables as the
  // archive holds them (under the store lock; takes the model's lock).
  void reload_stored();

  std::string _path;
  mutable std::mutex _mtx;
  std::atomic<std::uint32_t> _num_commits{0};
  std::uint32_t _last_nid = 0;
  node_table _nodes;
  link_table _links;
  prop_table _props;
  std::vector<std::string> _logs;
  std::size_t _logs_applied = 0;
  std::uint64_t _nid_next = 1;  // wider than a node id, so running out is seen
  node_mods_t _node_mods;
  link_mods_t _link_mods;
  prop_mods_t _prop_mods;
  nref_mods_t _nref_mods;
  std::unique_ptr<PRIV> _priv;
};

// One whole-model read: dump_state() takes the model's lock while it copies
// what the snapshot needs from the tables, and releases it before cutting
// the graph into chains and encoding.
class vovoro_model::helper {
 public:
  explicit helper(const vovoro_model& m) : _model(m), _lck(m._mtx, std::defer_lock) {}
  ~helper() = default;
  helper(const helper&) = delete;
  helper& operator=(const helper&) = delete;

  // The encoded snapshot (tulk::model_state). Throws std::runtime_error
  // "failed to save delta" when encoding fails.
  tulk::mem_file dump_state();

 private:
  const vovoro_model& _model;
  std::unique_lock<std::mutex> _lck;
};

// One pending live commit. Build it, prepare(), then, when accepted,
// apply(); destroying it discards whatever was staged and not applied and
// releases the lock. Used by one thread from start to end.
class vovoro_model::modifier {
 public:
  modifier(vovoro_model& m, tulk::delta_type kind, tulk::mem_file payload)
      : _model(m), _lck(m._mtx, std::defer_lock), _kind(kind), _payload(std::move(payload)) {}
  ~modifier();
  modifier(const modifier&) = delete;
  modifier& operator=(const modifier&) = delete;

  struct prepared {
    bool accepted = false;
    std::uint64_t count = 0;  // the commit count when refused
  };
  // Decodes the delta, takes the lock, validates and stages it; the lock
  // stays held either way. Throws std::runtime_error "failed to load delta"
  // when the payload does not decode as one whole delta (the lock is then
  // not taken), std::logic_error "invalid delta type" / "invalid delta
  // type2" for a kind that is none of the eight.
  prepared prepare();

  // Only after an accepted prepare; who not empty. Verdict ok, retry or
  // error (storing failed: nothing stored, the model unchanged, the text
  // also written to stderr).
  commit_result apply(std::string&& who, const tulk::commit_history& history);

 private:
  friend class vovoro_model::PRIV;

  vovoro_model& _model;
  std::unique_lock<std::mutex> _lck;
  tulk::delta_type _kind;
  tulk::mem_file _payload;
  bool _accepted = false;
};
