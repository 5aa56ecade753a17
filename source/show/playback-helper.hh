// playback_helper: replays a repository file (the server's archive or a
// raw export of it) into a private repository model and brings the
// viewer's node table to any frame of its history. Frame n shows the
// reconstruction after the first n commits with the changes of commit
// n - 1 marked (Add, Del, Chg).
//
//   playback_helper p;
//   p.load_repo(path);            // throws on a damaged or refused commit
//   p.jump_to(3, nodes);          // nodes now show frame 3
//
// The archive is opened read-only and never written. Ownership: the
// session holds it by shared pointer. Threads: one job at a time owns it
// (the worker that loads or jumps); no lock. Errors: std::runtime_error
// with the reason; a jump that fails leaves the helper ready to rebuild
// (the next jump replays from scratch) and the table must be rebuilt.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/bbox.hh"
#include "corelib/commit.hh"
#include "corelib/streambuf.hh"
#include "show/node-data.hh"

class vovoro_model;

namespace tulk::show {

// Decoded bounds; empty while a minimum exceeds its maximum.
struct DoubleBounds {
  std::array<double, 3> min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()};
  std::array<double, 3> max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  static DoubleBounds decode(const bbox_int& b);
  // Axis by axis, where `b` is not empty on that axis.
  void widen(const DoubleBounds& b);
};

class playback_helper {
 public:
  using PropChange = std::tuple<node_id, std::string, std::string, int>;
  struct CommitInfo {
    commit_info info;
    bbox_int bounds;
    std::vector<PropChange> props;
  };

  playback_helper();
  ~playback_helper();
  playback_helper(const playback_helper&) = delete;
  playback_helper& operator=(const playback_helper&) = delete;

  // Replays every stored commit once; the table stays at frame 0.
  void load_repo(const std::string& path);
  // The stored commit id after its header (returned in *info when given).
  std::unique_ptr<Streambuf> get_payload(std::uint64_t id, commit_info* info = nullptr) const;
  // Brings the model to `count` applied commits.
  void model_jump_to(std::uint64_t count);
  // Brings the table to frame num; false when it shows num already.
  bool jump_to(std::uint64_t num, NodeTable& nodes);

  void nodes_from_model(NodeTable& nodes);
  void nodes_increment(NodeTable& nodes);
  void nodes_diff_from_model(NodeTable& nodes);

  std::uint64_t size() const noexcept { return _infos.size(); }

  DoubleBounds _bounds;
  std::optional<archive> _archive;
  std::unique_ptr<vovoro_model> _model;
  std::vector<CommitInfo> _infos;
  std::vector<std::string> _users;
  std::uint64_t _nodes_ver = 0;
  std::uint64_t _model_ver = 0;

 private:
  void stage(std::uint64_t id);
};

// The frame label (Pango markup): "n/N" and, past frame 0, the commit's
// author, time and kind.
std::string format_commit_info(std::uint64_t num, const std::vector<playback_helper::CommitInfo>& infos);

// The frame the entry's text names (0 .. count), or the reason it names
// none: EINVAL without digits or with text after them, ERANGE beyond the
// count or on overflow.
std::errc parse_frame_target(std::string_view text, std::uint64_t count, std::uint64_t& target);
// The frame "next" goes to: the commit after `shown` (of `user` only,
// unless it is ".all"), plus one.
std::errc next_frame_target(const std::vector<playback_helper::CommitInfo>& infos, std::uint64_t shown,
                            const std::string& user, std::uint64_t& target);

// The annotation text of a property: the key, or key=value.
std::string annotation_text(const std::string& key, const std::string& value);
// Whether a "root" property of this value makes a root.
bool root_value(std::string_view value);

}  // namespace tulk::show
