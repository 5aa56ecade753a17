// Statistics read from the stored commits: the compressed commit listing,
// the proofreading summary, per-commit records and the server-wide figures.
#include "vovoro/delta-stats.hh"

#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <algorithm>
#include <ctime>
#include <locale>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "corelib/delta-dump.hh"
#include "corelib/mt-safety.hh"
#include "vovoro/model-priv.hh"

namespace {

namespace io = boost::iostreams;

// Reads stored commit i and calls f(header, delta) with the delta of its
// kind. Stored commits never change, so no lock is needed.
template <class F>
void read_commit(const vovoro_model& m, std::uint32_t i, F&& f) {
  // The commit info and the delta are read one after the other from the same buffer, so info must
  // be loaded first; its type also selects which delta to load. f is instantiated for each kind of
  // delta and has to accept them all.
  auto sb = m.get_commit(i);
  if (!sb) throw std::runtime_error("failed to open file");
  tulk::commit_info info;
  if (!info.load(*sb)) throw std::runtime_error("commit file no commit info");
  tulk::delta_variant::do_select(info.type, [&](auto tag) {
    using T = decltype(tag);
    tulk::delta<T> d;
    if (!tulk::delta_traits<T>::load(d, *sb)) throw std::runtime_error("failed to load delta");
    f(info, d);
  });
}

// The key of a property text is "error".
bool is_error_prop(std::string_view text) { return text.substr(0, text.find('=')) == "error"; }

template <class T>
commit_stats_record record_of(const tulk::commit_info& info, const tulk::delta<T>& d) {
  const tulk::delta_summary s = tulk::summarize(d);
  // Counters 15-16 are proofread_'s (1, node entries), 5 is add_prop_'s 1.
  return {info, s.score, s.counters[16], s.counters[5]};
}

// Milliseconds since the epoch of a local broken-down time.
std::uint64_t local_ms(std::tm t) {
  // Lets mktime work out daylight saving for the given date, since midnight or the first of the
  // month can have another offset than the time the fields were taken from.
  t.tm_isdst = -1;
  const std::time_t s = std::mktime(&t);
  // A failed conversion, or a time before 1970, becomes 0, which as a lower bound lets every
  // record through.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s) * 1000;
}

// Appends the six-character JSON escape, not the encoded character, so the result only makes sense
// inside a JSON string.
void append_utf8_replacement(std::string& out) { out += "\\ufffd"; }

// The length of the valid UTF-8 sequence at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only start overlong forms, so they fall through to the 0 below, as do
  // stray continuation bytes and anything above 0xf4.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps b() within bounds
  // in the loop.
  if (i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: 0xc3 0xa9 gives 3 << 6 | 0x29, which is 0xe9.
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          static const char digits[] = "0123456789abcdef";
          out += "\\u00";
          out += digits[c >> 4];
          out += digits[c & 15];
        }
      }
    } else if (const std::size_t n = utf8_length(text, i); n == 0) {
      // Only one byte is skipped after this, so each byte of a broken sequence gets its own
      // replacement: a truncated 0xe2 0x82 produces two.
      append_utf8_replacement(out);
    } else {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
  out += '"';
  return out;
}

std::vector<std::int32_t> competition_ranks(const std::vector<double>& v) {
  std::vector<std::int32_t> ranks(v.size());
  // Only neighbours are compared, so equal values must be adjacent: 9, 7, 7, 4 get the ranks 1, 2,
  // 2, 4.
  for (std::size_t i = 0; i < v.size(); ++i)
    ranks[i] = i > 0 && v[i] == v[i - 1] ? ranks[i - 1] : static_cast<std::int32_t>(i + 1);
  return ranks;
}

bool dump_special(std::ostream& os, const tulk::delta<tulk::add_edge_>& d, const tulk::commit_info& info) {
  if (info.who != ".........") return false;
  // New nodes are numbered upwards from nid0: a is the next number to give out and b the node that
  // the next link starts from. With nid0 10, left node 5, no right node and three entries in
  // d.nodes, the listing links 5-10, adds 10, links 10-11 and adds 11.
  std::uint32_t a = info.nid0, b;
  os << '\n';
  // A zero left node means the path starts at a node of its own, which takes the first number
  // before any link is written.
  if (d.left.node == 0) {
    os << "addnode: " << a << '\n';
    b = a++;
  } else {
    b = d.left.node;
  }
  // The first and last entries are handled outside the loop. Writing i + 1 < size() rather than
  // subtracting from the size keeps an empty list from wrapping around.
  for (std::size_t i = 1; i + 1 < d.nodes.size(); ++i) {
    os << "addlink: " << b << '-' << a << '\n' << "addnode: " << a << '\n';
    b = a++;
  }
  if (d.right.node != 0)
    os << "addlink: " << b << '-' << static_cast<std::uint32_t>(d.right.node) << '\n';
  else
    os << "addlink: " << b << '-' << a << '\n' << "addnode: " << a << '\n';
  return true;
}

// ---------------------------------------------------------------- model

std::string vovoro_model::get_stats(unsigned long long from) const {
  // Taken once, so that the range in the first line matches the commits listed even if more are
  // stored meanwhile.
  const std::uint32_t n = num_commits();
  std::string out;
  {
    io::filtering_ostream os;
    // The classic locale keeps digit grouping and local decimal signs out of the numbers.
    os.imbue(std::locale::classic());
    os.push(io::gzip_compressor(io::gzip_params(4, io::zlib::deflated, 15, 8, io::zlib::default_strategy), 4096));
    os.push(io::back_inserter(out));
    os << "Stats: [" << from << ", " << n << ")\n";
    // The counter is as wide as from, so a start beyond 32 bits simply lists nothing instead of
    // wrapping to a low commit; below n the cast loses nothing.
    for (unsigned long long i = from; i < n; ++i) {
      read_commit(*this, static_cast<std::uint32_t>(i), [&](const tulk::commit_info& info, const auto& d) {
        os << "Commit: " << info << ": ";
        if constexpr (std::is_same_v<std::decay_t<decltype(d)>, tulk::delta<tulk::add_edge_>>) {
          // This leaves only the lambda; the loop goes on with the flush and the next commit.
          if (dump_special(os, d, info)) return;
        }
        tulk::dump_impl(d, os, 1, info.nid0);
      });
      os.flush();
    }
    os.reset();  // writes the gzip trailer
  }
  return out;
}

// Walks the commits once, gathering nodes examined per user, the latest reporter of each node and
// the latest resolution of each node, then joins the last two by node for every user who examined
// something.
std::string vovoro_model::get_proofread_stats(tulk::commit_id from, tulk::commit_id to) const {
  const std::uint32_t n = num_commits();
  // Zero or a too large end means all commits so far, and the adjusted value is what the reply
  // reports as "to". A from at or past it gives an empty "stats" list.
  if (to == 0 || to >= n) to = n;
  std::map<std::string, std::uint64_t> examined;  // byte order of the names
  std::unordered_map<std::uint32_t, std::string> reporter;
  std::vector<std::pair<std::uint32_t, std::string>> dupreps;
  std::unordered_map<std::uint32_t, std::string> resolution;
  for (std::uint32_t i = from; i < to; ++i) {
    read_commit(*this, i, [&](const tulk::commit_info& info, const auto& d) {
      using D = std::decay_t<decltype(d)>;
      if constexpr (std::is_same_v<D, tulk::delta<tulk::proofread_>>) {
        examined[info.who] += d.nodes.size();
      } else if constexpr (std::is_same_v<D, tulk::delta<tulk::add_prop_>>) {
        if (!is_error_prop(d.prop)) return;
        // A zero link node means the property belongs to a node that this commit created, whose
        // number is nid0.
        const std::uint32_t node = d.link.node != 0 ? std::uint32_t{d.link.node} : info.nid0;
        // The latest reporter gets the credit. If A and then B report node 7, dupreps receives 7
        // with A and the entry changes to B.
        auto [it, fresh] = reporter.try_emplace(node, info.who);
        if (!fresh) {
          dupreps.emplace_back(node, it->second);
          it->second = info.who;
        }
      } else if constexpr (std::is_same_v<D, tulk::delta<tulk::chg_prop_>>) {
        if (!is_error_prop(d.prop)) return;
        const auto eq = d.prop.find('=');
        // The last change to a node wins. "error=fixed" by bob is kept as "=fixed(bob)", and a
        // bare "error" as "=(bob)".
        resolution[d.node] = (eq == std::string::npos ? std::string("=") : d.prop.substr(eq)) + "(" + info.who + ")";
      }
    });
  }

  std::ostringstream js;
  js.imbue(std::locale::classic());
  js << "{\"from\":" << static_cast<std::uint32_t>(from) << ",\"to\":" << static_cast<std::uint32_t>(to);
  if (!dupreps.empty()) {
    js << ",\"dupreps\":[";
    for (std::size_t k = 0; k < dupreps.size(); ++k)
      js << (k ? "," : "") << "{\"n\":" << dupreps[k].first << ",\"u\":" << json_string(dupreps[k].second) << '}';
    js << ']';
  }
  js << ",\"stats\":[";
  bool first = true;
  // Only users with a proofread_ commit in the range get an entry; reports by anyone else show up
  // at most in dupreps.
  for (const auto& [user, nn] : examined) {
    std::map<std::string, std::uint64_t> texts;
    std::uint64_t ne = 0;
    // The visiting order of this table is unspecified, but it only feeds counters in a sorted map,
    // so the output does not depend on it.
    for (const auto& [node, who] : reporter) {
      if (who != user) continue;
      ++ne;
      auto r = resolution.find(node);
      ++texts[r == resolution.end() ? std::string("unresolved") : r->second];
    }
    std::vector<std::pair<std::string, std::uint64_t>> by_count(texts.begin(), texts.end());
    // The pairs come out of the map in text order, and the stable sort keeps that order among
    // equal counts, which makes the output repeatable.
    std::stable_sort(by_count.begin(), by_count.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    js << (first ? "" : ",") << "{\"u\":" << json_string(user) << ",\"nn\":" << nn << ",\"ne\":" << ne << ",\"d\":[";
    for (std::size_t k = 0; k < by_count.size(); ++k)
      js << (k ? "," : "") << "{\"n\":" << by_count[k].second << ",\"t\":" << json_string(by_count[k].first) << '}';
    js << "]}";
    first = false;
  }
  js << "]}";
  return std::move(js).str();
}

void vovoro_model::update_stats(std::vector<commit_stats_record>& commits, std::uint32_t& nnodes,
                                std::uint32_t& nunexamined, std::uint32_t& nends, std::uint32_t& nopen,
                                std::uint64_t& ncommits) const {
  // Resumes after the last record held, so commits must be what earlier calls for this same model
  // left behind, in ascending order.
  const std::uint32_t s = commits.empty() ? 0 : commits.back().info.id + 1;
  const std::uint32_t n = num_commits();
  // Records are appended one at a time, so those already read survive an exception. This runs
  // before _mtx is taken, which keeps slow reads from holding up the model.
  for (std::uint32_t i = s; i < n; ++i)
    read_commit(*this, i, [&](const tulk::commit_info& info, const auto& d) { commits.push_back(record_of(info, d)); });

  std::lock_guard lock(_mtx);
  // Read again under the lock to go with the node counts. It can exceed n if commits arrived
  // during the reading; their records are picked up by the next call.
  ncommits = num_commits();
  nnodes = static_cast<std::uint32_t>(_nodes.size());
  nunexamined = 0;
  nends = 0;
  nopen = 0;
  // Counts one end of the reconstruction, and counts it as open unless the node has a "state"
  // property.
  const auto end_at = [&](tulk::node_id id) {
    ++nends;
    if (!_props.count({id, "state"})) ++nopen;
  };
  for (const auto& [id, val] : _nodes) {
    if (!val.attr.examined()) ++nunexamined;
    // The low 16 bits hold the number of links. This test and the one for roots below exclude each
    // other, so no root is counted as an end twice.
    if ((val.nref & 0xffff) <= 1) end_at(id);
  }
  // Roots with two links or more end the reconstruction too.
  for (const auto& [id, val] : _props)
    if (id.key == "root" && (_nodes.at(id.node).nref & 0xffff) >= 2) end_at(id.node);
}

// ---------------------------------------------------------------- server-wide

void vovoro_stats::update(const std::string& name, const vovoro_model& model) {
  // Held while the commits are read, and the model's own mutex is taken inside it. Code that holds
  // a model's mutex must therefore not call in here.
  std::lock_guard lock(update_mtx);
  auto [it, fresh] = projects.try_emplace(name);
  Info& e = it->second;
  if (fresh) e.name = name;
  model.update_stats(e.commits, e.nnodes, e.nunexamined, e.nends, e.nopen, e.ncommits);
}

void vovoro_stats::update_end(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::uint64_t day_start, month_start;
  {
    std::lock_guard lock(tulk::MT_SAFETY_LOCKS::tmbuf);
    // localtime returns a shared buffer, hence the copy made while the lock is held.
    std::tm lt = *std::localtime(&t);
    lt.tm_hour = lt.tm_min = lt.tm_sec = 0;
    // The day must be computed before tm_mday is overwritten. For 17 May at 14:30 the two results
    // are midnight on 17 May and midnight on 1 May.
    day_start = local_ms(lt);
    lt.tm_mday = 1;
    month_start = local_ms(lt);
  }
  const std::uint64_t now_ms = tulk::to_timestamp(now);

  std::unordered_map<std::string, PerUser> per_user;
  std::vector<PerGrp> grps;
  {
    std::lock_guard lock(update_mtx);
    for (auto& [name, e] : projects) {
      // Both counts are rebuilt from the records on each call, so repeated calls do not add up.
      e.ntoday = e.nmonth = 0;
      // Runs from the newest record back and stops at the first one before this month, which
      // relies on the commit times ascending; an older time in between would hide the records
      // before it.
      for (auto r = e.commits.rbegin(); r != e.commits.rend() && r->info.when >= month_start; ++r) {
        const bool today = r->info.when >= day_start;
        ++e.nmonth;
        e.ntoday += today;
        PerUser& u = per_user[r->info.who];
        u.name = r->info.who;
        u.score_month += r->score;
        if (today) {
          u.score_day += r->score;
          u.nexamined_day += r->nexamined;
          u.nprops_day += r->nprops;
        }
      }
      // Not the structured binding itself: clang before 16 refuses to
      // capture one.
      const std::string& project = e.name;
      if (std::none_of(grps.begin(), grps.end(), [&project](const PerGrp& g) { return g.name == project; }))
        grps.push_back({e.name, e.nnodes, e.nunexamined, e.nends, e.nopen, e.ncommits, e.ntoday, e.nmonth});
    }
  }

  std::vector<PerUser> us;
  us.reserve(per_user.size());
  for (auto& [name, u] : per_user) us.push_back(std::move(u));
  // Names are unique here, so the tie-break gives a fixed order although the table they come from
  // has none.
  std::sort(us.begin(), us.end(), [](const PerUser& a, const PerUser& b) {
    return a.score_month != b.score_month ? a.score_month > b.score_month : a.name < b.name;
  });
  {
    // The month ranks must be assigned while the list is still in month order; they stay with each
    // user through the next sort.
    std::vector<double> v;
    for (const PerUser& u : us) v.push_back(u.score_month);
    const auto r = competition_ranks(v);
    for (std::size_t i = 0; i < us.size(); ++i) us[i].rank_month = r[i];
  }
  std::sort(us.begin(), us.end(), [](const PerUser& a, const PerUser& b) {
    if (a.score_day != b.score_day) return a.score_day > b.score_day;
    if (a.score_month != b.score_month) return a.score_month > b.score_month;
    return a.name < b.name;
  });
  {
    std::vector<double> v;
    for (const PerUser& u : us) v.push_back(u.score_day);
    const auto r = competition_ranks(v);
    // A user without a score today gets rank 0, meaning unranked: day scores 5, 5, 0 give 1, 1, 0.
    for (std::size_t i = 0; i < us.size(); ++i) us[i].rank_day = us[i].score_day == 0 ? 0 : r[i];
  }
  std::sort(grps.begin(), grps.end(), [](const PerGrp& a, const PerGrp& b) {
    if (a.ntoday != b.ntoday) return a.ntoday > b.ntoday;
    if (a.nmonth != b.nmonth) return a.nmonth > b.nmonth;
    return a.name < b.name;
  });

  // The lists were built outside this lock, so readers wait only for the moves and see lists and
  // timestamp from the same run.
  std::lock_guard lock(results_mtx);
  users = std::move(us);
  groups = std::move(grps);
  last_update = now_ms;
}

vovoro_stats::results_t vovoro_stats::results() const {
  std::lock_guard lock(results_mtx);
  return {last_update, users, groups};
}
