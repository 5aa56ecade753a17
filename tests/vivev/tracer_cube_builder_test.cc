// The Tracer's cube builder against the real tulk-vovoro (loopback TLS,
// throwaway CA): created after the session, and no hang when the Tracer
// goes while a block is still being loaded.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "export/export-run.hh"
#include "tracer-drive.hh"
#include "vivev-run.hh"

namespace {

using server_testing::server_fixture;
using tulk::vivev::Tracer;

TEST(TracerCubeBuilder, PreparedTracerHasABuilderAndGoesPromptlyWhileLoading) {
  server_fixture srv;
  srv.write_tables({{"ann", 2, "ann-Secret-42"}}, {{"brain", 1}});
  tulk_test::write_file(srv.conf / "DATA" / "brain.catalog", vivev_testing::kCatalog);
  srv.start();

  Tracer::Args a;
  a.user = "ann";
  a.password = "ann-Secret-42";
  a.host = "127.0.0.1";
  a.port = srv.port;
  a.repo = "brain";
  a.benchmark = true;
  std::optional<Tracer> t(std::in_place, std::move(a));
  std::uint64_t hd = 0;
  ASSERT_EQ(vivev_testing::drive(*t,
                                 [&](tulk::fiber_ctx& ctx) {
                                   t->prepare(ctx);
                                   hd = t->select_chan().first;
                                   EXPECT_EQ(t->builder(), nullptr);
                                   t->start_cube_builder();
                                 }),
            "");
  ASSERT_NE(t->builder(), nullptr);

  // A second start replaces the builder.
  const auto first = t->builder();
  t->start_cube_builder();
  EXPECT_NE(t->builder(), first);

  // A block whose downloads can never finish: the event loop no longer runs.
  const std::array<double, 3> centre{50, 50, 50};
  ASSERT_TRUE(t->builder()->build(static_cast<unsigned>(hd), t->cubes()[hd - 1], centre, true, nullptr, true));
  const auto t0 = std::chrono::steady_clock::now();
  t.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
