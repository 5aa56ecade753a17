// A reply line into one of the client's readers of header-only replies,
// picked by the first byte: a result whose line, formatted again, reads to
// the same result, or a std::runtime_error.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "corelib/vivev-api.hh"
#include "corelib/wire-format.hh"
#include "fuzz-input.hh"

namespace {

namespace api = tulk::vivev_api_PRIV;
using tulk::connection::msg_hdr;
using tulk::connection::msg_hdr_in;
using tulk::connection::wire_PRIV::hdr_info_base;

std::string line_of(const msg_hdr& h) { return std::string(h.hdr.buf.get(), h.hdr.line_end); }

struct outcome {
  std::string fields, again;
};

outcome read(unsigned kind, const msg_hdr_in& h) {
  switch (kind) {
    case 0: {
      const auto r = api::read_handshake(h);
      return {std::to_string(r.version) + "|" + r.banner, line_of(msg_hdr("x", r.version, r.banner))};
    }
    case 1: {
      const auto r = api::read_login(h);
      std::string again = h.tag_is("NO")     ? line_of(msg_hdr("NO", r.gecos))
                          : r.gecos.empty() ? line_of(msg_hdr("OK", r.tier))
                                            : line_of(msg_hdr("OK", r.tier, r.gecos));
      return {std::to_string(r.tier) + "|" + r.gecos, again};
    }
    case 2: {
      const auto r = api::read_select(h);
      return {std::to_string(r.tier) + "|" + std::to_string(r.stage) + "|" + std::to_string(r.commit_count) + "|" +
                  r.secret + "|" + r.desc,
              line_of(msg_hdr("OK", r.tier, r.stage, r.commit_count, r.secret, r.desc))};
    }
    case 3: {
      const auto r = api::read_commit(h);
      const std::string again = h.tag_is("OK") ? line_of(msg_hdr("OK", r.nid0, r.id, r.upto))
                                               : line_of(msg_hdr(r.id == 1 ? "RETRY" : "NO", r.upto));
      return {std::to_string(r.nid0) + "|" + std::to_string(r.id) + "|" + std::to_string(r.upto), again};
    }
    default: {
      const int r = api::read_fragment(h);
      return {std::to_string(r), r == 0 ? "OK" : r == 1 ? "RETRY" : "ERR x"};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The receiver takes lines of at most MAX_HEADER bytes with their LF.
  if (size == 0 || size > tulk::connection::MAX_HEADER) return 0;
  const unsigned kind = data[0] % 5;
  const std::string line = tulk_fuzz::bytes_of(data + 1, size - 1);
  hdr_info_base h;
  if (!h.parse(line.data(), line.data() + line.size())) return 0;
  try {
    const outcome o = read(kind, h);
    // A wrapped number formats longer than it came: past MAX_HEADER the
    // line is not a reply a server can send.
    if (o.again.size() >= tulk::connection::MAX_HEADER) return 0;
    hdr_info_base again;
    if (!again.parse(o.again.data(), o.again.data() + o.again.size())) std::abort();
    if (read(kind, again).fields != o.fields) std::abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
