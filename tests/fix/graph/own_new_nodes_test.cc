// Deltas that name nodes of their own commit, or come back to where they
// start, run through the server's validation of a live commit and then, as
// the record the server stores (or would store), through the clients'
// loader. Whatever the server admits, a client loads, one commit at a time
// and all in one batch, to the same nodes, links, props and logs: nothing
// the server stores may leave a repository unloadable for its clients.
// What a client loads although a live commit of it is refused (a record
// stored by the older rules) replays in the server to the same model,
// except the loops on one node that a client drops.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/packed-ids.hh"
#include "graph-testing.hh"
#include "load-testing.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using namespace load_testing;
using tulk::delta;

// The server's model as the client's picture shows it.
picture picture_of(const vovoro_model::contents_t& c) {
  picture p;
  for (const auto& [id, val] : c.nodes) p.nodes[id] = val.attr;
  for (const auto& [l, misc] : c.links) p.links.emplace(l.node, l.node2);
  for (const auto& [node, key, value] : c.props) p.props.emplace(node, key + "=" + value);
  p.logs = c.logs;
  return p;
}

// The client's picture without the edge ends, which only repeat their
// vertices' points.
picture nodes_links_props(tulk::edge_model& m) {
  picture p = load_testing::picture_of(m);
  p.ends.clear();
  return p;
}

std::string read_all(tulk::Streambuf& sb) {
  return std::string(std::istreambuf_iterator<char>(&sb), std::istreambuf_iterator<char>());
}

// One commit record: header and delta bytes.
tulk::mem_file record(std::uint32_t id, std::uint32_t nid0, tulk::delta_type kind, const std::string& bytes) {
  std::stringbuf sb;
  tulk::commit_info{id, "ann", 0, nid0, kind}.save(sb);
  return tulk_test::file_of(std::move(sb).str() + bytes);
}

// Stages one record and applies it at once; false when either step fails.
bool load_record(tulk::edge_model& m, tulk::mem_file&& f) {
  {
    tulk::edge_model::loader l(m);
    if (!l.load_file(std::move(f))) return false;
  }
  return commit(m);
}

// Nodes 1-2-3-4 (4 has root=x), 5-6-7-8 (8 examined), 9 alone with
// name=lone, 10-11-12, 13 alone: the next commit's new nodes start at 14.
class OwnNewNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<vovoro_model>((tmp / ("o" + std::to_string(++repos) + ".repo")).string());
    client = std::make_unique<tulk::edge_model>();
    base(edge{{}, {}, {at(0), at(1), at(2), at(3)}});
    base(prop{{4, 0}, {}, "root=x"});
    base(edge{{}, {}, {at(0, 5), at(1, 5), at(2, 5), at(3, 5)}});
    base(proof{{8}});
    base(prop{{}, at(9, 9), "name=lone"});
    base(edge{{}, {}, {at(0, 9), at(1, 9), at(2, 9)}});
    base(patch{{}, {}, {{at(5, 5), 0}}});
    ASSERT_EQ(server->last_nid(), 13u);
  }

  // Admitted by the server, stored, and loaded by the client from the
  // stored record.
  template <class K>
  void base(const delta<K>& d) {
    const auto r = commit_now(*server, d);
    ASSERT_EQ(r.v, V::ok) << r.message;
    ASSERT_TRUE(load_record(*client, stored(static_cast<std::uint32_t>(r.id))));
  }

  tulk::mem_file stored(std::uint32_t id) const {
    auto sb = server->get_commit(id);
    EXPECT_TRUE(sb) << "no record " << id;
    return tulk_test::file_of(sb ? read_all(*sb) : std::string());
  }

  // The server's records and one more, replayed by a fresh model from an
  // archive of their own.
  vovoro_model::contents_t replayed_with(const tulk::mem_file& extra) const {
    const auto path = tmp / ("r" + std::to_string(repos) + ".repo");
    {
      tulk::archive a(path.c_str(), false);
      for (std::uint32_t id = 0; id <= server->num_commits(); ++id) {
        std::unique_ptr<tulk::Streambuf> own = id < server->num_commits() ? server->get_commit(id) : nullptr;
        std::unique_ptr<tulk::Streambuf> sb = own ? std::move(own) : tulk::make_streambuf(tulk::mem_file(extra));
        tulk::commit_info info;
        EXPECT_TRUE(info.load(*sb)) << id;
        tulk_test::store_commit(a, info, read_all(*sb));
      }
    }
    return vovoro_model(path.string()).contents();
  }

  // Every stored record staged into a fresh model and applied at once.
  std::unique_ptr<tulk::edge_model> one_batch() const {
    auto m = std::make_unique<tulk::edge_model>();
    {
      tulk::edge_model::loader l(*m);
      for (std::uint32_t id = 0; id < server->num_commits(); ++id) EXPECT_TRUE(l.load_file(stored(id))) << id;
    }
    EXPECT_TRUE(commit(*m));
    return m;
  }

  tulk_test::TempDir tmp;
  int repos = 0;
  std::unique_ptr<vovoro_model> server;
  std::unique_ptr<tulk::edge_model> client;
};

struct shape {
  const char* name;
  tulk::delta_type kind;
  std::string bytes;
  bool server;  // a live commit of it is admitted
  bool client;  // the client stages and applies its record
  bool same_when_stored = true;  // what the client loads, a replay of the record gives
};

template <class K>
shape S(const char* name, const delta<K>& d, bool server, bool client, bool same_when_stored = true) {
  return {name, K::value, encoded(d), server, client, same_when_stored};
}

TEST_F(OwnNewNodes, ServerAdmitsOnlyWhatClientsLoad) {
  const shape cases[] = {
      // add_edge_: ends on the commit's own nodes or on its start.
      S("starts on its own first new id", edge{{14, 0}, {}, {{}, at(1, 1)}}, false, false),
      // A two-node loop a client skips; a live commit may make no loop.
      S("two nodes, back onto its own first node", edge{{}, {14, 0}, {at(1, 1), {}}}, false, true, false),
      S("back onto its own first node through an inner one", edge{{}, {14, 0}, {at(1, 1), at(2, 2), {}}}, false,
        false),
      S("back onto its own inner node", edge{{}, {15, 0}, {at(1, 1), at(2, 2), at(3, 3), {}}}, false, false),
      S("from an older node onto its own first new node", edge{{7, 0}, {14, 0}, {{}, at(1, 1), {}}}, false, false),
      S("from an older end node back to it", edge{{8, 0}, {8, 0}, {{}, at(1, 1), at(2, 2), {}}}, false, false),
      S("from an older inner node back to it", edge{{6, 0}, {6, 0}, {{}, at(1, 1), at(2, 2), {}}}, false, false),
      S("onto the id after its own nodes", edge{{}, {16, 0}, {at(1, 1), at(2, 2), {}}}, false, false),
      S("from an older node to another", edge{{7, 0}, {10, 0}, {{}, at(1, 1), {}}}, true, true),
      S("between two older inner neighbours", edge{{6, 0}, {7, 0}, {{}, at(1, 1), {}}}, true, true),
      S("a new path from an older node", edge{{11, 0}, {}, {{}, at(1, 1), at(2, 2)}}, true, true),
      // add_prop_ and chg_prop_: the next id is nobody's yet.
      S("prop on its own new node's id", prop{{14, 0}, {}, "note=a"}, false, false),
      S("root on its own new node's id", prop{{14, 0}, {}, "root=r"}, false, false),
      S("root on a new node", prop{{}, at(1, 1), "root=r"}, true, true),
      S("root on an older inner node", prop{{11, 0}, {}, "root=r"}, true, true),
      S("change on the next id", chg{14, "name=b"}, false, false),
      // add_patch_: link entries naming the patch's own nodes. A client
      // builds them as the patch's own entries do; a live commit names
      // only older nodes, since a client cannot build every such shape.
      S("link to its own first node, as its child", patch{{{2, {14, 0}}}, {}, {{at(1, 1), 0}, {{}, 1}}}, false,
        true, false),
      S("link to its own first node, apart", patch{{{2, {14, 0}}}, {}, {{at(1, 1), 0}, {{}, 0}}}, false, true),
      S("link to its own node with a prop", patch{{{2, {14, 0}}}, {{2, "note=x"}}, {{at(1, 1), 0}, {{}, 0}}}, false,
        true),
      S("root through a link to its own inner node",
        patch{{{4, {15, 0}}}, {{4, "root=r"}}, {{at(1, 1), 0}, {at(2, 2), 1}, {at(3, 3), 2}, {{}, 0}}}, false, false),
      S("loop back to its own first node",
        patch{{{4, {14, 0}}}, {}, {{at(1, 1), 0}, {at(2, 2), 1}, {at(3, 3), 2}, {{}, 3}}}, false, true),
      S("link to the id after its own nodes", patch{{{2, {15, 0}}}, {}, {{at(1, 1), 0}, {{}, 1}}}, false, false),
      S("loop through an older node",
        patch{{{1, {5, 0}}, {4, {5, 0}}}, {}, {{{}, 0}, {at(1, 1), 1}, {at(2, 2), 2}, {{}, 3}}}, true, true),
      // The client folds the doubled link into one; a live commit may not
      // name a link twice.
      S("short loop through an older node", patch{{{1, {5, 0}}, {3, {5, 0}}}, {}, {{{}, 0}, {at(1, 1), 1}, {{}, 2}}},
        false, true),
      S("an older node twice, each with a child",
        patch{{{1, {9, 0}}, {3, {9, 0}}}, {}, {{{}, 0}, {at(1, 1), 1}, {{}, 0}, {at(3, 3), 3}}}, true, true),
      S("an older node twice, apart", patch{{{1, {9, 0}}, {2, {9, 0}}}, {}, {{{}, 0}, {{}, 0}}}, true, true),
      S("an older node twice with one key", patch{{{1, {9, 0}}, {2, {9, 0}}}, {{1, "a"}, {2, "a"}}, {{{}, 0}, {{}, 0}}},
        false, false),
      S("a tree under an older inner node with props and a log",
        patch{{{1, {2, 0}}},
              {{2, "state=end"}, {3, "root=r"}, {LOG, "seen"}},
              {{{}, 0}, {at(1, 1), 1}, {at(2, 2), 1}, {at(3, 3), 3}}},
        true, true),
      // del_patch_, proofread_ and reset_proofread_ add no nodes: the next
      // id names nothing.
      S("removal of the next id", del{{}, {14}}, false, false),
      S("removal of a link to the next id", del{{}, {13, 14}}, false, false),
      S("prop removal on the next id", del{{{14, "name"}}, {}}, false, false),
      S("removal along an older path", del{{}, {5, 6, 7}}, true, true),
      S("marks on the next id", proof{{14}}, false, false),
      S("marks along an older path", proof{{5, 6, 7}}, true, true),
      S("reset of the next id", reset{tulk::pack_ascending_ids({14}), {}}, false, false),
      S("reset of a prop on the next id", reset{{}, {{14, "name"}}}, false, false),
      S("old reset of the next id", reset0{{14}, {}}, false, false),
  };
  for (const shape& c : cases) {
    SetUp();
    const std::uint32_t id = server->num_commits();
    const std::uint32_t nid0 = server->last_nid() + 1;
    const auto r = server->commit(c.kind, tulk_test::file_of(c.bytes), "ann", holding(id));
    ASSERT_NE(r.v, V::error) << c.name << ": " << r.message;
    EXPECT_EQ(r.v == V::ok, c.server) << c.name;
    const tulk::mem_file rec = r.v == V::ok ? stored(id) : record(id, nid0, c.kind, c.bytes);
    const bool loaded = load_record(*client, tulk::mem_file(rec));
    EXPECT_EQ(loaded, c.client) << c.name;
    if (r.v != V::ok) {
      if (loaded) {
        EXPECT_EQ(nodes_links_props(*client) == picture_of(replayed_with(rec)), c.same_when_stored)
            << c.name << ": " << nodes_links_props(*client);
      }
      continue;
    }
    if (!loaded) {
      ADD_FAILURE() << c.name << ": stored, but a client cannot load it";
      continue;
    }
    graph_testing::expect_consistent(*client);
    const picture want = picture_of(server->contents());
    EXPECT_EQ(nodes_links_props(*client), want) << c.name;
    EXPECT_EQ(nodes_links_props(*one_batch()), want) << c.name << ", in one batch";
  }
}

}  // namespace
