// The private part of vovoro_model: the spatial records of live commits,
// the archive handle, the segments the staged commit touched, and the
// staging operations the validation rules are built from.
//
// Staging operations run under the model's lock (or while the model is not
// shared: loading, playback). Each returns false (or node id 0) when the
// change cannot be staged, and leaves what it staged so far in place:
// the caller then discards the whole commit with do_discard. Their
// preconditions (ids not 0, links in normal form, nodes live) are
// guaranteed by the validation rules; a broken one stops the program.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/commit.hh"
#include "corelib/model.hh"
#include "vovoro/box-columns.hh"
#include "vovoro/model-dump-tables.hh"
#include "vovoro/model-stored-decode.hh"
#include "vovoro/spatial-index.hh"
#include "vovoro/vovoro-model.hh"

class vovoro_model::PRIV {
 public:
  // Records are kept for the commits admitted live since loading: the one
  // of commit _spat_base + k at position k.
  std::uint64_t _spat_base = std::numeric_limits<std::uint64_t>::max();
  std::deque<spatial_info> _spat_infos;
  // Their boxes side by side, small: a commit checked against many others
  // scans these and reads the segments only of those whose boxes meet its
  // own.
  struct flat_box {
    // Single precision; not a number for an empty record.
    std::array<float, 3> lo, hi;
    static flat_box of(const spatial_info& rec) noexcept;
    // Only for boxes that do not meet; check() gives 0 for their records.
    bool disjoint(const flat_box& o) const noexcept {
      for (std::size_t i = 0; i < 3; ++i)
        if (lo[i] > o.hi[i] || o.lo[i] > hi[i]) return true;
      return false;
    }
  };
  tulk::box_columns _spat_boxes;
  std::optional<tulk::archive> _archive;
  line_set _lines;
  // Live commits are held to the stricter rules (texts, self links, patch
  // links); stored ones replay as they were admitted.
  bool _live = false;
  // The deltas of stored commits are decoded into these, whose vectors
  // keep their room from one commit to the next.
  tulk::vovoro_PRIV::stored_deltas _stored_deltas;
  // Loading builds no spatial records, so it need not collect segments.
  bool _keep_lines = true;
  // Loading applies each change to the tables at once instead of staging
  // it: a stored commit that fails fails the whole load, so nothing is
  // ever discarded, and no kind both adds and removes or changes the same
  // entry, so every check sees what it would see with staging.
  bool _direct = false;

  static constexpr float MAX_LOAD = 5.0f / 6.0f;
  static constexpr std::size_t MAX_RECORDS = 32000;
  static constexpr std::size_t KEPT_RECORDS = 8000;

  // ---- staging
  static void do_start(vovoro_model& m, std::size_t nodes, std::size_t links, std::size_t props);
  static tulk::node_id do_add_node(vovoro_model& m, const tulk::node_attr& attr);
  static bool do_add_link(vovoro_model& m, tulk::link_id link, tulk::misc_attr misc);
  // Loading only: each entry a new node linked to the one before (the first
  // to prev), with the entry's attribute word as the link's bits, as
  // do_add_node and do_add_link one by one would; prev ends as the last.
  // False as soon as a new node's word is not allowed or a step fails.
  static bool do_add_chain_direct(vovoro_model& m, tulk::node_id& prev, std::span<const tulk::node_attr> attrs);
  // Loading only: a new node linked to up, an older live node, with the
  // attribute word as the link's bits, as do_add_node and then do_add_link
  // would; 0 when the node cannot be added, linked false when the link
  // cannot (the node stays).
  static tulk::node_id do_add_linked_node_direct(vovoro_model& m, const tulk::node_attr& attr, tulk::node_id up,
                                                 bool& linked);
  // Their step, with up's counts at hand.
  static vovoro_model::node_table::value_type* add_linked_direct(vovoro_model& m, const tulk::node_attr& attr,
                                                                 tulk::node_id up, std::uint32_t& up_nref,
                                                                 bool& linked);
  static void do_add_line(vovoro_model& m, tulk::node_id a, tulk::node_id b) {
    if (m._priv->_keep_lines) add_line(m, a, b);
  }
  static void add_line(vovoro_model& m, tulk::node_id a, tulk::node_id b);
  static bool do_add_prop(vovoro_model& m, const tulk::prop_id& id, std::string_view value);
  static bool do_chg_prop(vovoro_model& m, const tulk::prop_id& id, std::string_view value);
  static bool do_rm_prop(vovoro_model& m, const tulk::prop_id& id);
  static bool do_rm_node(vovoro_model& m, tulk::node_id id);
  static bool do_rm_link(vovoro_model& m, tulk::link_id link);
  static bool do_chg_node(vovoro_model& m, tulk::node_id id, const tulk::node_attr& attr);
  // false when the count would leave its field (65535 links or properties).
  static bool do_ref_(vovoro_model& m, tulk::node_id id, std::uint32_t amount);
  static void do_unref_(vovoro_model& m, tulk::node_id id, std::uint32_t amount);
  static bool do_add_log(vovoro_model& m, std::string_view text);
  static std::uint32_t do_apply(vovoro_model& m);
  // What every applied commit ends with: its logs kept, its ids taken.
  static std::uint32_t finish_apply(vovoro_model& m);
  static void do_discard(vovoro_model& m);

  // Empties a staging table: whole (new table, new pools) from 8192
  // entries, entry by entry below 64, at once otherwise.
  template <class Table>
  static void clear_hash(Table& t);

  // The live node, or null.
  static vovoro_model::node_table::value_type* live(vovoro_model& m, tulk::node_id id) { return m._nodes.find(id); }

  // ---- validation (model-validate.cc)
  static void do_prepare1(vovoro_model& m, const tulk::commit_info& info, std::streambuf& sb);
  // As do_prepare1, for a delta already decoded into the record of its kind.
  static void do_prepare_decoded(vovoro_model& m, const tulk::commit_info& info,
                                 tulk::vovoro_PRIV::stored_deltas& deltas);
  // Numbering follows the stored nid0: never back, forward with a debug line.
  static void follow_nid0(vovoro_model& m, const tulk::commit_info& info);
  static bool do_prepare2(vovoro_model& m, tulk::delta_type kind, std::streambuf& sb,
                          std::unique_lock<std::mutex>& lck);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::add_edge_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::add_prop_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::chg_prop_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::add_patch_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::del_patch_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::proofread_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::reset_proofread_0_>&& d);
  static bool do_prepare(vovoro_model& m, tulk::delta<tulk::reset_proofread_>&& d);

  // ---- admission (model-admit.cc)
  void spat_info_append(std::uint64_t id);
  static void do_save(vovoro_model& m, const modifier& mod, const std::string& who);
  // The stored record's header, made here (under _store_mtx) commit after commit.
  std::string _header;

  // ---- group commit (model-group-commit.cc)
  // Held while commits are admitted and stored, and by a snapshot: under
  // it the tables hold exactly the commits num_commits() counts.
  std::mutex _store_mtx;
  // Admitted into the group being stored, not yet counted.
  std::uint32_t _unstored = 0;
  // The archive's writer, kept from transaction to transaction (its
  // buffer serves again); made at the first record stored.
  std::optional<tulk::archive::writer> _writer;
  // A group is being stored: its records share one transaction, begun at
  // the first of them.
  bool _grouping = false;
  // Writing a record into the group's transaction failed.
  bool _group_failed = false;
  // A group failed after its commits were applied: no more commits.
  bool _broken = false;
  static constexpr const char* broken_text = "repository not stored: the server must load it again";
  // The id the next admitted commit gets.
  std::uint32_t admitted(const vovoro_model& m) const noexcept { return m.num_commits() + _unstored; }

  // ---- snapshots (model-snapshot.cc)
  // What a dump copies from the tables, kept from dump to dump so that its
  // room (about 100 MB for a grown repository) is claimed and faulted in
  // once, not at every snapshot. One dump at a time (_dump_mtx).
  using dump_node = tulk::vovoro_PRIV::dump_node;
  std::mutex _dump_mtx;
  std::vector<dump_node> _dump_nodes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> _dump_links;
  // The dump's own copy of the tables (under _dump_mtx), and what commits
  // changed since it was taken (under the model's lock): noted by
  // do_apply while _journal_on, which the first dump sets. Too many notes
  // (dumps stopped) turn the notes off; the next dump copies again.
  tulk::vovoro_PRIV::dump_tables _dump_copy;
  tulk::vovoro_PRIV::dump_room _dump_room;
  bool _journal_on = false;
  tulk::vovoro_PRIV::table_changes _journal;
  static constexpr std::size_t kJournalMost = std::size_t{1} << 20;
};

// Not empty and not starting with '='.
bool is_key_val_valid(std::string_view text);

// No byte below 0x20 and no DEL: a text that cannot break a line-based
// listing or a client's display.
bool is_printable_text(std::string_view text);

template <class Table>
void vovoro_model::PRIV::clear_hash(Table& t) {
  if (t.size() >= 8192) {
    Table fresh;
    fresh.max_load_factor(t.max_load_factor());
    t.swap(fresh);
  } else if (t.size() < 64) {
    while (!t.empty()) t.erase(t.begin());
  } else {
    t.clear();
  }
}
