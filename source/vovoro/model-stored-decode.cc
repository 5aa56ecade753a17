// Straight decoding of stored records held whole in memory. Each read
// follows the serializer's rule for its field: LEB128 varints no longer
// than the field (3, 5 or 10 bytes for 16, 32 and 64 bits) and without
// bits beyond it, signed values zigzag-coded, difference-coded vectors as
// the zigzag code of each field's 32-bit difference to the element before.
#include "vovoro/model-stored-decode.hh"

#include <string>
#include <utility>
#include <vector>

#include "corelib/serializer.hh"

namespace tulk::vovoro_PRIV {
namespace {

namespace ser = Serializer_PRIV_v0;
using ser::unzigzag32;

class reader {
 public:
  explicit reader(std::span<const char> bytes)
      : _p(reinterpret_cast<const std::uint8_t*>(bytes.data())), _end(_p + bytes.size()) {}

  // A varint of U's width, as the serializer reads it.
  template <class U>
  [[gnu::always_inline]] bool varint(U& out) {
    const std::uint8_t* p = _p;
    if (ser::get_varint<true>(p, _end, out) != ser::got_it) return false;
    _p = p;
    return true;
  }

  bool u32(std::uint32_t& v) {
    if (_end - _p < 5) [[unlikely]]
      return varint(v);
    return u32_at_hand(v);
  }
  // With 5 bytes at hand the bytes need no bound checks.
  [[gnu::always_inline]] bool u32_at_hand(std::uint32_t& v) {
    const std::uint8_t* p = _p;
    if (ser::get_varint<false>(p, _end, v) != ser::got_it) return false;
    _p = p;
    return true;
  }
  bool id(node_id& v) {
    std::uint32_t u;
    if (!u32(u)) return false;
    v = u;
    return true;
  }
  bool link(link_id& l) { return id(l.node) && id(l.node2); }
  // Four 32-bit varints, with one bound check where 20 bytes are at hand.
  bool four(std::uint32_t (&z)[4]) {
    if (_end - _p >= 20) [[likely]]
      return u32_at_hand(z[0]) && u32_at_hand(z[1]) && u32_at_hand(z[2]) && u32_at_hand(z[3]);
    return u32(z[0]) && u32(z[1]) && u32(z[2]) && u32(z[3]);
  }
  bool attr(node_attr& a) {
    std::uint32_t z[4];
    if (!four(z)) return false;
    for (int i = 0; i < 3; ++i) a.ipos[i] = static_cast<std::int32_t>(unzigzag32(z[i]));
    a.misc = z[3];
    return true;
  }
  // The four words of an attribute, as the same operation on each, which
  // the compiler does on all four at once.
  static void words(const node_attr& a, std::uint32_t (&w)[4]) {
    for (int i = 0; i < 3; ++i) w[i] = static_cast<std::uint32_t>(a.ipos[i]);
    w[3] = a.misc;
  }
  static void from_words(node_attr& a, const std::uint32_t (&w)[4]) {
    for (int i = 0; i < 3; ++i) a.ipos[i] = static_cast<std::int32_t>(w[i]);
    a.misc = w[3];
  }
  // The 32-bit field v coded as the difference to prev.
  template <class T>
  bool diff(T& v, T prev) {
    std::uint32_t z;
    if (!u32(z)) return false;
    v = static_cast<T>(static_cast<std::uint32_t>(prev) + unzigzag32(z));
    return true;
  }
  bool attr_diff(node_attr& a, const node_attr& prev) {
    std::uint32_t z[4], w[4];
    if (!four(z)) return false;
    words(prev, w);
    for (int i = 0; i < 4; ++i) w[i] += unzigzag32(z[i]);
    from_words(a, w);
    return true;
  }

  // A container count no larger than the rest could hold at min_bytes an
  // element.
  bool count(std::size_t& n, std::size_t min_bytes) {
    std::uint64_t v;
    if (!varint(v) || v > static_cast<std::uint64_t>(_end - _p) / min_bytes) return false;
    n = static_cast<std::size_t>(v);
    return true;
  }
  bool text(std::string& s) {
    std::size_t n;
    if (!count(n, 1)) return false;
    s.assign(reinterpret_cast<const char*>(_p), n);
    _p += n;
    return true;
  }

  // Vectors of plain elements, resized in place.
  template <class E, class F>
  bool elements(std::vector<E>& v, std::size_t min_bytes, F one) {
    std::size_t n;
    if (!count(n, min_bytes)) return false;
    v.resize(n);
    for (E& e : v)
      if (!one(e)) return false;
    return true;
  }
  // A difference-coded vector: the first element plainly, each later one
  // against the element before.
  template <class E, class First, class Next>
  bool diff_elements(std::vector<E>& v, std::size_t min_bytes, First first, Next next) {
    std::size_t n;
    if (!count(n, min_bytes)) return false;
    v.resize(n);
    if (n == 0) return true;
    if (!first(v[0])) return false;
    for (std::size_t i = 1; i < n; ++i)
      if (!next(v[i], v[i - 1])) return false;
    return true;
  }
  bool ids_diff(std::vector<node_id>& v) {
    return diff_elements(
        v, 1, [&](node_id& e) { return id(e); }, [&](node_id& e, node_id prev) { return diff(e, prev); });
  }
  bool texts(std::vector<std::pair<node_id, std::string>>& v) {
    return elements(v, 2, [&](auto& e) { return id(e.first) && text(e.second); });
  }

  bool skip_text() {
    std::size_t n;
    if (!count(n, 1)) return false;
    _p += n;
    return true;
  }

  bool header(commit_info& info) {
    std::uint64_t when;
    std::uint16_t type;
    if (!u32(info.id) || !skip_text() || !varint(when) || !u32(info.nid0) || !varint(type)) return false;
    info.when = when;
    info.type = static_cast<delta_type>(type);
    return true;
  }

  bool load(delta<add_edge_>& d) {
    return link(d.left) && link(d.right) &&
           diff_elements(
               d.nodes, 4, [&](node_attr& a) { return attr(a); },
               [&](node_attr& a, const node_attr& prev) { return attr_diff(a, prev); });
  }
  bool load(delta<add_prop_>& d) { return link(d.link) && attr(d.node) && text(d.prop); }
  bool load(delta<chg_prop_>& d) { return id(d.node) && text(d.prop); }
  bool load(delta<add_patch_>& d) {
    using entry = std::pair<node_attr, std::uint32_t>;
    return elements(d.links, 3, [&](auto& e) { return u32(e.first) && link(e.second); }) &&
           elements(d.props, 2, [&](auto& e) { return u32(e.first) && text(e.second); }) &&
           diff_elements(
               d.nodes, 5, [&](entry& e) { return attr(e.first) && u32(e.second); },
               [&](entry& e, const entry& prev) {
                 return attr_diff(e.first, prev.first) && diff(e.second, prev.second);
               });
  }
  bool load(delta<del_patch_>& d) { return texts(d.props) && ids_diff(d.nodes); }
  bool load(delta<proofread_>& d) { return ids_diff(d.nodes); }
  bool load(delta<reset_proofread_0_>& d) { return ids_diff(d.nodes) && texts(d.props); }
  bool load(delta<reset_proofread_>& d) {
    return elements(d.nodes, 1, [&](std::uint32_t& e) { return u32(e); }) && texts(d.props);
  }

 private:
  const std::uint8_t* _p;
  const std::uint8_t* const _end;
};

template <class D>
bool load_kind(reader& r, stored_deltas& deltas) {
  return r.load(std::get<D>(deltas));
}

}  // namespace

bool decode_stored(std::span<const char> bytes, commit_info& info, stored_deltas& deltas) {
  reader r(bytes);
  if (!r.header(info)) return false;
  switch (info.type) {
    case delta_type::add_edge_: return load_kind<delta<add_edge_>>(r, deltas);
    case delta_type::add_prop_: return load_kind<delta<add_prop_>>(r, deltas);
    case delta_type::chg_prop_: return load_kind<delta<chg_prop_>>(r, deltas);
    case delta_type::add_patch_: return load_kind<delta<add_patch_>>(r, deltas);
    case delta_type::del_patch_: return load_kind<delta<del_patch_>>(r, deltas);
    case delta_type::proofread_: return load_kind<delta<proofread_>>(r, deltas);
    case delta_type::reset_proofread_0_: return load_kind<delta<reset_proofread_0_>>(r, deltas);
    case delta_type::reset_proofread_: return load_kind<delta<reset_proofread_>>(r, deltas);
    default: return false;
  }
}

}  // namespace tulk::vovoro_PRIV
