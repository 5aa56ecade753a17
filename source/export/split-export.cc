/*
 * Splits the graph's trees into groups and writes one SWC file for each. A Cache records the walk
 * as a list of items and notes the root of every node; form_groups() then joins trees into groups,
 * and save_swc_split() sorts the items by group and replays them into the files. form_groups()
 * empties cache.roots and redirects cache.tree from tree roots to group roots, so it runs once,
 * after the walk and before the items are distributed.
 */
#include "export/split-export.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/invariant.hh"
#include "corelib/print.hh"
#include "export/exporter.hh"
#include "export/swc-file.hh"
#include "export/swc-walk.hh"

namespace tulk::exporter {
namespace {

// Leaves room for the number, the `@` and the extension under the usual 255-byte limit of a file
// name.
constexpr std::size_t max_name_bytes = 200;
// Parts of a group's code: 1000 is the base when only other groups hold raised trees, and 10 or 5
// is put on top. The code modulo 1000 gives the kind back, and ascending codes give the file
// order.
constexpr std::int32_t raised_elsewhere = 1000, gathering = 10, joined = 5;

// The folder, made one level deep when missing, as an open descriptor.
int open_folder(const std::string& path) {
  // EEXIST also covers a plain file of that name; O_DIRECTORY below makes the open fail on it.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) report("`", path, "': ", std::strerror(errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) report("`", path, "': ", std::strerror(errno));
  return fd;
}

// Owns the descriptor; a copy would close it twice.
class Folder {
 public:
  explicit Folder(const std::string& path) : _fd(open_folder(path)) {}
  ~Folder() { ::close(_fd); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int fd() const noexcept { return _fd; }
  // The renames made durable.
  void sync() const noexcept { ::fsync(_fd); }

 private:
  int _fd;
};

// Every root reachable from r through the join pairs (sorted by first).
std::vector<node_id> trees_of(node_id r, const std::vector<std::pair<node_id, node_id>>& joins) {
  // `seen` keeps cycles and repeated pairs from queueing a root again. With pairs (1,4), (4,1),
  // (4,7) and (7,4), starting at 1 finds 1, 4 and 7.
  std::vector<node_id> found{r}, todo{r};
  std::unordered_set<node_id> seen{r};
  while (!todo.empty()) {
    const node_id t = todo.back();
    todo.pop_back();
    auto it = std::lower_bound(joins.begin(), joins.end(), std::pair<node_id, node_id>{t, 0});
    for (; it != joins.end() && it->first == t; ++it)
      if (seen.insert(it->second).second) {
        found.push_back(it->second);
        todo.push_back(it->second);
      }
  }
  return found;
}

}  // namespace

// A parent must be recorded before its children: a child copies the parent's root, so one lookup
// leads from any node to its root. A duplicate id fails the check on the insert.
void Cache::node(node_id id, node_id parent, node_attr attr) {
  if (parent != 0) {
    const auto p = tree.find(parent);
    TULK_INVARIANT(p!=tree.end());
    const node_id root = p->second;
    TULK_INVARIANT(tree.emplace(id, root).second);
  } else {
    TULK_INVARIANT(roots.emplace(id, std::nullopt).second);
    TULK_INVARIANT(tree.emplace(id, id).second);
  }
  items.emplace_back(id, Node{parent, attr});
}

// Stored in both directions so that trees_of() can cross the join from either side. The item is
// filed under a, whose group then also holds b.
void Cache::loop(node_id a, node_id b) {
  const auto ta = tree.find(a), tb = tree.find(b);
  TULK_INVARIANT(ta!=tree.end() && tb!=tree.end());
  joins.emplace_back(ta->second, tb->second);
  joins.emplace_back(tb->second, ta->second);
  items.emplace_back(a, b);
}

// "root" names a tree and is accepted once, on the root node only; "raise" on any node marks its
// whole tree. Both are kept as items too, like other annotations.
void Cache::annot(node_id id, const char* key, const char* value) {
  const std::string_view k(key);
  if (k == "root") {
    const auto r = roots.find(id);
    TULK_INVARIANT(r!=roots.end() && !r->second);
    r->second = value;
  } else if (k == "raise") {
    const auto t = tree.find(id);
    TULK_INVARIANT(t!=tree.end());
    raised.insert(t->second);
  }
  items.emplace_back(id, Annot{key, value});
}

std::vector<Group> form_groups(Cache& cache) {
  node_id slot[2] = {0, 0};  // plain, raised gathering roots
  // Unnamed trees are tied to the first unnamed one of their kind: plain roots 2, 5 and 9 give the
  // pairs 2-5 and 2-9. A named tree gets in only through a recorded join.
  for (const auto& [r, name] : cache.roots) {
    if (name) continue;
    node_id& s = slot[cache.raised.contains(r) ? 1 : 0];
    if (s == 0) {
      s = r;
    } else {
      cache.joins.emplace_back(s, r);
      cache.joins.emplace_back(r, s);
    }
  }
  // trees_of() searches by bisection, so the sort has to follow the last pair added.
  std::sort(cache.joins.begin(), cache.joins.end());

  std::vector<Group> groups;
  std::unordered_map<node_id, std::size_t> group_of;  // root -> index
  while (!cache.roots.empty()) {
    const node_id r = cache.roots.begin()->first;  // the smallest left, so its group's smallest
    const std::vector<node_id> trees = trees_of(r, cache.joins);
    const bool any_raised =
        std::any_of(trees.begin(), trees.end(), [&](node_id t) { return cache.raised.contains(t); });
    // When nothing is raised, all groups start at 0; otherwise those without a raised tree start
    // at 1000 and sort behind.
    std::int32_t code = cache.raised.empty() || any_raised ? 0 : raised_elsewhere;
    std::string name;
    if (std::any_of(trees.begin(), trees.end(), [&](node_id t) { return t == slot[0] || t == slot[1]; })) {
      code += gathering;
    } else if (trees.size() > 1) {
      code |= joined;
    } else {
      name = cache.roots.at(r).value_or(std::string());
    }
    // Erasing the whole group lets the outer loop advance and keeps a tree from landing in two
    // groups.
    for (node_id t : trees) {
      cache.roots.erase(t);
      group_of.emplace(t, groups.size());
    }
    groups.push_back({r, trees.size(), std::move(name), code, 0});
  }
  // Must run before the sort, because group_of holds positions in the unsorted vector.
  for (auto& [n, t] : cache.tree) {
    const auto g = group_of.find(t);
    TULK_INVARIANT(g!=group_of.end());
    t = groups[g->second].root;
    ++groups[g->second].nodes;
  }
  // Larger groups come first within a code. The root id settles ties, so the numbering does not
  // depend on the sort.
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.code != b.code) return a.code < b.code;
    if (a.nodes != b.nodes) return a.nodes > b.nodes;
    return a.root < b.root;
  });
  return groups;
}

// Makes a tree name usable as part of a file name: ".a/b" becomes "_.a_b" and an empty name
// becomes "_".
std::string file_name_part(std::string_view name) {
  std::string s;
  if (name.empty() || name.front() == '.') s += '_';
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    s += c == '/' || u < 0x20 || u == 0x7f ? '_' : c;
  }
  if (s.size() > max_name_bytes) {
    // Steps back over UTF-8 continuation bytes so no character is cut in half: a two-byte one at
    // 199 and 200 is dropped whole.
    std::size_t cut = max_name_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

std::string split_file_name(const Group& g, std::size_t pos, bool gzip) {
  char number[32];
  std::snprintf(number, sizeof number, "%03zu", pos);
  std::string s = g.code >= raised_elsewhere ? "999" : "";
  s += number;
  if (g.code % raised_elsewhere == gathering)
    s += "-JUNK";
  else if (g.trees < 2)
    s += "@" + file_name_part(g.name);
  else
    s += "-" + std::to_string(g.trees) + "-TREES";
  s += gzip ? ".swc.gz" : ".swc";
  return s;
}

void Exporter::save_swc_split() {
  Cache cache;
  {
    // The read lock covers only the walk; grouping and writing work from the cache.
    const auto view = _model.lock_read();
    save_swc_impl(cache, view);
  }
  const std::vector<Group> groups = form_groups(cache);

  // The items of each group in walk order, bucketed in one pass.
  std::unordered_map<node_id, std::size_t> place;
  for (std::size_t i = 0; i < groups.size(); ++i) place.emplace(groups[i].root, i);
  std::vector<std::vector<std::size_t>> members(groups.size());
  for (std::size_t i = 0; i < cache.items.size(); ++i) {
    // After form_groups() this lookup yields the group's root, the key of `place`.
    const auto t = cache.tree.find(cache.items[i].id);
    TULK_INVARIANT(t!=cache.tree.end());
    members[place.at(t->second)].push_back(i);
  }

  const Folder folder(_args.output);
  const std::string comment = swc_comment();
  const output_file_options opts = swc_file_options(_args.compress);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    with_swc_errors([&] {
      write_output_file_at(folder.fd(), split_file_name(groups[g], g, _args.compress), opts, [&](std::ostream& os) {
        fill_swc(os, comment, [&](swc_output& out) {
          for (const std::size_t i : members[g]) {
            Cache::Item& item = cache.items[i];
            // Replays the item by its kind. Indices were collected in walk order, so a parent is
            // written before its children.
            std::visit(Cache::Replay{out, item.id}, item.what);
            item.id = 0;
          }
        });
      });
    });
  }
  folder.sync();
}

}  // namespace tulk::exporter
