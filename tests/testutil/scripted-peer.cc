/*
 * Parses script text into lists of replies by tag and serves them through a scripted_server
 * callback. That callback and the peer share one state object, so replies passed to add later are
 * seen by the requests that follow.
 */
#include "testutil/scripted-peer.hh"

#include <sstream>
#include <stdexcept>

#include "testutil/temp-dir.hh"

namespace tulk_test {

scripted_peer::script scripted_peer::parse(const std::string& text, const std::filesystem::path& dir) {
  script s;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    if (space == std::string::npos || space == 0)
      throw std::runtime_error("script line " + std::to_string(n) + ": no reply: " + line);
    const std::string tag = line.substr(0, space);
    std::string reply = line.substr(space + 1);
    // "GET.COMMITS OK < commits.bin" splits into the reply OK and the file dir/commits.bin, which
    // is read now, so a missing file throws during parsing.
    const auto lt = reply.find(" < ");
    if (lt == std::string::npos) {
      s[tag].push_back(scripted_reply::header(reply));
    } else {
      const auto file = dir / reply.substr(lt + 3);
      s[tag].push_back(scripted_reply::with_stream(reply.substr(0, lt), read_file(file)));
    }
  }
  return s;
}

scripted_peer::scripted_peer(boost::asio::io_context& io, const cert_files& cert, script s)
    : _s(std::make_shared<state>()) {
  _s->replies = std::move(s);
  _server = std::make_unique<scripted_server>(io, cert, [st = _s](const received_request& r) {
    const auto it = st->replies.find(r.tag);
    if (it == st->replies.end() || it->second.empty()) return scripted_reply::header("ERR unexpected");
    std::size_t& k = st->used[r.tag];
    // k counts the earlier requests of this tag: with two replies the indexes run 0, 1, 1. Empty
    // lists were ruled out above, so size() - 1 cannot wrap.
    const scripted_reply& reply = it->second[std::min(k, it->second.size() - 1)];
    ++k;
    return reply;
  });
}

void scripted_peer::add(const std::string& tag, scripted_reply r) { _s->replies[tag].push_back(std::move(r)); }

std::vector<std::string> scripted_peer::lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.line);
  return out;
}

}  // namespace tulk_test
