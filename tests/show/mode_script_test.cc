// Mode scripts in-process: the colour word from the two results (size
// limits, truncated channels, alpha dropped), the refusals, node fields.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "show/draw-buffers.hh"
#include "show/mode-script.hh"
#include "testutil/temp-dir.hh"

namespace {

using tulk::show::mode_helper_script;
using tulk::show::NodeData;

// Runs small Lua mode scripts through mode_helper_script and compares the packed colour word, or
// the message of the exception. Each test writes a script to the fixture's folder, constructs the
// helper with its path, calls ensure_loaded, and then passes nodes or links to the handlers.
// Besides results and fields, the tests cover a failed load that is tried again on the same
// object, a script stopped from another thread, and one that runs out of memory.
class ModeScript : public ::testing::Test {
 protected:
  // A mode whose node function returns `results` (Lua expressions).
  std::string mode_file(const std::string& results) {
    const auto p = tmp / ("m" + std::to_string(n++) + ".lua");
    // The results are pasted unquoted after return, so "3, 'red'" yields two Lua values and "1"
    // just one. An expression that raises an error works as well.
    std::ofstream(p) << "return {node = function(n) return " << results
                     << " end, link = function(l) return 1, 'red' end}\n";
    return p.string();
  }
  tulk_test::TempDir tmp;
  int n = 0;
  NodeData node;
};

TEST_F(ModeScript, ResultsBecomeTheColourWord) {
  using tulk::show::color_word;
  struct Case {
    const char* results;
    std::uint64_t word;
  };
  // The size is clamped to 0..65535, so 70000 becomes 65535 and -5 becomes 0; a numeric string or
  // a float with a whole value also counts as an integer. Colour parts are cut, not rounded: 50%
  // of 255 is 127.5 and gives 127. The alpha of 0.2 leaves no trace in the word.
  const Case cases[] = {
      {"3, 'red'", color_word(255, 0, 0, 3)},
      {"70000, 'red'", color_word(255, 0, 0, 65535)},
      {"-5, 'red'", color_word(255, 0, 0, 0)},
      {"'4', '#808080'", color_word(128, 128, 128, 4)},
      {"1, 'rgba(255, 0, 0, 0.2)'", color_word(255, 0, 0, 1)},
      {"1, 'rgb(50%, 0%, 100%)'", color_word(127, 0, 255, 1)},
      {"2.0, 'blue'", color_word(0, 0, 255, 2)},
  };
  for (const Case& c : cases) {
    mode_helper_script m(mode_file(c.results));
    m.ensure_loaded();
    EXPECT_EQ(m.handle_node(node), c.word) << c.results;
    // The state is reused: a second call works the same.
    EXPECT_EQ(m.handle_node(node), c.word) << c.results;
  }
}

TEST_F(ModeScript, BadResultsFailWithTheirMessage) {
  struct Case {
    const char* results;
    const char* message;
  };
  // The number 5 as a colour gets as far as the colour parser, while a missing second result is
  // refused earlier as no string. Level 0 in error('boom', 0) keeps Lua from putting the script's
  // position before the message, so it can be compared whole.
  const Case cases[] = {
      {"2.5, 'red'", "returned size is not an integer"},
      {"1, 5", "failed to parse returned color"},
      {"1", "returned color is not a string"},
      {"1, 'nocolour'", "failed to parse returned color"},
      {"error('boom', 0)", "boom"},
  };
  for (const Case& c : cases) {
    mode_helper_script m(mode_file(c.results));
    m.ensure_loaded();
    try {
      m.handle_node(node);
      ADD_FAILURE() << c.results << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.results;
    }
    // The stack is back to the mode table: the next call fails the same way.
    try {
      m.handle_node(node);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.results << " again";
    }
  }
}

TEST_F(ModeScript, NodeFieldsReachTheScript) {
  const auto p = tmp / "f.lua";
  std::ofstream(p) << "return {diff = true, node = function(n) return n.node_error * 10 + n.node_degree, "
                      "(n.node_is_root and n.node_state == 'chg') and 'red' or 'blue' end,"
                      " link = function(l) return l.link_in_loop and 7 or 8, l.link_state == 'add' and 'lime' or 'red' end}\n";
  mode_helper_script m(p.string());
  m.ensure_loaded();
  EXPECT_TRUE(m.diff);
  struct Case {
    std::vector<std::string> annots;
    int error;
  };
  // A bare "error", an empty value and "deferred" all give level 2, and "fixed" gives 1. The key
  // must match whole: "errors" and "errorx" give 0.
  const Case cases[] = {{{}, 0}, {{"error"}, 2}, {{"error=deferred"}, 2}, {{"error="}, 2},
                        {{"error=fixed"}, 1}, {{"errors=3"}, 0}, {{"errorx"}, 0}};
  for (const Case& c : cases) {
    NodeData n;
    n.annots = c.annots;
    n.is_root = true;
    n.state = tulk::show::DiffState::Chg;
    // The node has no links, so its degree adds nothing and level 2 gives size 20. Red appears
    // only if both the root flag and the 'chg' state reached the script.
    EXPECT_EQ(m.handle_node(n), tulk::show::color_word(255, 0, 0, static_cast<std::uint64_t>(c.error * 10)))
        << (c.annots.empty() ? "" : c.annots[0]);
  }
  tulk::show::LinkData l{5, tulk::show::DiffState::Add, true};
  EXPECT_EQ(m.handle_link(l, node), tulk::show::color_word(0, 255, 0, 7));
}

TEST_F(ModeScript, BadModeFilesFailToLoadAndLoadAgain) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"return {}, {}", "wrong number of returned values"},
      {"return 5", "returned value is not a table"},
      {"return {link = function() end}", "ret.node is not a function"},
      {"return {node = function() end}", "ret.link is not a function"},
      {"return {node = function() end, link = function() end, diff = 'x'}", "ret.diff is not a boolean"},
  };
  for (const Case& c : cases) {
    const auto p = tmp / "bad.lua";
    std::ofstream(p) << c.text;
    // The helper keeps this path while the file behind it is rewritten below, so the second
    // ensure_loaded must read the file again instead of remembering the failure.
    mode_helper_script m(p.string());
    try {
      m.ensure_loaded();
      ADD_FAILURE() << c.text << ": loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.text;
    }
    EXPECT_FALSE(m.loaded());
    // Mended, the same object loads it on the next try.
    std::ofstream(p) << "return {node = function() return 1, 'red' end, link = function() return 1, 'red' end}";
    m.ensure_loaded();
    EXPECT_TRUE(m.loaded());
  }
  // Constructed outside EXPECT_THROW: a missing file must not be noticed until ensure_loaded.
  mode_helper_script missing((tmp / "missing.lua").string());
  EXPECT_THROW(missing.ensure_loaded(), std::runtime_error);
}

TEST_F(ModeScript, ClosingTheWindowStopsAScriptThatNeverReturns) {
  const auto p = tmp / "loop.lua";
  std::ofstream(p) << "return {node = function(n) while true do end end, link = function(l) return 1, 'red' end}\n";
  // Declared before the helper, which is given its address, so it is destroyed after it. Atomic
  // because the closer thread writes it while the script runs.
  std::atomic<bool> closing{false};
  mode_helper_script m(p.string(), &closing);
  m.ensure_loaded();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closing = true;
  });
  try {
    m.handle_node(node);
    ADD_FAILURE() << "returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "window closed");
  }
  // A std::thread destroyed while still joinable ends the whole process, so join before leaving
  // the test.
  closer.join();
}

TEST_F(ModeScript, MemoryWithoutEndFailsTheCall) {
  const auto p = tmp / "grow.lua";
  // The table t lives outside the function and holds on to every string, so the garbage collector
  // cannot free them and memory use only grows.
  std::ofstream(p) << "local t = {}\nreturn {node = function(n) for i = 1, 1e9 do\n"
                      "  t[#t + 1] = string.rep('x', 1 << 16, i) end end, link = function(l) return 1, 'red' end}\n";
  // Set only around the construction, so the constructor is where the limit has to be picked up.
  // Removing it at once keeps it from later tests in this process.
  setenv("TULK_LUA_MEMORY", "64", 1);
  mode_helper_script m(p.string());
  unsetenv("TULK_LUA_MEMORY");
  m.ensure_loaded();
  // The inner try checks the message and throws again, because EXPECT_THROW alone sees only the
  // type.
  EXPECT_THROW(
      try { m.handle_node(node); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "not enough memory");
        throw;
      },
      std::runtime_error);
}

}  // namespace
