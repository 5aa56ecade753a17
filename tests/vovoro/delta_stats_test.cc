// Repository statistics: the compressed commit listing, the proofreading
// summary, per-commit records, graph figures and the rankings.
#include <gtest/gtest.h>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/archive.hh"
#include "corelib/packed-ids.hh"
#include "model-testing.hh"
#include "testutil/repo-gen.hh"
#include "testutil/temp-dir.hh"
#include "vovoro/delta-stats.hh"
#include "vovoro/vovoro-model.hh"

namespace {

using namespace model_testing;
using tulk::commit_info;
using tulk::delta;
using tulk::delta_type;

// Local time is UTC in this program.
const bool utc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The value itself is unimportant; initializing a namespace-scope constant is a way to run
  // setenv and tzset before main starts the tests, so that the times in the golden texts don't
  // depend on the machine.
  return true;
}();

std::string gunzip(const std::string& z) {
  std::istringstream in(z);
  boost::iostreams::filtering_istream f;
  // Filters are pushed before the source, which has to come last to complete the chain.
  f.push(boost::iostreams::gzip_decompressor());
  f.push(in);
  std::ostringstream out;
  boost::iostreams::copy(f, out);
  return out.str();
}

// Milliseconds since 1970, the unit of the commit times here.
constexpr std::uint64_t T0 = 1600000000000;  // 2020-09-13T12:26:40Z

// An archive written record by record, then loaded.
class Stored {
 public:
  // The commit number is the position in the list. Without a time, commit i lies i seconds after
  // T0, which gives the :40, :41, :42 seconds in the golden text. nid0 is the id the first new
  // node gets and is not worked out here: after four nodes starting at 1, the caller must pass 5.
  template <class K>
  void add(const std::string& who, std::uint32_t nid0, const delta<K>& d, std::uint64_t when = 0) {
    _records.push_back({{static_cast<std::uint32_t>(_records.size()), who, when ? when : T0 + 1000 * _records.size(),
                         nid0, K::value},
                        encoded(d)});
  }
  // The archive lives in an inner block so that it is closed before the model opens the same path.
  // The returned reference is valid as long as this object is and load() is not called again.
  vovoro_model& load() {
    {
      tulk::archive a((tmp / "s.repo").c_str(), false);
      for (const auto& [info, bytes] : _records) tulk_test::store_commit(a, info, bytes);
    }
    _model = std::make_unique<vovoro_model>((tmp / "s.repo").string());
    return *_model;
  }

 private:
  // Declared first and so destroyed last: the model closes its file before the directory goes
  // away.
  tulk_test::TempDir tmp;
  std::vector<std::pair<commit_info, std::string>> _records;
  std::unique_ptr<vovoro_model> _model;
};

TEST(CommitListing, GoldenText) {
  Stored s;
  // The author of nine dots selects the special listing of added nodes and links; the other
  // commits get the usual form with a stats line.
  s.add(".........", 1, edge{{}, {}, {at(0, 0, 0), at(1, 0, 0), at(2, 0, 0), at(3, 0, 0)}});
  s.add("ann", 5, prop{{4, 0}, {}, "error"});
  s.add("bob", 5, chg{4, "error=fixed"});
  s.add("ann", 5, proof{{1, 2}});
  const vovoro_model& m = s.load();
  const std::string z = m.get_stats(0);
  // gzip: no name, no comment, no time.
  ASSERT_GT(z.size(), 10u);
  // The first two bytes mark gzip and the third names deflate. The five after them are the flags
  // and the four-byte time, and zeros there let equal input give equal bytes.
  EXPECT_EQ(z.substr(0, 3), "\x1f\x8b\x08");
  EXPECT_EQ(z.substr(3, 5), std::string(5, '\0'));
  EXPECT_EQ(gunzip(z),
            "Stats: [0, 4)\n"
            "Commit: id: 0; author: .........; time: 2020-09-13T12:26:40.000+0000; type: add_edge_: \n"
            "addnode: 1\naddlink: 1-2\naddnode: 2\naddlink: 2-3\naddnode: 3\naddlink: 3-4\naddnode: 4\n"
            "Commit: id: 1; author: ann; time: 2020-09-13T12:26:41.000+0000; type: add_prop_: "
            "stats: 2.82 0 0 0 0 0; 1 1 0 0; 0; 0; 0 0 0 0; 0 0\nlink: @4\nnode: (0,0,0;0,0)\nprop: error\n"
            "Commit: id: 2; author: bob; time: 2020-09-13T12:26:42.000+0000; type: chg_prop_: "
            "stats: 0.00 0 0 0 0 0; 0 0 0 0; 1; 0; 0 0 0 0; 0 0\nnode: 4\nprop: error=fixed\n"
            "Commit: id: 3; author: ann; time: 2020-09-13T12:26:43.000+0000; type: proofread_: "
            "stats: 0.29 0 0 0 0 0; 0 0 0 0; 0; 0; 0 0 0 0; 1 2\nnodes:\n  - @1\n  - @2\n");
  EXPECT_EQ(gunzip(m.get_stats(3)).substr(0, 23), "Stats: [3, 4)\nCommit: i");
  // A start at or past the end is no error: the heading repeats the start as given and no commits
  // follow.
  EXPECT_EQ(gunzip(m.get_stats(4)), "Stats: [4, 4)\n");
  EXPECT_EQ(gunzip(m.get_stats(9)), "Stats: [9, 4)\n");
}

TEST(CommitListing, SpecialListingOfAnEdgeFromAnExistingNode) {
  std::ostringstream os;
  // The edge starts at existing node 7, so its first point is blank and uses up no id. The three
  // remaining points become 100, 101 and 102, beginning with the link 7-100.
  const edge d{{7, 0}, {}, {{}, at(1, 1, 1), at(2, 2, 2), at(3, 3, 3)}};
  EXPECT_TRUE(dump_special(os, d, {0, ".........", 0, 100, delta_type::add_edge_}));
  EXPECT_EQ(os.str(), "\naddlink: 7-100\naddnode: 100\naddlink: 100-101\naddnode: 101\naddlink: 101-102\naddnode: 102\n");
  std::ostringstream to_node;
  EXPECT_TRUE(dump_special(to_node, edge{{}, {9, 0}, {at(1, 1, 1), {}}}, {0, ".........", 0, 100, delta_type::add_edge_}));
  EXPECT_EQ(to_node.str(), "\naddnode: 100\naddlink: 100-9\n");
  std::ostringstream other;
  // The same edge under an ordinary author returns false and writes nothing, which leaves the
  // caller free to print the usual form.
  EXPECT_FALSE(dump_special(other, d, {0, "ann", 0, 100, delta_type::add_edge_}));
  EXPECT_EQ(other.str(), "");
}

TEST(ProofreadStats, GoldenJson) {
  Stored s;
  patch ten;
  for (int i = 0; i < 10; ++i) ten.nodes.emplace_back(at(i, 0, 0), 0);
  s.add("ann", 1, ten);                               // 0: nodes 1..10
  s.add("ann", 11, prop{{9, 0}, {}, "error"});        // 1: ann reports 9
  s.add("ann", 11, del{{{9, "error"}}, {}});          // 2
  s.add("bob", 11, prop{{9, 0}, {}, "error=again"});  // 3: bob reports 9 again
  s.add("bob", 11, prop{{}, at(5, 5, 5), "error=x"}); // 4: bob reports new node 11
  s.add("ann", 12, chg{9, "error=fixed"});            // 5: ann resolves 9
  s.add("bob", 12, proof{{1, 2, 3}});                 // 6
  s.add("ann", 12, proof{{4, 5}});                    // 7
  s.add("c\"y\\", 12, proof{{6}});                    // 8
  s.add("dee", 12, prop{{7, 0}, {}, "error"});        // 9: dee examines nothing
  s.add("dee", 12, prop{{7, 0}, {}, "errors=1"});     // 10: not an error report
  const vovoro_model& m = s.load();
  // An end of 0 means up to the last commit. Node 9 was reported by ann and again by bob, so ann's
  // report is listed under dupreps and the error counts for bob alone. His two errors are node 9,
  // resolved by ann, and node 11, still open. Dee reported but examined nothing, so she has no
  // entry.
  EXPECT_EQ(m.get_proofread_stats(0, 0),
            R"J({"from":0,"to":11,"dupreps":[{"n":9,"u":"ann"}],"stats":[)J"
            R"J({"u":"ann","nn":2,"ne":0,"d":[]},)J"
            R"J({"u":"bob","nn":3,"ne":2,"d":[{"n":1,"t":"=fixed(ann)"},{"n":1,"t":"unresolved"}]},)J"
            R"J({"u":"c\"y\\","nn":1,"ne":0,"d":[]}]})J");
  // An end past the last commit is cut to 11. Ann's report of node 9 is commit 1, outside this
  // range, so nothing is a duplicate and the dupreps key is left out.
  EXPECT_EQ(m.get_proofread_stats(3, 99),
            R"J({"from":3,"to":11,"stats":[{"u":"ann","nn":2,"ne":0,"d":[]},)J"
            R"J({"u":"bob","nn":3,"ne":2,"d":[{"n":1,"t":"=fixed(ann)"},{"n":1,"t":"unresolved"}]},)J"
            R"J({"u":"c\"y\\","nn":1,"ne":0,"d":[]}]})J");
  // The end is exclusive, so commits 1 to 5 are covered. They hold no proofreading, hence no
  // users, but the duplicate report is still listed.
  EXPECT_EQ(m.get_proofread_stats(1, 6), R"J({"from":1,"to":6,"dupreps":[{"n":9,"u":"ann"}],"stats":[]})J");
  EXPECT_EQ(m.get_proofread_stats(5, 5), R"J({"from":5,"to":5,"stats":[]})J");
}

TEST(ProofreadStats, ResolutionTextsGroupedLargestFirst) {
  Stored s;
  patch five;
  for (int i = 0; i < 5; ++i) five.nodes.emplace_back(at(i, 0, 0), 0);
  s.add("ann", 1, five);
  for (std::uint32_t n = 1; n <= 5; ++n) s.add("bob", 6, prop{{n, 0}, {}, "error"});
  // A resolution is the text after "error", followed by its author. With nothing after it, node 1
  // still counts as resolved and shows as "=(ann)".
  s.add("ann", 6, chg{1, "error"});
  s.add("ann", 6, chg{2, "error=split"});
  s.add("cy", 6, chg{3, "error=split"});
  s.add("cy", 6, chg{3, "error=merge"});  // a later resolution replaces the earlier one
  s.add("bob", 6, proof{{1}});
  const vovoro_model& m = s.load();
  // Nodes 4 and 5 were not resolved and form the largest group. The three groups of one follow in
  // order of their text, not of their commits: "=(", "=merge", "=split".
  EXPECT_EQ(m.get_proofread_stats(0, 0),
            R"J({"from":0,"to":11,"stats":[{"u":"bob","nn":1,"ne":5,"d":[)J"
            R"J({"n":2,"t":"unresolved"},{"n":1,"t":"=(ann)"},{"n":1,"t":"=merge(cy)"},{"n":1,"t":"=split(ann)"}]}]})J");
}

TEST(JsonString, Escapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"J("plain")J"},
      {"q\"b\\s/", R"J("q\"b\\s/")J"},
      {std::string("nl\n cr\r tab\t bs\b ff\f nul") + '\0' + "\x1f", R"J("nl\n cr\r tab\t bs\b ff\f nul\u0000\u001f")J"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xc3 end", R"J("bad \ufffd end")J"},
      {"overlong \xc0\xaf", R"J("overlong \ufffd\ufffd")J"},
      {"surrogate \xed\xa0\x80", R"J("surrogate \ufffd\ufffd\ufffd")J"},
      {"cut \xe2\x82", R"J("cut \ufffd\ufffd")J"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}

TEST(Ranking, CompetitionRanks) {
  // Scores come in sorted from high to low. Equal scores share the position of the first among
  // them, and the next score takes its own position, so {9, 5, 5, 5, 1, 1} gives 1, 2, 2, 2, 5, 5.
  EXPECT_EQ(competition_ranks({5, 5, 3}), (std::vector<std::int32_t>{1, 1, 3}));
  EXPECT_EQ(competition_ranks({9, 5, 5, 5, 1, 1}), (std::vector<std::int32_t>{1, 2, 2, 2, 5, 5}));
  EXPECT_TRUE(competition_ranks({}).empty());
}

// Milliseconds for a full hour in UTC; timegm is used since mktime would apply the local zone.
std::uint64_t ms(int y, int mon, int d, int h) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  return static_cast<std::uint64_t>(timegm(&t)) * 1000;
}

TEST(GraphFigures, EndsAndOpenEnds) {
  Stored s;
  // 1 has root and three links; 2 has two links; 5 has one link and a
  // state; 6 has none.
  s.add("ann", 1,
        patch{{}, {{1, "root"}, {5, "state=done"}},
              {{at(0, 0, 0), 0}, {at(1, 0, 0), 1}, {at(0, 1, 0), 1}, {at(0, 0, 1), 1}, {at(2, 0, 0), 2}, {at(9, 9, 9), 0}}});
  s.add("ann", 7, proof{{1, 2, 3}});
  vovoro_model& m = s.load();
  std::vector<commit_stats_record> commits;
  std::uint32_t nnodes = 0, nunexamined = 0, nends = 0, nopen = 0;
  std::uint64_t ncommits = 0;
  m.update_stats(commits, nnodes, nunexamined, nends, nopen, ncommits);
  EXPECT_EQ(nnodes, 6u);
  // Nodes 1, 2 and 3 were examined out of six.
  EXPECT_EQ(nunexamined, 3u);
  // Nodes with at most one link are ends, and node 1 counts too because of its "root" text despite
  // having three links. Of these, the "state=done" on node 5 closes that one end.
  EXPECT_EQ(nends, 5u);  // 1 (root), 3, 4, 5, 6
  EXPECT_EQ(nopen, 4u);  // all but 5
  EXPECT_EQ(ncommits, 2u);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].nexamined, 3u);
  EXPECT_DOUBLE_EQ(commits[1].score, 0.145 * 3);

  // Later calls read only the new commits.
  ASSERT_EQ(commit_now(m, prop{{6, 0}, {}, "note"}).v, vovoro_model::verdict::ok);
  // Uses the same vector and counters as before: the new record is appended behind the two already
  // there, so callers have to keep these variables between calls.
  m.update_stats(commits, nnodes, nunexamined, nends, nopen, ncommits);
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[2].info.id, 2u);
  EXPECT_EQ(commits[2].nprops, 1u);
  EXPECT_DOUBLE_EQ(commits[2].score, 2.82);
  EXPECT_EQ(ncommits, 3u);
}

TEST(ServerStats, DayAndMonthRankings) {
  const std::uint64_t now = ms(2021, 3, 15, 12);
  Stored s;
  patch nodes;
  // These eight nodes have no links, so all of them count as ends and as open ends in the group
  // figures.
  for (int i = 0; i < 8; ++i) nodes.nodes.emplace_back(at(i, 0, 0), 0);
  s.add("old", 1, nodes, ms(2021, 2, 20, 10));            // last month
  s.add("ann", 9, prop{{1, 0}, {}, "a"}, ms(2021, 3, 2, 9));
  s.add("ann", 9, prop{{2, 0}, {}, "a"}, ms(2021, 3, 3, 9));
  s.add("bob", 9, prop{{3, 0}, {}, "a"}, ms(2021, 3, 4, 9));
  s.add("bob", 9, prop{{4, 0}, {}, "a"}, ms(2021, 3, 15, 8));  // today
  s.add("cy", 9, prop{{5, 0}, {}, "a"}, ms(2021, 3, 15, 1));   // today
  s.add("cy", 9, proof{{6}}, ms(2021, 3, 15, 2));             // today
  vovoro_model& m = s.load();

  Stored quiet;
  quiet.add("old", 1, nodes, ms(2021, 1, 5, 10));
  vovoro_model& q = quiet.load();

  vovoro_stats st;
  st.update("proj", m);
  st.update("quiet", q);
  // Rankings are made here, after the projects are in, and relative to the time passed rather than
  // the clock. That fixes which commits fall on the day, 15 March, and in the month.
  st.update_end(tulk::from_timestamp(now));
  const auto r = st.results();
  EXPECT_EQ(r.last_update, now);
  // Month: ann 5.64, bob 5.64, cy 2.965; day: bob 2.82, cy 2.965, ann 0.
  ASSERT_EQ(r.users.size(), 3u);
  // The order follows the day's score: cy has one property and one examined node, 2.82 + 0.145 =
  // 2.965, just ahead of bob's 2.82.
  EXPECT_EQ(r.users[0].name, "cy");
  EXPECT_EQ(r.users[0].rank_day, 1);
  EXPECT_EQ(r.users[0].rank_month, 3);
  EXPECT_EQ(r.users[0].nexamined_day, 1u);
  EXPECT_EQ(r.users[0].nprops_day, 1u);
  EXPECT_EQ(r.users[1].name, "bob");
  EXPECT_EQ(r.users[1].rank_day, 2);
  // Bob and ann tie on the month with 5.64 and share rank 1, which leaves rank 3 for cy.
  EXPECT_EQ(r.users[1].rank_month, 1);
  EXPECT_EQ(r.users[2].name, "ann");
  // Rank 0 stands for no score in the period, so ann is not ranked last for a day without commits.
  EXPECT_EQ(r.users[2].rank_day, 0);
  EXPECT_EQ(r.users[2].rank_month, 1);
  EXPECT_DOUBLE_EQ(r.users[2].score_month, 2 * 2.82);
  EXPECT_EQ(r.users[2].score_day, 0);
  ASSERT_EQ(r.groups.size(), 2u);
  // After the name come nodes, unexamined nodes, ends, open ends and commits, then the commits of
  // the day and of the month: 3 on 15 March and 6 in March, the seventh being from February.
  EXPECT_EQ(r.groups[0], (vovoro_stats::PerGrp{"proj", 8, 7, 8, 8, 7, 3, 6}));
  EXPECT_EQ(r.groups[1], (vovoro_stats::PerGrp{"quiet", 8, 8, 8, 8, 1, 0, 0}));

  // A second refresh with nothing new gives the same lists.
  st.update("proj", m);
  st.update_end(tulk::from_timestamp(now));
  EXPECT_EQ(st.results().users, r.users);
  // The second update must not append the same seven commits again, or the scores would double.
  EXPECT_EQ(st.projects.at("proj").commits.size(), 7u);
}

}  // namespace
