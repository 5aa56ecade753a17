// The session's image side without a display: the catalog as the worker
// pool reads it (channel choice, refusals), and the GUI thread's asio
// executor that the downloader and the cube builder are given.
#include <gtest/gtest.h>
#include <glib.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "show/context.hh"
#include "show/session.hh"

namespace {

using tulk::show::Session;

// Runs everything queued on the default main context and returns as soon as nothing is ready,
// since FALSE keeps an iteration from blocking.
void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// parse_catalog on the pool, as start-up calls it: the channel, or the
// error text prefixed with "error: ".
std::string parse_on_pool(Session& s, const std::string& text) {
  std::promise<std::string> done;
  // The task captures the locals by reference, which holds because get() below blocks until the
  // task has set the promise. Exceptions are turned into text, so the promise is set on a refusal
  // too.
  boost::asio::post(s._ctx->thread_pool(), [&] {
    try {
      std::istringstream in(text);
      done.set_value(std::to_string(s.parse_catalog(in)));
    } catch (const std::exception& e) {
      done.set_value(std::string("error: ") + e.what());
    }
  });
  return done.get_future().get();
}

// A null first_location means that the session must end up with no image entries.
struct CatalogCase {
  const char* name;
  const char* url;
  const char* text;
  const char* answer;
  const char* first_location;
};

// Channels count from 1 in catalog order and 0 means none, so the tiled image in second place
// answers "2". Relative locations resolve against the catalog's URL, and under /api/catalog/ they
// move to /api/data/.
const CatalogCase kCatalogs[] = {
    {"tiled shown before a whole image", "https://h:4/api/catalog/p/x",
     "[w]\nlocation=w.nrrd\nsize=4 4 4\n[t]\npattern=t<u$x>.nrrd\nsize=8 8 8\ncubesize=4 4 4\n", "2",
     "https://h:4/api/data/p/w.nrrd"},
    {"only whole images", "https://h:4/other/cat.txt", "[a]\nlocation=a.nrrd\nsize=4 4 4\n[b]\nlocation=b.nrrd\nsize=4 4 4\n",
     "1", "https://h:4/other/a.nrrd"},
    {"empty", "https://h:4/api/catalog/p/x", "", "0", nullptr},
    {"server catalog naming the disk", "https://h:4/api/catalog/p/x", "[c]\nlocation=file:///etc/x.nrrd\nsize=4 4 4\n",
     "error: image location is not https: c", nullptr},
    {"local catalog naming a server", "file:///d/cat.txt", "[c]\nlocation=https://h:4/a.nrrd\nsize=4 4 4\n", "1",
     "https://h:4/a.nrrd"},
    {"local catalog, relative", "file:///d/cat.txt", "[c]\nlocation=a.nrrd\nsize=4 4 4\n", "1", "file:///d/a.nrrd"},
    {"singular direction", "file:///d/cat.txt", "[c]\nlocation=a.nrrd\nsize=4 4 4\ndirection=1 0 0 0 0 0 0 0 1\n",
     "error: no inverse", nullptr},
};

TEST(SessionImage, CatalogsAsThePoolReadsThem) {
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  for (const CatalogCase& c : kCatalogs) {
    SCOPED_TRACE(c.name);
    tulk::show::SessionArgs args;
    args.image_url = c.url;
    auto session = std::make_shared<Session>(*ctx, std::move(args));
    EXPECT_EQ(parse_on_pool(*session, c.text), c.answer);
    if (c.first_location) {
      ASSERT_FALSE(session->_cube_infos.empty());
      EXPECT_EQ(session->_cube_infos.front().location, c.first_location);
    } else {
      EXPECT_TRUE(session->_cube_infos.empty());  // a refused catalog leaves nothing
    }
  }
}

TEST(SessionImage, NoCubeIsShownWithoutChannel) {
  auto ctx = std::make_shared<tulk::Context>(nullptr);
  auto session = std::make_shared<Session>(*ctx, tulk::show::SessionArgs{});
  EXPECT_EQ(session->current_cube(), nullptr);
  session->_cube_whole = tulk::cube(tulk::cube_type::u8, {2, 2, 2});
  session->_cube_whole_chan = 1;
  // A cube is loaded for channel 1, but the current channel is still 0, so it must not be shown.
  EXPECT_EQ(session->current_cube(), nullptr);  // channel 0: none
  session->_cur_chan = 1;
  EXPECT_EQ(session->current_cube(), &session->_cube_whole);
  session->_cube_tiled = tulk::cube(tulk::cube_type::u8, {2, 2, 2});
  session->_cube_tiled_chan = 2;
  // With both cubes present the channel alone decides: 1 still gives the whole image, 2 the tiled
  // one.
  EXPECT_EQ(session->current_cube(), &session->_cube_whole);
  session->_cur_chan = 2;
  EXPECT_EQ(session->current_cube(), &session->_cube_tiled);
}

TEST(MainContextExecutor, PostQueuesMoveOnlyWorkAndDispatchRunsInlineOnTheOwner) {
  gtk::MainContext main(nullptr);
  boost::asio::any_io_executor ex = main.get_executor();
  int ran = 0;
  // The unique_ptr makes the handler move-only, so this would not compile if the executor needed
  // to copy its work.
  auto token = std::make_unique<int>(5);
  boost::asio::post(ex, [&, t = std::move(token)] { ran += *t; });
  EXPECT_EQ(ran, 0);
  drain();
  EXPECT_EQ(ran, 5);

  // Dispatch may run inline only on the thread that owns the context. Outside an iteration this
  // thread does not own it, so it is acquired here and released again before the last drain.
  ASSERT_TRUE(g_main_context_acquire(main.context()));
  boost::asio::dispatch(ex, [&] { ran += 1; });
  EXPECT_EQ(ran, 6);  // this thread owns the context
  // Even the owner's post has to wait: the count stays at 6 until drain runs the handler.
  boost::asio::post(ex, [&] { ran += 1; });
  EXPECT_EQ(ran, 6);  // post never runs inline
  g_main_context_release(main.context());
  drain();
  EXPECT_EQ(ran, 7);
}

}  // namespace
