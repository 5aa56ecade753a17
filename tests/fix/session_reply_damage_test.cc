// The editor's session against a peer whose GET.COMMITS reply is damaged,
// in the first load and in a refresh: the user gets the error box, the
// model keeps what the load applied in its steps before the damage, the
// history names just that, and the next refresh, answered well, asks for
// the rest and brings the session up to the repository.
#include <gtest/gtest.h>

#include "fix/graph/commit-stream-loader.hh"
#include "load-testing.hh"
#include "peer-session.hh"

namespace {

using namespace fix_testing;

// Nodes 1-2-3-4 at commit 101.
tulk::model_state chain_101() {
  tulk::model_state st;
  st.commit_num = 101;
  st.edges.push_back({{1, 2, 3, 4}, {point_of(1), point_of(2), point_of(3), point_of(4)}});
  return st;
}

tulk::delta<tulk::add_prop_> note(tulk::node_id n, const char* text) {
  tulk::delta<tulk::add_prop_> d;
  d.link = {n, 0};
  d.prop = text;
  return d;
}

// Records back to back, from the k-th on.
std::string joined(const std::vector<std::string>& records, std::size_t k = 0) {
  std::string out;
  for (std::size_t i = k; i < records.size(); ++i) out += records[i];
  return out;
}

// Commits 101 and 102 of others, each a note.
std::vector<std::string> notes() {
  return {commit_record(101, 5, note(1, "note=a")), commit_record(102, 5, note(2, "note=b"))};
}

// Generated commits from commit 0, until they hold at least `bytes`.
std::vector<std::string> generated_records(std::size_t bytes) {
  tulk_test::repo_generator gen(9, {.ends_on_own_nodes = false});
  std::vector<std::string> out;
  for (std::size_t size = 0; size < bytes;) {
    const auto c = gen.next();
    std::stringbuf h;
    c.info.save(h);
    out.push_back(std::move(h).str() + c.delta);
    size += out.back().size();
  }
  return out;
}

std::string garbage(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + 0x5b) & 0xff);
  return s;
}

struct DamageRow {
  const char* name;
  bool first_load;                   // the damage meets the first load, else a refresh of commit 101 on
  std::vector<std::string> records;  // what the repository holds beyond the session
  std::string reply;                 // the damaged GET.COMMITS body
  const char* box;                   // the error box's text
};
void PrintTo(const DamageRow& r, std::ostream* os) { *os << r.name; }

std::vector<DamageRow> rows() {
  const auto two = notes();
  const std::string both = joined(two);
  const auto few = generated_records(400);
  const std::string all_few = joined(few);
  // Above 1 MiB the load applies in steps of a quarter; the cut comes in
  // the last one.
  const auto many = generated_records(1'500'000);
  const std::string all_many = joined(many);
  return {
      {"RefreshCutInADelta", false, two, both.substr(0, both.size() - 3), "load commit error"},
      {"RefreshCutInAHeader", false, two, two[0] + two[1].substr(0, 4), "load commit error"},
      {"RefreshGarbageAfterARecord", false, two, two[0] + garbage(48), "load commit error"},
      {"RefreshOnlyGarbage", false, two, garbage(300), "load commit error"},
      {"RefreshNoteOnAMissingNode", false, two, two[0] + commit_record(102, 5, note(99, "note=b")),
       "load commit error2"},
      {"FirstLoadCutInADelta", true, few, all_few.substr(0, all_few.size() - 2), "load commit error"},
      {"FirstLoadGarbage", true, few, all_few.substr(0, 30) + garbage(200), "load commit error"},
      {"FirstLoadCutAfterThreeSteps", true, many, all_many.substr(0, all_many.size() * 9 / 10), "load commit error"},
  };
}

// The committed model of the records up to k, over base, as what it means
// (a step-wise load numbers and turns its edges in its own way).
load_testing::picture model_of(const std::optional<tulk::model_state>& base, const std::vector<std::string>& records,
                               std::uint32_t first_id, std::size_t k) {
  tulk::edge_model m;
  tulk::commit_history h;
  {
    tulk::edge_model::loader ld(m);
    if (base) {
      std::stringbuf sb(snapshot_bytes(*base));
      EXPECT_EQ(ld.init(sb), base->commit_num);
      h.body_count(base->commit_num);
    }
  }
  std::vector<std::string> first(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(k));
  tulk::commit_stream_loader ld(m, tulk_test::file_of(joined(first)), h, first_id + k);
  auto s = tulk::commit_stream_loader::status::more;
  while (s == tulk::commit_stream_loader::status::more) s = ld.stage_batch();
  EXPECT_EQ(s, tulk::commit_stream_loader::status::done);
  {
    tulk::edge_model::updater u(m);
    EXPECT_TRUE(u.apply());
  }
  return load_testing::picture_of(m);
}

class SessionReplyDamage : public SessionPeer, public ::testing::WithParamInterface<DamageRow> {
 protected:
  load_testing::picture seen() { return load_testing::picture_of(session->model()); }
};

TEST_P(SessionReplyDamage, TheLoadFailsWholeAndTheNextRefreshAsksForTheRest) {
  const DamageRow& row = GetParam();
  const std::optional<tulk::model_state> base = row.first_load ? std::nullopt : std::optional(chain_101());
  const std::uint32_t first_id = row.first_load ? 0 : 101;
  const std::uint64_t latest = first_id + row.records.size();
  // Every SELECT after the login's names the repository's count.
  const auto more = [&](tulk_test::scripted_peer& p) {
    p.add("SELECT", scripted_reply::header("OK 2:1:" + std::to_string(latest) + "::a repository"));
  };
  if (row.first_load) {
    start_peer(latest, scripted_reply::header("NO Not found."), row.reply, more);
    load();
  } else {
    open_model(*base, row.reply, more);
    ASSERT_FALSE(window->has("critical_error")) << calls();
    on_gui([&] { session->view_refresh(); });
  }
  ASSERT_TRUE(loops->run_until([&] { return window->has("critical_error"); })) << calls();
  EXPECT_EQ(window->first("critical_error"), std::string("critical_error|Error|") + row.box + "|");
  ASSERT_TRUE(loops->run_until([&] { return session->prelock_model() == 0; })) << "the model stays held";
  // The model holds what the load applied in its steps, nothing of the
  // failed one, and the history names just that.
  const std::uint64_t held = session->history().body_count();
  ASSERT_GE(held, first_id);
  ASSERT_LT(held, latest);
  if (row.records.size() < 100) {
    EXPECT_EQ(held, first_id) << "a small reply applies in one step";
  } else {
    EXPECT_GT(held, first_id) << "the steps before the damage stay applied";
  }
  EXPECT_EQ(seen(), model_of(base, row.records, first_id, held - first_id)) << held;

  // The rest, answered well.
  on_peer([&] { peer->add("GET.COMMITS", scripted_reply::with_stream("OK", joined(row.records, held - first_id))); });
  on_gui([&] { session->view_refresh(); });
  // The history is the loader's until the model is free again.
  ASSERT_TRUE(loops->run_until([&] {
    return session->prelock_model() == 0 && session->history().body_count() == latest;
  })) << calls();
  EXPECT_EQ(window->count("critical_error"), 1u) << calls();
  EXPECT_EQ(lines().back(), "GET.COMMITS " + std::to_string(latest));
  EXPECT_EQ(seen(), model_of(base, row.records, first_id, row.records.size()));
  if (!row.first_load) {
    auto r = session->model().lock_read();
    EXPECT_EQ(r._props.find({2, "note"})->second, "b");
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, SessionReplyDamage, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
