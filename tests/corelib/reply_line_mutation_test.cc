// Damaged reply lines into the client's readers of header-only replies
// (handshake, login, select, commit, fragment): bytes flipped, cut,
// inserted, numbers grown past their field and separators moved. A line
// the header parser takes gives a result or a std::runtime_error with one
// of the readers' own texts, never another exception; a result formats
// back into a line that reads to the same result. Seeded, so a failure
// repeats; TULK_MUTATION_ROUNDS sets the copies per valid line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "corelib/vivev-api.hh"
#include "corelib/wire-format.hh"
#include "testutil/model-random.hh"

namespace {

namespace api = tulk::vivev_api_PRIV;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using tulk::connection::wire_PRIV::hdr_info_base;

int rounds() {
  const char* v = std::getenv("TULK_MUTATION_ROUNDS");
  return v ? std::atoi(v) : 2000;
}

// The line of an outgoing header, without its LF.
std::string line_of(const msg_hdr& h) { return std::string(h.hdr.buf.get(), h.hdr.line_end); }

// What a reader made of a line: its fields joined by '|', and the line
// that formats the same result again (empty for an error).
struct outcome {
  std::string fields;
  std::string again;
};

using reader = std::function<outcome(const msg_hdr_in&)>;

outcome read_handshake(const msg_hdr_in& h) {
  const auto r = api::read_handshake(h);
  return {std::to_string(r.version) + "|" + r.banner, line_of(msg_hdr("x", r.version, r.banner))};
}

outcome read_login(const msg_hdr_in& h) {
  const auto r = api::read_login(h);
  std::string again;
  if (h.tag_is("NO"))
    again = line_of(msg_hdr("NO", r.gecos));
  else if (r.gecos.empty())
    again = line_of(msg_hdr("OK", r.tier));
  else
    again = line_of(msg_hdr("OK", r.tier, r.gecos));
  return {std::to_string(r.tier) + "|" + r.gecos, again};
}

outcome read_select(const msg_hdr_in& h) {
  const auto r = api::read_select(h);
  return {std::to_string(r.tier) + "|" + std::to_string(r.stage) + "|" + std::to_string(r.commit_count) + "|" +
              r.secret + "|" + r.desc,
          line_of(msg_hdr("OK", r.tier, r.stage, r.commit_count, r.secret, r.desc))};
}

outcome read_commit(const msg_hdr_in& h) {
  const auto r = api::read_commit(h);
  const std::string again = h.tag_is("OK") ? line_of(msg_hdr("OK", r.nid0, r.id, r.upto))
                                           : line_of(msg_hdr(r.id == 1 ? "RETRY" : "NO", r.upto));
  return {std::to_string(r.nid0) + "|" + std::to_string(r.id) + "|" + std::to_string(r.upto), again};
}

outcome read_fragment(const msg_hdr_in& h) {
  const int r = api::read_fragment(h);
  return {std::to_string(r), r == 0 ? "OK" : r == 1 ? "RETRY" : "ERR x"};
}

struct target {
  const char* name;
  reader read;
  std::vector<std::string> lines;  // valid replies, as a server formats them
};

std::vector<target> targets() {
  return {
      {"handshake", read_handshake, {line_of(msg_hdr("TULK", 0, "Tulk server")), line_of(msg_hdr("TULK", 0))}},
      {"login",
       read_login,
       {line_of(msg_hdr("OK", 2, "Ann Example")), line_of(msg_hdr("OK", 0)), line_of(msg_hdr("NO", "Bad password.")),
        line_of(msg_hdr("ERR", "disk full"))}},
      {"select",
       read_select,
       {line_of(msg_hdr("OK", 2, 1, 150ull, "", "A repository")), line_of(msg_hdr("OK", 3, 2, 7ull, "s3cr", "a:b")),
        line_of(msg_hdr("NO", "no such repository"))}},
      {"commit",
       read_commit,
       {line_of(msg_hdr("OK", 500u, 321ull, 322ull)), line_of(msg_hdr("NO", 322ull)), line_of(msg_hdr("RETRY", 322ull)),
        line_of(msg_hdr("NO", "no repository:p1"))}},
      {"fragment", read_fragment, {"OK", "RETRY", line_of(msg_hdr("ERR", "bad"))}},
  };
}

std::string damaged(tulk_test::model_random& r, std::string s) {
  static const char* const pieces[] = {":",
                                       "::",
                                       "-",
                                       "0",
                                       "99999999999999999999",
                                       "4294967296",
                                       "18446744073709551616",
                                       " ",
                                       "\t",
                                       "\x7f",
                                       "\xff",
                                       "OK",
                                       "NO",
                                       "RETRY",
                                       "ERR",
                                       "*"};
  const auto at = [&](std::size_t extra) {
    return static_cast<std::size_t>(r.below(static_cast<std::uint32_t>(s.size() + extra)));
  };
  for (int k = 1 + static_cast<int>(r.below(3)); k > 0; --k) {
    switch (r.below(5)) {
      case 0:
        if (!s.empty()) s[at(0)] ^= static_cast<char>(1 + r.below(255));
        break;
      case 1:
        s.resize(at(1));
        break;
      case 2:
        s.insert(at(1), 1, static_cast<char>(r.below(256)));
        break;
      case 3:
        s.insert(at(1), pieces[r.below(sizeof pieces / sizeof *pieces)]);
        break;
      default:
        if (!s.empty()) s.erase(at(0), 1 + r.below(4));
        break;
    }
  }
  return s;
}

// The texts the readers raise: the reply as it came, the server's text, or
// the version a server speaks. what() ends at a NUL the line held.
bool known_error(const std::string& e, const msg_hdr_in& h) {
  const auto upto_nul = [](std::string s) { return s.substr(0, s.find('\0')); };
  const std::string text(h.text()), args(h.args());
  return e == upto_nul("invalid reply: " + text) || e == upto_nul("server failure: " + args) ||
         e.starts_with("wrong protocol version: ") || (h.tag_is("NO") && e == upto_nul(args));
}

TEST(ReplyLineMutation, DamagedLinesGiveAResultThatFormatsBackOrTheReadersOwnError) {
  tulk_test::model_random r(122806);
  for (const target& t : targets()) {
    SCOPED_TRACE(t.name);
    std::map<std::string, int> ends;
    for (const std::string& valid : t.lines) {
      for (int i = 0; i < rounds() && !HasFatalFailure(); ++i) {
        const std::string line = damaged(r, valid);
        hdr_info_base h;
        if (!h.parse(line.data(), line.data() + line.size())) {
          ++ends["no header line"];
          continue;
        }
        try {
          const outcome o = t.read(h);
          ++ends["result"];
          hdr_info_base again;
          ASSERT_TRUE(again.parse(o.again.data(), o.again.data() + o.again.size())) << o.again;
          EXPECT_EQ(t.read(again).fields, o.fields) << "'" << line << "' formats back as '" << o.again << "'";
        } catch (const std::runtime_error& e) {
          ++ends["error"];
          EXPECT_TRUE(known_error(e.what(), h)) << "'" << line << "': " << e.what();
        } catch (...) {
          ADD_FAILURE() << "'" << line << "': neither a result nor a std::runtime_error";
        }
      }
    }
    for (const auto& [end, n] : ends) std::printf("%s: %s %d\n", t.name, end.c_str(), n);
    EXPECT_GT(ends["result"], 0);
    EXPECT_GT(ends["error"], 0);
  }
}

}  // namespace
