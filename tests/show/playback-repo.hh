// The small repository the playback checks replay, written at test time:
// a chain 1-2-3 (ann), a root on 1 (bob), a branch 4 on 2 (ann), examined
// marks on the chain (bob), the root's removal and the branch's link
// (ann). Throws std::runtime_error when the model refuses a commit.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

#include "corelib/commit.hh"
#include "corelib/mem-file.hh"
#include "corelib/model.hh"
#include "vovoro/vovoro-model.hh"

namespace playback_repo {

template <class K>
std::string encoded(const tulk::delta<K>& d) {
  std::stringbuf sb;
  tulk::delta_traits<K>::save(d, sb);
  return std::move(sb).str();
}

template <class K>
void commit(vovoro_model& m, const tulk::delta<K>& d, const std::string& who) {
  tulk::mutable_mem_file f;
  f.append(encoded(d));
  tulk::commit_history h;
  if (m.num_commits()) h.body_count(m.num_commits());
  const auto r = m.commit(K::value, tulk::mem_file(std::move(f)), who, h);
  if (r.v != vovoro_model::verdict::ok)
    throw std::runtime_error("commit " + std::to_string(m.num_commits()) + " refused: " + r.message);
}

inline tulk::node_attr at(double x, double y, double z) { return tulk::node_attr(x, y, z, 1.0, 3); }

inline void write(const std::string& path) {
  vovoro_model::options opts;
  opts.sync = false;
  vovoro_model m(std::string(path), opts);
  commit(m, tulk::delta<tulk::add_edge_>{{}, {}, {at(0, 0, 0), at(10, 0, 0), at(20, 0, 0)}}, "ann");
  commit(m, tulk::delta<tulk::add_prop_>{{1, 0}, {}, "root"}, "bob");
  commit(m, tulk::delta<tulk::add_edge_>{{2, 0}, {}, {{}, at(10, 0, 10)}}, "ann");
  commit(m, tulk::delta<tulk::proofread_>{{1, 2, 3}}, "bob");
  commit(m, tulk::delta<tulk::del_patch_>{{{1, "root"}}, {}}, "ann");
  commit(m, tulk::delta<tulk::del_patch_>{{}, {4, 2}}, "ann");
}

}  // namespace playback_repo
