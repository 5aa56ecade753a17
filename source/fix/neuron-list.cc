/*
 * Turns the root changes of one graph apply into row signals of a flat, one-column item model. An
 * update first marks the rows that changed or went, then announces the marks from top to bottom,
 * and only then inserts new roots. The steps share the rows, the marked row numbers and the
 * node-to-row index. That index is out of date while removals are announced and is rebuilt before
 * the insertions look anything up.
 */
#include "fix/neuron-list.hh"

#include <QColor>
#include <QFont>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>

namespace tulk::fix {
namespace {

// "attach@" and an unsigned 32-bit decimal, nothing else.
std::optional<node_id> attach_target(std::string_view v) {
  constexpr std::string_view prefix = "attach@";
  if (!v.starts_with(prefix) || v.size() == prefix.size()) return std::nullopt;
  v.remove_prefix(prefix.size());
  if (v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole rest must be digits: for "attach@12x" the parse stops at the x and is refused, and
  // 4294967296 fails as out of range.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return node_id(n);
}

// A type without a name shows as its number, so 7 gives "7".
std::string type_name(std::uint32_t type) {
  switch (type) {
    case 1: return "Soma";
    case 2: return "Axon";
    case 3: return "Dendrite";
    case 4: return "Apical dendrite";
    default: return std::to_string(type);
  }
}

}  // namespace

NeuronList::NeuronList(QObject* parent) : QAbstractItemModel(parent) {}

// Also turns down indexes of other models and rows past the end, so data() and flags() can use the
// row unchecked.
bool NeuronList::valid(const QModelIndex& index) const {
  return index.isValid() && index.model() == this && index.row() >= 0 && index.column() == 0 &&
         static_cast<std::size_t>(index.row()) < _rows.size();
}

QModelIndex NeuronList::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || static_cast<std::size_t>(row) >= _rows.size() || column != 0) return {};
  // The internal id stays 0 because the row alone identifies an entry; announce_marks builds its
  // indexes the same way.
  return createIndex(row, 0, quintptr(0));
}

QModelIndex NeuronList::parent(const QModelIndex&) const { return {}; }

int NeuronList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int NeuronList::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 1; }

bool NeuronList::hasChildren(const QModelIndex& parent) const { return !parent.isValid() && !_rows.empty(); }

QVariant NeuronList::data(const QModelIndex& index, int role) const {
  if (!valid(index)) return {};
  const NeuronInfo& r = _rows[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      // The placeholder is for display only: the edit role returns the real, empty name, and the
      // font role sets it in italics.
      return r.name.empty() ? QStringLiteral("Unnamed") : QString::fromStdString(r.name);
    case Qt::DecorationRole:
      return r.complete ? QColor(0, 255, 0) : QColor(255, 0, 0);
    case Qt::EditRole:
      return QString::fromStdString(r.name);
    case Qt::FontRole: {
      QFont f;
      f.setItalic(r.name.empty());
      return f;
    }
    default:
      return {};
  }
}

Qt::ItemFlags NeuronList::flags(const QModelIndex& index) const {
  if (!valid(index)) return Qt::NoItemFlags;
  return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsUserCheckable | Qt::ItemIsEnabled |
         Qt::ItemNeverHasChildren;
}

QVariant NeuronList::headerData(int section, Qt::Orientation, int role) const {
  if (section == 0 && role == Qt::DisplayRole) return QStringLiteral("Name");
  return {};
}

void NeuronList::update(const edge_model::updater& up) {
  mark_changes(up);
  // Marks hold row numbers from before the update, so they must be used up before an insertion can
  // shift rows.
  announce_marks();
  if (!up._added_roots.empty()) add_roots(up);
}

void NeuronList::mark(std::size_t row, std::int32_t m) {
  // Only the first mark of a row queues it, so a root both renamed and finished in one apply still
  // appears once in _marked.
  if (_rows[row].mark == 0) _marked.push_back(row);
  _rows[row].mark = m;
}

// Only the rows that the apply can have changed are looked at: those of
// removed or renamed roots and of the roots whose bookkeeping was redone
// (their completeness); every row after a whole-model bookkeeping.
void NeuronList::mark_changes(const edge_model::updater& up) {
  _marked.clear();
  for (node_id n : up._removed_roots)
    if (const std::size_t row = _row_of.find(n); row != node_row_index::npos) mark(row, -1);
  for (const auto& [n, name] : up._changed_roots) {
    const std::size_t row = _row_of.find(n);
    // A removal wins over a rename; overwriting -1 here would keep the row of a root that is gone.
    if (row == node_row_index::npos || _rows[row].mark == -1) continue;
    _rows[row].name = name;
    mark(row, 1);
  }
  const auto check_complete = [&](std::size_t row) {
    NeuronInfo& r = _rows[row];
    // Must come before the lookup below, since at() throws when a removed root no longer has its
    // vertex.
    if (r.mark == -1) return;
    const std::int32_t done = up._vertices.at(r.node).finished ? 1 : 0;
    if (done != r.complete) {
      r.complete = done;
      mark(row, 1);
    }
  };
  if (up._searched_all) {
    for (std::size_t row = 0; row < _rows.size(); ++row) check_complete(row);
  } else {
    for (node_id n : up._searched_roots)
      if (const std::size_t row = _row_of.find(n); row != node_row_index::npos) check_complete(row);
  }
  // Marks were collected by kind of change, while the merging into runs and the shift by erased
  // rows need ascending row numbers.
  std::sort(_marked.begin(), _marked.end());
}

// Runs of neighbouring rows with the same mark go out as one signal, in
// row order.
void NeuronList::announce_marks() {
  static const QVector<int> roles{Qt::DisplayRole, Qt::DecorationRole, Qt::EditRole, Qt::FontRole};
  std::size_t removed = 0;  // rows erased above the run at hand
  for (std::size_t k = 0; k < _marked.size();) {
    // Old row numbers are corrected by the rows already erased. With rows 2 and 3 removed and row
    // 5 changed, the first run erases two rows, and old row 5 is then found at 3.
    const std::size_t first_old = _marked[k];
    const std::int32_t mark = _rows[first_old - removed].mark;
    std::size_t end = k + 1;
    while (end < _marked.size() && _marked[end] == _marked[end - 1] + 1 &&
           _rows[_marked[end] - removed].mark == mark)
      ++end;
    const std::size_t i = first_old - removed, n = end - k;
    const int first = static_cast<int>(i), last = static_cast<int>(i + n - 1);
    if (mark == -1) {
      beginRemoveRows(QModelIndex(), first, last);
      _rows.erase(_rows.begin() + static_cast<std::ptrdiff_t>(i), _rows.begin() + static_cast<std::ptrdiff_t>(i + n));
      endRemoveRows();
      removed += n;
    } else {
      // Back to 0, or the next update's mark() would take the row for queued already and never
      // announce it.
      for (std::size_t r = i; r < i + n; ++r) _rows[r].mark = 0;
      emit dataChanged(createIndex(first, 0, quintptr(0)), createIndex(last, 0, quintptr(0)), roles);
    }
    k = end;
  }
  _marked.clear();
  // The index cannot drop single entries, and the rows below a removal have moved, so it is built
  // anew.
  if (removed) index_rows(0);
}

// A start above 0 is enough only when the rows before it have not moved; nodes already indexed get
// their new row.
void NeuronList::index_rows(std::size_t from) {
  if (from == 0) _row_of.clear();
  _row_of.reserve(_rows.size());
  for (std::size_t row = from; row < _rows.size(); ++row) _row_of.assign(_rows[row].node, row);
}

void NeuronList::add_roots(const edge_model::updater& up) {
  // New roots that attach to another neuron, in the order they came.
  std::vector<std::pair<node_id, node_id>> attached;
  auto is_attached = [&attached](node_id r) {
    return std::any_of(attached.begin(), attached.end(), [r](const auto& e) { return e.first == r; });
  };
  for (const auto& [root, value] : up._added_roots) {
    const auto n = attach_target(value);
    // A root whose value names no node, or a node not in the graph, stays a plain row with that
    // value as its name.
    if (!n) continue;
    const auto pos = up._nodes.find(*n);
    if (pos == up._nodes.end()) continue;
    node_id target = 0;
    // A node on an edge belongs to the edge's root, otherwise to its vertex's root; with neither,
    // target stays 0 and the new root is listed as plain.
    if (pos->second.edge != 0)
      target = up._edges.at(pos->second.edge).root;
    else if (pos->second.vertex != 0)
      target = up._vertices.at(pos->second.vertex).root;
    if (target != 0 && !is_attached(root)) attached.emplace_back(root, target);
  }
  std::size_t plain = 0;
  // Counted ahead because Qt wants the final range before the rows change: 3 plain roots after 10
  // rows are announced as 10 to 12.
  for (const auto& e : up._added_roots) plain += !is_attached(e.first);
  if (plain > 0) {
    const int n = static_cast<int>(_rows.size());
    beginInsertRows(QModelIndex(), n, n + static_cast<int>(plain) - 1);
    _rows.reserve(_rows.size() + plain);
    for (const auto& [root, value] : up._added_roots)
      if (!is_attached(root)) _rows.emplace_back(std::string(value), root, up._vertices.at(root).finished);
    index_rows(static_cast<std::size_t>(n));
    endInsertRows();
  }
  // Runs after the plain roots are indexed, so a target added by the same apply is found too.
  for (const auto& [root, target] : attached) {
    const std::size_t t = _row_of.find(target);
    // With the target in row 4, a first attached root goes to row 5 and a second one also to row
    // 5, pushing the first to 6. A target without a row sends the new one to the end.
    const std::size_t p = t == node_row_index::npos ? _rows.size() : t + 1;
    const auto& v = up._vertices.at(root);
    beginInsertRows(QModelIndex(), static_cast<int>(p), static_cast<int>(p));
    _rows.emplace(_rows.begin() + static_cast<std::ptrdiff_t>(p), "   " + type_name(v.attr.type()), root,
                  v.finished);
    index_rows(p);
    endInsertRows();
  }
}

}  // namespace tulk::fix
