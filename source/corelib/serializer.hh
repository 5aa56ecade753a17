// The compact binary encoding of model records, as resumable encoder and
// decoder steps generated at compile time from each record's field list.
//
// Bytes: unsigned integers and counts are LEB128 varints (7 bits a byte,
// lowest group first, bit 7 set on every byte but the last); signed
// integers are zigzag-coded first; a group (record, pair, tuple, array) is
// its fields in order; a vector or deque is its count then its elements; a
// string or byte vector is its length then the raw bytes. A vector field
// marked as difference-coded writes its first element directly and every
// later one, field by field, as the zigzag code of the 32-bit difference to
// the element before it (modulo 2^32). No tags, lengths or checksums: the
// reader must know which record comes next.
//
// Use: specialise record<T> with the field list of each record type, in
// encoding order, e.g.
//   template <> struct record<sample> {
//     using type = fields<field<&sample::label>, field<&sample::points, true>>;
//   };
// (true marks a difference-coded vector), and int_repr<T> for number-like
// classes. std::pair, std::tuple and std::array are groups by themselves.
// Then save(sb, value) and load(sb, value).
//
// Streams: save hands the stream pieces with sputn, each exactly 4076 bytes
// but the last; a refused or short write throws std::runtime_error "failed
// to write". load decodes in place, in the stream's get areas, when the
// stream knows exactly how many bytes it holds (a string buffer, a memory
// file's or a span_streambuf): it steps gptr over what it read and leaves
// the stream just after the record. Other streams are asked sgetn for 4096
// bytes at a time, a shorter result taken as the end of the input; when the
// record ends inside a block the stream is stepped back over the rest with
// one relative pubseekoff, so the next record can be read from the same
// stream (a failing step back throws std::logic_error "adsf"). Both keep
// their state and one buffer on the caller's stack; encoding allocates
// nothing.
//
// Hostile input: load never trusts a count beyond what the input can hold.
// A count larger than the bytes left is refused once the end of the input
// is known. A container is reserved for its whole count when the stream
// knows how many bytes it still holds (a string buffer, a memory file's
// stream buffer) and they can hold the elements; otherwise only as far as
// the input already read (and the stream's in_avail(), up to 256 KiB) could
// fill it, growing as elements arrive. A varint longer than its field (3, 5 or 10
// bytes for 16, 32 and 64 bits) or with bits beyond the field's width is
// refused. Refused input makes load return false, as truncated input does.
//
// Threads: no shared state; a record must not change while it is saved,
// and a stream serves one call at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <ios>
#include <limits>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corelib/invariant.hh"

namespace tulk::Serializer_PRIV_v0 {

// Every piece handed to sputn but the last has this size.
inline constexpr std::size_t piece_size = 4076;
// The block size asked of sgetn.
inline constexpr std::size_t block_size = 4096;
// Room past a piece (encoding) or before a block (decoding) for one value
// that straddles the boundary. Groups of integers up to this size are
// encoded and decoded in one go.
inline constexpr std::size_t slack = 64;
// How far in_avail() is believed when sizing a container.
inline constexpr std::size_t lookahead_cap = std::size_t{1} << 18;

// Stands for "no previous element" and for unused context arguments.
struct void_t {};

// A field of a record: the member and whether it is a difference-coded
// vector.
template <auto Member, bool Diff = false>
struct field {
  static constexpr auto member = Member;
  static constexpr bool diff = Diff;
};
template <class... F>
struct fields {};

// Specialise with `using type = fields<...>;`.
template <class T>
struct record {};
// Specialise with `using type = U;` (an integer type) for a class that
// converts to and from U.
template <class T>
struct int_repr {};

// ---------------------------------------------------------------------------
// Classification of value types.

template <class T>
struct is_std_vector : std::false_type {};
template <class E, class A>
struct is_std_vector<std::vector<E, A>> : std::true_type {};
template <class T>
struct is_std_deque : std::false_type {};
template <class E, class A>
struct is_std_deque<std::deque<E, A>> : std::true_type {};
template <class T>
struct is_std_string : std::false_type {};
template <class C, class Tr, class A>
struct is_std_string<std::basic_string<C, Tr, A>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};
template <class... A>
struct is_tuple_like<std::tuple<A...>> : std::true_type {};
template <class E, std::size_t N>
struct is_tuple_like<std::array<E, N>> : std::true_type {};

template <class C>
inline constexpr bool is_byte_v = sizeof(C) == 1 && (std::is_integral_v<C> || std::is_same_v<C, std::byte>) &&
                                  !std::is_same_v<C, bool>;

template <class T, class = void>
struct has_int_repr : std::false_type {};
template <class T>
struct has_int_repr<T, std::void_t<typename int_repr<T>::type>> : std::true_type {};
template <class T, class = void>
struct has_record : std::false_type {};
template <class T>
struct has_record<T, std::void_t<typename record<T>::type>> : std::true_type {};

template <class T>
constexpr bool is_int() {
  if constexpr (has_int_repr<T>::value)
    return true;
  else
    return (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>;
}
template <class T>
constexpr bool is_bytes() {
  if constexpr (is_std_string<T>::value || is_std_vector<T>::value)
    return is_byte_v<typename T::value_type>;
  else
    return false;
}
template <class T>
constexpr bool is_seq() {
  if constexpr (is_std_vector<T>::value || is_std_deque<T>::value)
    return !is_bytes<T>();
  else
    return false;
}
template <class T>
constexpr bool is_group() {
  return is_tuple_like<T>::value || has_record<T>::value;
}

// The integer a number-like value travels as.
template <class T>
struct repr_of {
  using type = T;
};
template <class T>
  requires std::is_enum_v<T>
struct repr_of<T> {
  using type = std::underlying_type_t<T>;
};
template <class T>
  requires has_int_repr<T>::value
struct repr_of<T> {
  using type = typename int_repr<T>::type;
};
template <class T>
using repr_t = typename repr_of<T>::type;

// Field access of groups.
template <class T>
struct group_traits;

template <class T>
  requires is_tuple_like<T>::value
struct group_traits<T> {
  static constexpr std::size_t size = std::tuple_size_v<T>;
  template <std::size_t I>
  static constexpr bool diff = false;
  template <std::size_t I, class V>
  static constexpr auto& get(V& v) {
    return std::get<I>(v);
  }
};

template <class T>
  requires has_record<T>::value
struct group_traits<T> {
  template <class L>
  struct list;
  template <class... F>
  struct list<fields<F...>> {
    using tuple = std::tuple<F...>;
  };
  using tuple = typename list<typename record<T>::type>::tuple;
  static constexpr std::size_t size = std::tuple_size_v<tuple>;
  template <std::size_t I>
  static constexpr bool diff = std::tuple_element_t<I, tuple>::diff;
  template <std::size_t I, class V>
  static constexpr auto& get(V& v) {
    return v.*(std::tuple_element_t<I, tuple>::member);
  }
};

template <class T, std::size_t I>
using field_t = std::remove_cvref_t<decltype(group_traits<T>::template get<I>(std::declval<T&>()))>;

// The per-field lambdas of the codecs must melt into their callers: an
// element of a point list is a handful of varints.
#define TULK_SER_INLINE __attribute__((always_inline))

template <class T, class F>
[[gnu::always_inline]] constexpr auto for_fields(F f) {
  return [&]<std::size_t... Is>(std::index_sequence<Is...>) TULK_SER_INLINE {
    return f.template operator()<Is...>();
  }(std::make_index_sequence<group_traits<T>::size>{});
}

// Compile-time shape: the largest and smallest encoded size, whether the
// value is coded in one go ("atomic"), and how many level words its step
// needs.
template <class T>
struct shape {
  static constexpr std::size_t max_bytes() {
    if constexpr (is_int<T>())
      return (std::numeric_limits<std::make_unsigned_t<repr_t<T>>>::digits + 6) / 7;
    else if constexpr (is_group<T>())
      return for_fields<T>([]<std::size_t... Is>() { return (std::size_t{0} + ... + shape<field_t<T, Is>>::max_bytes()); });
    else
      return std::numeric_limits<std::size_t>::max() / 4;  // unbounded
  }
  static constexpr std::size_t min_bytes() {
    if constexpr (is_group<T>())
      return for_fields<T>([]<std::size_t... Is>() { return (std::size_t{0} + ... + shape<field_t<T, Is>>::min_bytes()); });
    else
      return 1;
  }
  static constexpr bool atomic() {
    if constexpr (is_int<T>())
      return true;
    else if constexpr (is_group<T>())
      return for_fields<T>([]<std::size_t... Is>() { return (true && ... && shape<field_t<T, Is>>::atomic()); }) &&
             max_bytes() <= slack;
    else
      return false;
  }
  static constexpr std::size_t words() {
    if constexpr (atomic())
      return 0;
    else if constexpr (is_bytes<T>())
      return 2;
    else if constexpr (is_seq<T>())
      return 2 + shape<typename T::value_type>::words();
    else if constexpr (is_group<T>())
      return 1 + for_fields<T>([]<std::size_t... Is>() { return std::max({std::size_t{0}, shape<field_t<T, Is>>::words()...}); });
    else
      static_assert(is_group<T>(), "no encoding for this type: specialise record<T> or int_repr<T>");
  }
};

// ---------------------------------------------------------------------------
// State and cursors.

// The whole state of one encoding or decoding run of one record. A step
// whose level words begin at word k is under way exactly while level
// exceeds k: it sets level past its words when it starts and back to k when
// it finishes. A group step uses one word (the next field), a vector or
// string step two (cursor or count, and phase) and whatever its element
// needs beyond them; integers and groups of integers use none.
template <std::size_t N>
struct State {
  std::uint64_t level = 0;
  bool bad = false;  // decoding met bytes that no encoder writes
  std::array<std::uint64_t, (N == 0 ? 1 : N)> w{};
};

// Encoding writes at p; a value may start while p < limit and may run past
// it by less than `slack` bytes.
struct out_cursor {
  std::uint8_t* p;
  std::uint8_t* limit;
};

// Decoding reads [p, end); eof tells that no more input follows. beyond
// is how many bytes surely follow end, or -1 when the input cannot tell:
// then the stream sb is asked, which still counts the bytes from counted
// to end as unread (none when they were copied out of it, all when they
// are read in its get area).
struct in_cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  bool eof;
  std::streambuf* sb;
  const std::uint8_t* counted;
  std::int64_t beyond = -1;
};

// The compile-time context of a step: the enclosing type and the field's
// index in it, the state size N of the whole record, the first level word
// K that the step uses, and for a vector the type of the element each
// element is coded against (void_t unless the vector is difference-coded).
template <class Enclosing, std::size_t Index, std::size_t N, std::size_t K, class Prev>
struct s_ctx {
  using enclosing = Enclosing;
  using prev = Prev;
  static constexpr std::size_t index = Index;
  static constexpr std::size_t size = N;
  static constexpr std::size_t first = K;
};

// ---------------------------------------------------------------------------
// Varints and integers.

enum : int { need_more = 0, got_it = 1, refused = -1 };

template <class U>
inline void put_varint(std::uint8_t*& p, U v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
}

// Reads one varint of the width of U. Checked reads stop at end.
template <bool Checked, class U>
[[gnu::always_inline]] inline int get_varint(const std::uint8_t*& p, const std::uint8_t* end, U& out) {
  static_assert(std::is_unsigned_v<U>);
  using A = std::conditional_t<(sizeof(U) > 4), std::uint64_t, std::uint32_t>;
  constexpr int bits = std::numeric_limits<U>::digits;
  constexpr int maxb = (bits + 6) / 7;
  constexpr unsigned last_max = (1u << (bits - 7 * (maxb - 1))) - 1;
  if constexpr (!Checked && bits == 32) {
    // Unrolled, each byte added whole and its continuation bit taken off
    // with the next one (modulo 2^32): fewer steps than masking each.
    std::uint32_t r = p[0];
    if (r < 0x80) {
      p += 1;
      out = r;
      return got_it;
    }
    std::uint32_t b;
    int n = 1;
    for (; n < 4; ++n) {
      b = p[n];
      r += (b << (7 * n)) - (std::uint32_t{0x80} << (7 * (n - 1)));
      if (b < 0x80) {
        p += n + 1;
        out = r;
        return got_it;
      }
    }
    b = p[4];
    p += 5;
    if (b > last_max) return refused;
    out = r + (b << 28) - (std::uint32_t{0x80} << 21);
    return got_it;
  }
  if (Checked && p == end) return need_more;
  unsigned b = *p++;
  if (b < 0x80) {
    out = static_cast<U>(b);
    return got_it;
  }
  A r = b & 0x7f;
  for (int i = 1; i < maxb; ++i) {
    if (Checked && p == end) return need_more;
    b = *p++;
    if (i == maxb - 1) {
      if (b > last_max) return refused;
      out = static_cast<U>(r | (static_cast<A>(b) << (7 * i)));
      return got_it;
    }
    r |= static_cast<A>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = static_cast<U>(r);
      return got_it;
    }
  }
  return refused;  // not reached
}

template <class T>
inline auto to_wire(const T& v) {
  using R = repr_t<T>;
  using U = std::make_unsigned_t<R>;
  const R r = static_cast<R>(v);
  if constexpr (std::is_signed_v<R>)
    return static_cast<U>((static_cast<U>(r) << 1) ^ static_cast<U>(r >> (std::numeric_limits<U>::digits - 1)));
  else
    return static_cast<U>(r);
}

template <class T, class U>
inline T from_wire(U u) {
  using R = repr_t<T>;
  if constexpr (std::is_signed_v<R>)
    return T(static_cast<R>(static_cast<U>((u >> 1) ^ (U{0} - (u & 1)))));
  else
    return T(static_cast<R>(u));
}

inline std::uint32_t zigzag32(std::uint32_t d) { return (d << 1) ^ (0u - (d >> 31)); }
inline std::uint32_t unzigzag32(std::uint32_t z) { return (z >> 1) ^ (0u - (z & 1)); }

// Integers and groups of integers, coded in one go, plainly or as
// differences to a previous value.
struct atom {
  template <class T>
  static void put(std::uint8_t*& p, const T& v) {
    if constexpr (is_int<T>())
      put_varint(p, to_wire(v));
    else
      for_fields<T>([&]<std::size_t... Is>() TULK_SER_INLINE { (put(p, group_traits<T>::template get<Is>(v)), ...); });
  }

  template <class T>
  static void put_diff(std::uint8_t*& p, const T& v, const T& prev) {
    if constexpr (is_int<T>()) {
      static_assert(sizeof(repr_t<T>) == 4, "difference coding needs 32-bit fields");
      using R = repr_t<T>;
      const auto d = static_cast<std::uint32_t>(static_cast<R>(v)) - static_cast<std::uint32_t>(static_cast<R>(prev));
      put_varint(p, zigzag32(d));
    } else {
      for_fields<T>([&]<std::size_t... Is>() TULK_SER_INLINE {
        (put_diff(p, group_traits<T>::template get<Is>(v), group_traits<T>::template get<Is>(prev)), ...);
      });
    }
  }

  template <bool Checked, class T>
  static int get(const std::uint8_t*& p, const std::uint8_t* end, T& v) {
    if constexpr (is_int<T>()) {
      std::make_unsigned_t<repr_t<T>> u;
      const int r = get_varint<Checked>(p, end, u);
      if (r == got_it) v = from_wire<T>(u);
      return r;
    } else {
      int r = got_it;
      for_fields<T>([&]<std::size_t... Is>() TULK_SER_INLINE {
        static_cast<void>((... && ((r = get<Checked>(p, end, group_traits<T>::template get<Is>(v))) == got_it)));
      });
      return r;
    }
  }

  template <bool Checked, class T>
  static int get_diff(const std::uint8_t*& p, const std::uint8_t* end, T& v, const T& prev) {
    if constexpr (is_int<T>()) {
      using R = repr_t<T>;
      std::uint32_t z;
      const int r = get_varint<Checked>(p, end, z);
      if (r == got_it)
        v = T(static_cast<R>(static_cast<std::uint32_t>(static_cast<R>(prev)) + unzigzag32(z)));
      return r;
    } else {
      int r = got_it;
      for_fields<T>([&]<std::size_t... Is>() TULK_SER_INLINE {
        static_cast<void>((... && ((r = get_diff<Checked>(p, end, group_traits<T>::template get<Is>(v),
                                                          group_traits<T>::template get<Is>(prev))) == got_it)));
      });
      return r;
    }
  }

  // One value at a step boundary: on success c.p moves past it; when the
  // input ends inside it c.p stays at its first byte.
  template <class T, std::size_t N>
  static bool load(State<N>& s, T& v, in_cursor& c) {
    const std::uint8_t* p = c.p;
    const int r = static_cast<std::size_t>(c.end - p) >= shape<T>::max_bytes() ? get<false>(p, c.end, v)
                                                                                : get<true>(p, c.end, v);
    if (r == got_it) {
      c.p = p;
      return true;
    }
    if (r == refused) s.bad = true;
    return false;
  }
};

// ---------------------------------------------------------------------------
// Steps. Each has save(state, value, out_cursor&) and load(state, value,
// in_cursor&), returning true when the value is complete and false when it
// stopped for lack of room or input (or, decoding, refused the input: then
// state.bad is set). Called again with the same state it resumes where it
// stopped. A save step starts a value only while out.p < out.limit.

template <class T, class Ctx>
struct saver_select;
template <class T, class Ctx>
using saver = typename saver_select<T, Ctx>::type;

// One integer field: rule of unsigned varints, zigzag first when signed.
template <class I, class Ctx, class = void>
struct int_saver {
  static constexpr std::size_t N = Ctx::size;
  static bool save(State<N>&, const I& v, out_cursor& o) {
    atom::put(o.p, v);
    return true;
  }
  static bool load(State<N>& s, I& v, in_cursor& c) { return atom::load(s, v, c); }
};

// A fixed group: its fields in order. Groups of integers small enough are
// coded in one go; others count their fields in level word K.
template <class T, class Ctx, std::size_t NF>
struct tup_saver {
  static constexpr std::size_t N = Ctx::size;
  static constexpr std::size_t K = Ctx::first;
  using G = group_traits<T>;

  template <std::size_t I>
  using field_saver = saver<field_t<T, I>, s_ctx<T, I, N, K + 1, std::conditional_t<G::template diff<I>, field_t<T, I>, void_t>>>;

  static bool save(State<N>& s, const T& v, out_cursor& o) {
    if constexpr (shape<T>::atomic()) {
      atom::put(o.p, v);
      return true;
    } else {
      if (s.level <= K) {
        s.w[K] = 0;
        s.level = K + 1;
      }
      while (s.w[K] < NF) {
        if (s.level == K + 1 && o.p >= o.limit) return false;
        if (!save_field(s, v, o, std::make_index_sequence<NF>{})) return false;
        ++s.w[K];
      }
      s.level = K;
      return true;
    }
  }

  static bool load(State<N>& s, T& v, in_cursor& c) {
    if constexpr (shape<T>::atomic()) {
      return atom::load(s, v, c);
    } else {
      if (s.level <= K) {
        s.w[K] = 0;
        s.level = K + 1;
      }
      while (s.w[K] < NF) {
        if (!load_field(s, v, c, std::make_index_sequence<NF>{})) return false;
        ++s.w[K];
      }
      s.level = K;
      return true;
    }
  }

 private:
  template <std::size_t... Is>
  static bool save_field(State<N>& s, const T& v, out_cursor& o, std::index_sequence<Is...>) {
    const std::uint64_t i = s.w[K];
    bool r = false;
    static_cast<void>(((i == Is && (r = field_saver<Is>::save(s, G::template get<Is>(v), o), true)) || ...));
    return r;
  }
  template <std::size_t... Is>
  static bool load_field(State<N>& s, T& v, in_cursor& c, std::index_sequence<Is...>) {
    const std::uint64_t i = s.w[K];
    bool r = false;
    static_cast<void>(((i == Is && (r = field_saver<Is>::load(s, G::template get<Is>(v), c), true)) || ...));
    return r;
  }
};

// sb.in_avail(): kept out of line, so that callers holding a stream of a
// known type do not get it devirtualised and inlined into every decoder.
std::streamsize input_ahead(std::streambuf& sb);
// The bytes the stream still holds when it knows them exactly, else -1.
std::int64_t input_known(std::streambuf& sb);

// Reads a container count and prepares the container for it. The count is
// refused when the input is known to end before the elements could, and
// the container is reserved only as far as the input can be shown to hold.
template <class E, class V, std::size_t N>
inline bool load_count(State<N>& s, V& v, in_cursor& c, std::uint64_t& n) {
  const std::uint8_t* p = c.p;
  const int r = get_varint<true>(p, c.end, n);
  if (r != got_it) {
    if (r == refused) s.bad = true;
    return false;
  }
  c.p = p;
  constexpr std::size_t min_bytes = shape<E>::min_bytes();
  const auto here = static_cast<std::size_t>(c.end - c.p);
  std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(n, here / min_bytes));
  if (n > here / min_bytes) {
    // More elements than this block can hold: refuse them when the input
    // ends here, else believe what follows as far as the input vouches for
    // it, or the stream only a little way ahead.
    if (c.eof || n > v.max_size()) {
      s.bad = true;
      return false;
    }
    std::size_t vouched;
    if (c.beyond >= 0) {
      vouched = static_cast<std::size_t>(c.beyond);
    } else {
      const auto counted = static_cast<std::streamsize>(c.end - c.counted);
      const std::streamsize more = input_ahead(*c.sb);
      if (more < 0) {
        s.bad = true;
        return false;
      }
      vouched = std::min(static_cast<std::size_t>(std::max<std::streamsize>(more - counted, 0)), lookahead_cap);
    }
    reserve = static_cast<std::size_t>(std::min<std::uint64_t>(n, (here + vouched) / min_bytes));
  }
  v.clear();
  if constexpr (requires { v.reserve(std::size_t{}); }) v.reserve(reserve);
  return true;
}

// A vector, deque, string or byte vector: the count, then the elements.
// Level words: K the cursor (encoding) or the count (decoding), K+1 the
// phase (0 until the count is done); an element step uses K+2 on.
template <class V, class Ctx, class = void>
struct vec_saver {
  static constexpr std::size_t N = Ctx::size;
  static constexpr std::size_t K = Ctx::first;
  using E = typename V::value_type;
  static constexpr bool diff = !std::is_same_v<typename Ctx::prev, void_t>;
  static_assert(!diff || (is_seq<V>() && shape<E>::atomic()), "only vectors of integer groups are difference-coded");

  static bool start(State<N>& s) {
    if (s.level <= K) {
      s.w[K] = 0;
      s.w[K + 1] = 0;
      s.level = K + 2;
    }
    return s.w[K + 1] == 0;
  }

  static bool save(State<N>& s, const V& v, out_cursor& o) {
    if (start(s)) {
      if (o.p >= o.limit) return false;
      put_varint(o.p, static_cast<std::uint64_t>(v.size()));
      s.w[K + 1] = 1;
    }
    auto i = static_cast<std::size_t>(s.w[K]);
    const std::size_t n = v.size();
    if constexpr (is_bytes<V>()) {
      if (o.p < o.limit) {
        const std::size_t take = std::min(n - i, static_cast<std::size_t>(o.limit - o.p));
        if (take != 0) std::memcpy(o.p, v.data() + i, take);  // an empty vector's data() may be null
        o.p += take;
        i += take;
      }
      if (i < n) {
        s.w[K] = i;
        return false;
      }
    } else if constexpr (shape<E>::atomic()) {
      std::uint8_t* p = o.p;
      if (diff && i == 0 && n != 0) {
        if (p >= o.limit) return false;
        atom::put(p, v[0]);
        i = 1;
      }
      for (; i < n; ++i) {
        if (p >= o.limit) {
          o.p = p;
          s.w[K] = i;
          return false;
        }
        if constexpr (diff)
          atom::put_diff(p, v[i], v[i - 1]);
        else
          atom::put(p, v[i]);
      }
      o.p = p;
    } else {
      using ES = saver<E, s_ctx<V, 0, N, K + 2, void_t>>;
      for (; i < n; ++i) {
        if ((s.level == K + 2 && o.p >= o.limit) || !ES::save(s, v[i], o)) {
          s.w[K] = i;
          return false;
        }
      }
    }
    s.level = K;
    return true;
  }

  static bool load(State<N>& s, V& v, in_cursor& c) {
    if (start(s)) {
      std::uint64_t n;
      if (!load_count<std::conditional_t<is_bytes<V>(), std::uint8_t, E>>(s, v, c, n)) return false;
      s.w[K] = n;
      s.w[K + 1] = 1;
    }
    const std::uint64_t n = s.w[K];
    if constexpr (is_bytes<V>()) {
      const std::size_t take = std::min(static_cast<std::size_t>(n - v.size()), static_cast<std::size_t>(c.end - c.p));
      const auto* src = reinterpret_cast<const E*>(c.p);
      v.insert(v.end(), src, src + take);
      c.p += take;
      if (v.size() < n) return false;
    } else if constexpr (shape<E>::atomic()) {
      if (!load_atoms(s, v, c, n)) return false;
    } else {
      using ES = saver<E, s_ctx<V, 0, N, K + 2, void_t>>;
      for (;;) {
        if (s.level == K + 2) {
          if (v.size() == n) break;
          v.emplace_back();
        }
        if (!ES::load(s, v.back(), c)) return false;
      }
    }
    s.level = K;
    return true;
  }

 private:
  template <bool Checked>
  static int get_one(const std::uint8_t*& p, const std::uint8_t* end, const V& v, E& e) {
    if constexpr (diff)
      if (!v.empty()) return atom::get_diff<Checked>(p, end, e, v.back());
    return atom::get<Checked>(p, end, e);
  }

  static bool load_atoms(State<N>& s, V& v, in_cursor& c, std::uint64_t n) {
    if constexpr (is_std_vector<V>::value) {
      return load_runs(s, v, c, n);
    } else {
      constexpr std::size_t max_bytes = shape<E>::max_bytes();
      const std::uint8_t* p = c.p;
      const std::uint8_t* const end = c.end;
      while (v.size() < n) {
        // Elements that surely fit are read without bound checks.
        std::size_t safe = std::min(static_cast<std::size_t>(end - p) / max_bytes, static_cast<std::size_t>(n - v.size()));
        if (safe == 0) {
          E e{};
          const std::uint8_t* q = p;
          const int r = get_one<true>(q, end, v, e);
          if (r != got_it) {
            c.p = p;
            if (r == refused) s.bad = true;
            return false;
          }
          p = q;
          v.push_back(e);
          continue;
        }
        for (; safe; --safe) {
          E e{};
          if (get_one<false>(p, end, v, e) != got_it) {
            s.bad = true;
            c.p = p;
            return false;
          }
          v.push_back(e);
        }
      }
      c.p = p;
      return true;
    }
  }

  // One element, the first of a difference-coded vector plainly.
  template <bool Checked>
  static int get_element(const std::uint8_t*& p, const std::uint8_t* end, E& e, const E& prev, bool first) {
    if constexpr (diff)
      if (!first) return atom::get_diff<Checked>(p, end, e, prev);
    return atom::get<Checked>(p, end, e);
  }

  // A vector's elements in runs decoded into a small array and appended:
  // its new memory is written once, not zeroed first. Each element is
  // coded against the one before it, kept in a register; bounds are
  // checked only for the last few bytes of the input.
  static bool load_runs(State<N>& s, V& v, in_cursor& c, std::uint64_t n) {
    constexpr auto max_bytes = static_cast<std::ptrdiff_t>(shape<E>::max_bytes());
    // Raw bytes, not E[]: E's own initialisers would zero the run first.
    static_assert(std::is_trivially_copy_constructible_v<E> && std::is_trivially_destructible_v<E>);
    alignas(E) unsigned char raw[sizeof(E) * run_length];
    E* const run = std::launder(reinterpret_cast<E*>(raw));
    const std::uint8_t* p = c.p;
    const std::uint8_t* const end = c.end;
    bool first = v.empty();
    E prev = first ? E{} : v.back();
    while (v.size() < n) {
      const std::size_t want = std::min(static_cast<std::size_t>(n - v.size()), run_length);
      std::size_t k = 0;
      int r = got_it;
      for (; k < want && end - p >= max_bytes; ++k) {
        if ((r = get_element<false>(p, end, run[k], prev, first)) != got_it) break;
        prev = run[k];
        first = false;
      }
      for (; r == got_it && k < want; ++k) {
        const std::uint8_t* q = p;
        if ((r = get_element<true>(q, end, run[k], prev, first)) != got_it) break;
        p = q;
        prev = run[k];
        first = false;
      }
      // Refused or cut input keeps what was read before it.
      v.insert(v.end(), run, run + k);
      if (r != got_it) {
        c.p = p;
        if (r == refused) s.bad = true;
        return false;
      }
    }
    c.p = p;
    return true;
  }

  // Elements decoded at a time into a run on the stack, about 4 KiB.
  static constexpr std::size_t run_length = std::max<std::size_t>(4096 / sizeof(E), 16);

};

template <class T, class Ctx>
struct saver_select {
  static constexpr auto pick() {
    if constexpr (is_int<T>())
      return std::type_identity<int_saver<T, Ctx>>{};
    else if constexpr (is_bytes<T>() || is_seq<T>())
      return std::type_identity<vec_saver<T, Ctx>>{};
    else if constexpr (is_group<T>())
      return std::type_identity<tup_saver<T, Ctx, group_traits<T>::size>>{};
    else
      static_assert(is_group<T>(), "no encoding for this type: specialise record<T> or int_repr<T>");
  }
  using type = typename decltype(pick())::type;
};

// ---------------------------------------------------------------------------
// Drivers.

template <class T>
inline constexpr std::size_t state_size = shape<T>::words();
template <class T>
using root_saver = saver<T, s_ctx<void_t, 0, state_size<T>, 0, void_t>>;

inline void write_piece(std::streambuf& sb, const std::uint8_t* p, std::size_t n) {
  if (n == 0) return;
  const std::streamsize put = sb.sputn(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
  if (put < 0 || static_cast<std::size_t>(put) != n) throw std::runtime_error("failed to write");
}

inline void step_back(std::streambuf& sb, std::size_t n) {
  using off = std::streambuf::off_type;
  if (sb.pubseekoff(-static_cast<off>(n), std::ios_base::cur, std::ios_base::in) == std::streambuf::pos_type(off(-1)))
    throw std::logic_error("adsf");
}

// Writes v's encoding at the stream's position. Returns true or throws.
template <class T>
bool save(std::streambuf& sb, const T& v) {
  State<state_size<T>> st;
  std::uint8_t buf[piece_size + slack];
  std::size_t carried = 0;
  for (;;) {
    out_cursor o{buf + carried, buf + piece_size};
    const bool done = root_saver<T>::save(st, v, o);
    const auto len = static_cast<std::size_t>(o.p - buf);
    if (len < piece_size) {
      TULK_INVARIANT(done);
      write_piece(sb, buf, len);
      return true;
    }
    write_piece(sb, buf, piece_size);
    carried = len - piece_size;
    std::memmove(buf, buf + piece_size, carried);
    if (done) {
      write_piece(sb, buf, carried);
      return true;
    }
  }
}

enum class load_result { complete, truncated, refused };

// The get area of any stream buffer holds the stream's next bytes: they
// are read in place, and stepping gptr over them is reading them.
struct get_area : std::streambuf {
  static const std::uint8_t* begin(const std::streambuf& sb) noexcept {
    return reinterpret_cast<const std::uint8_t*>((sb.*&get_area::gptr)());
  }
  static const std::uint8_t* end(const std::streambuf& sb) noexcept {
    return reinterpret_cast<const std::uint8_t*>((sb.*&get_area::egptr)());
  }
  static void skip(std::streambuf& sb, std::size_t n) noexcept {
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (; n > most; n -= most) (sb.*&get_area::gbump)(static_cast<int>(most));
    (sb.*&get_area::gbump)(static_cast<int>(n));
  }
  // showmanyc(), which a string buffer answers with its whole rest.
  static std::streamsize ahead(std::streambuf& sb) { return (sb.*&get_area::showmanyc)(); }
};

// Input known to its end, handed out in pieces read in place:
//   piece()  the unread bytes of the current piece (empty once it is read);
//   skip(n)  reads n of them;
//   next()   moves on to the next piece once the current one is read,
//            false at the end of the input;
//   known()  the bytes left from the read position to the end.

// A stream that knows the bytes it holds (known, from its position on):
// its get areas are the pieces.
struct stream_pieces {
  std::streambuf& sb;
  std::int64_t left;

  std::pair<const std::uint8_t*, const std::uint8_t*> piece() const noexcept {
    return {get_area::begin(sb), get_area::end(sb)};
  }
  void skip(std::size_t n) noexcept {
    get_area::skip(sb, n);
    left -= static_cast<std::int64_t>(n);
  }
  bool next() {
    if (std::streambuf::traits_type::eq_int_type(sb.sgetc(), std::streambuf::traits_type::eof())) return false;
    left = std::max<std::int64_t>(input_known(sb), get_area::end(sb) - get_area::begin(sb));
    return true;
  }
  std::int64_t known() const noexcept { return left; }
  std::streambuf* stream() const noexcept { return &sb; }
};

// Decodes one value from pieces: each is read in place; only a value cut
// by the end of one is put together in buf, with the start of the next.
// On `complete` the pieces stand just after the value.
template <class T, std::size_t N, class Pieces>
load_result decode_pieces(Pieces& in, T& v, State<N>& st) {
  std::uint8_t buf[2 * slack];
  std::size_t kept = 0;  // bytes in buf already taken out of the input
  for (;;) {
    auto [g, e] = in.piece();
    if (g == e) {
      if (!in.next()) {
        // The source ended before the bytes it vouched for.
        in_cursor c{buf, buf + kept, true, in.stream(), buf + kept, 0};
        const bool done = root_saver<T>::load(st, v, c);
        return st.bad ? load_result::refused : done ? load_result::complete : load_result::truncated;
      }
      std::tie(g, e) = in.piece();
    }
    const auto area = static_cast<std::size_t>(e - g);
    const std::int64_t known = in.known();
    const bool last = known == static_cast<std::int64_t>(area);
    if (kept == 0) {
      in_cursor c{g, e, last, in.stream(), g, std::max<std::int64_t>(known - static_cast<std::int64_t>(area), 0)};
      const bool done = root_saver<T>::load(st, v, c);
      in.skip(static_cast<std::size_t>(c.p - g));
      if (st.bad) return load_result::refused;
      if (done) return load_result::complete;
      if (last) return load_result::truncated;
      kept = static_cast<std::size_t>(e - c.p);
      TULK_INVARIANT(kept < slack);
      std::memcpy(buf, c.p, kept);
      in.skip(kept);
    } else {
      const std::size_t take = std::min(area, sizeof buf - kept);
      std::memcpy(buf + kept, g, take);
      in_cursor c{buf, buf + kept + take, last && take == area, in.stream(), buf + kept,
                  std::max<std::int64_t>(known - static_cast<std::int64_t>(take), 0)};
      const bool done = root_saver<T>::load(st, v, c);
      const auto used = static_cast<std::size_t>(c.p - buf);
      if (used >= kept) {
        in.skip(used - kept);
        kept = 0;
      } else {
        // The cut value needs more than this piece held.
        TULK_INVARIANT(!done);
        in.skip(take);
        kept += take - used;
        std::memmove(buf, c.p, kept);
      }
      if (st.bad) return load_result::refused;
      if (done) return load_result::complete;
      if (c.eof) return load_result::truncated;
    }
  }
}

template <class T, std::size_t N>
load_result decode_in_place(std::streambuf& sb, T& v, State<N>& st, std::int64_t known) {
  stream_pieces in{sb, known};
  return decode_pieces(in, v, st);
}

// Reads one record into v, replacing its content. On `complete` the stream
// stands just after the record; otherwise v is partial and the stream's
// position is past what was read.
template <class T>
load_result decode(std::streambuf& sb, T& v) {
  State<state_size<T>> st;
  const std::int64_t known = input_known(sb);
  if (known >= get_area::end(sb) - get_area::begin(sb)) return decode_in_place(sb, v, st, known);
  std::uint8_t buf[slack + block_size];
  std::size_t kept = 0;
  for (;;) {
    std::streamsize got = sb.sgetn(reinterpret_cast<char*>(buf + kept), static_cast<std::streamsize>(block_size));
    if (got < 0) got = 0;
    const bool eof = static_cast<std::size_t>(got) < block_size;
    in_cursor c{buf, buf + kept + got, eof, &sb, buf + kept + got};
    const bool done = root_saver<T>::load(st, v, c);
    if (st.bad) return load_result::refused;
    const auto left = static_cast<std::size_t>(c.end - c.p);
    if (done) {
      TULK_INVARIANT(left <= static_cast<std::size_t>(got));
      if (left) step_back(sb, left);
      return load_result::complete;
    }
    if (eof) return load_result::truncated;
    TULK_INVARIANT(left < slack);
    std::memmove(buf, c.p, left);
    kept = left;
  }
}

// True when a complete record was read.
template <class T>
bool load(std::streambuf& sb, T& v) {
  return decode(sb, v) == load_result::complete;
}

}  // namespace tulk::Serializer_PRIV_v0

#undef TULK_SER_INLINE
