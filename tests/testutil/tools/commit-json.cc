// tulk-test-commit-json: every commit of a repository on a real
// tulk-vovoro as one JSON object a line, oldest first, so that a black-box
// test can check exactly what a desktop program committed.
//
//   tulk-test-commit-json PORT USER PASSWORD REPO
//
// The server is 127.0.0.1:PORT, verified against SSL_CERT_FILE. Each line
// holds "id", "kind", "who", "nid0" and the kind's fields: links as
// [node, node2], nodes of new points as [type, parent index] (add_patch_)
// or [type] (add_edge_), node ids as numbers, props as [node or index,
// text]. Log the reader in as an account other than the program's: a
// second SELECT of the same account and project supersedes the first.
// Errors go to stderr with status 1.
#include <iostream>
#include <sstream>
#include <string>

#include "vovoro/server-fixture.hh"

namespace {

void put_text(std::ostream& os, std::string_view s) {
  os << '"';
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      os << "\\u00" << hex[c >> 4] << hex[c & 15];
    } else {
      os << c;
    }
  }
  os << '"';
}

// Plain numbers: a node id streams as "@" and its number.
std::uint32_t num(tulk::node_id n) { return n; }

void put_link(std::ostream& os, const tulk::link_id& l) { os << '[' << num(l.node) << ',' << num(l.node2) << ']'; }

unsigned type_of(const tulk::node_attr& a) { return static_cast<unsigned>(a.misc) & 31u; }

template <class List, class Put>
void put_list(std::ostream& os, const char* name, const List& list, Put&& put) {
  os << ",\"" << name << "\":[";
  bool first = true;
  for (const auto& item : list) {
    if (!first) os << ',';
    first = false;
    put(item);
  }
  os << ']';
}

void put_fields(std::ostream& os, const tulk::delta<tulk::add_edge_>& d) {
  os << ",\"left\":";
  put_link(os, d.left);
  os << ",\"right\":";
  put_link(os, d.right);
  put_list(os, "nodes", d.nodes, [&](const tulk::node_attr& a) { os << '[' << type_of(a) << ']'; });
}

void put_fields(std::ostream& os, const tulk::delta<tulk::add_prop_>& d) {
  os << ",\"link\":";
  put_link(os, d.link);
  os << ",\"prop\":";
  put_text(os, d.prop);
}

void put_fields(std::ostream& os, const tulk::delta<tulk::chg_prop_>& d) {
  os << ",\"node\":" << num(d.node) << ",\"prop\":";
  put_text(os, d.prop);
}

void put_fields(std::ostream& os, const tulk::delta<tulk::add_patch_>& d) {
  put_list(os, "links", d.links, [&](const auto& l) {
    os << '[' << l.first << ',';
    put_link(os, l.second);
    os << ']';
  });
  put_list(os, "props", d.props, [&](const auto& p) {
    os << '[' << p.first << ',';
    put_text(os, p.second);
    os << ']';
  });
  put_list(os, "nodes", d.nodes, [&](const auto& n) { os << '[' << type_of(n.first) << ',' << n.second << ']'; });
}

template <class P>
void put_props(std::ostream& os, const P& props) {
  put_list(os, "props", props, [&](const auto& p) {
    os << '[' << num(p.first) << ',';
    put_text(os, p.second);
    os << ']';
  });
}

void put_fields(std::ostream& os, const tulk::delta<tulk::del_patch_>& d) {
  put_props(os, d.props);
  put_list(os, "nodes", d.nodes, [&](tulk::node_id n) { os << num(n); });
}

void put_fields(std::ostream& os, const tulk::delta<tulk::proofread_>& d) {
  put_list(os, "nodes", d.nodes, [&](tulk::node_id n) { os << num(n); });
}

void put_fields(std::ostream& os, const tulk::delta<tulk::reset_proofread_0_>& d) {
  put_list(os, "nodes", d.nodes, [&](tulk::node_id n) { os << num(n); });
  put_props(os, d.props);
}

void put_fields(std::ostream& os, const tulk::delta<tulk::reset_proofread_>& d) {
  put_list(os, "nodes", d.nodes, [&](std::uint32_t n) { os << n; });
  put_props(os, d.props);
}

void put_record(std::ostream& os, const server_testing::record& r) {
  os << "{\"id\":" << r.info.id << ",\"kind\":";
  put_text(os, tulk::to_string(r.info.type));
  os << ",\"who\":";
  put_text(os, r.info.who);
  os << ",\"nid0\":" << r.info.nid0;
  std::stringbuf sb(r.delta);
  const bool ok = tulk::delta_variant::do_select(r.info.type, [&](auto kind) {
    tulk::delta<decltype(kind)> d;
    if (!tulk::delta_traits<decltype(kind)>::load(d, sb)) return false;
    put_fields(os, d);
    return true;
  });
  if (!ok) throw std::runtime_error("undecodable delta of commit " + std::to_string(r.info.id));
  os << "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: " << argv[0] << " PORT USER PASSWORD REPO\n";
    return 2;
  }
  try {
    std::uint64_t count = 0;
    auto c = server_testing::open_repo(static_cast<std::uint16_t>(std::stoul(argv[1])), argv[2], argv[3], argv[4],
                                       &count);
    if (count)
      for (const auto& r : c->catch_up(count)) put_record(std::cout, r);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
