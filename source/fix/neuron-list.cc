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
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return node_id(n);
}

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

bool NeuronList::valid(const QModelIndex& index) const {
  return index.isValid() && index.model() == this && index.row() >= 0 && index.column() == 0 &&
         static_cast<std::size_t>(index.row()) < _rows.size();
}

QModelIndex NeuronList::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || row < 0 || static_cast<std::size_t>(row) >= _rows.size() || column != 0) return {};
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
  announce_marks();
  if (!up._added_roots.empty()) add_roots(up);
}

void NeuronList::mark_changes(const edge_model::updater& up) {
  for (node_id n : up._removed_roots) {
    auto it = std::find_if(_rows.begin(), _rows.end(), [n](const NeuronInfo& r) { return r.node == n; });
    if (it != _rows.end()) it->mark = -1;
  }
  for (NeuronInfo& r : _rows) {
    if (r.mark == -1) continue;
    const auto& changed = up._changed_roots;
    auto c = std::find_if(changed.begin(), changed.end(), [&r](const auto& e) { return e.first == r.node; });
    if (c != changed.end()) {
      r.name = c->second;
      r.mark = 1;
    }
    const std::int32_t done = up._vertices.at(r.node).finished ? 1 : 0;
    if (done != r.complete) {
      r.complete = done;
      r.mark = 1;
    }
  }
}

void NeuronList::announce_marks() {
  static const QVector<int> roles{Qt::DisplayRole, Qt::DecorationRole, Qt::EditRole, Qt::FontRole};
  std::size_t i = 0;
  while (i < _rows.size()) {
    const std::int32_t mark = _rows[i].mark;
    if (mark == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < _rows.size() && _rows[end].mark == mark) ++end;
    const int first = static_cast<int>(i), last = static_cast<int>(end - 1);
    if (mark == -1) {
      beginRemoveRows(QModelIndex(), first, last);
      _rows.erase(_rows.begin() + static_cast<std::ptrdiff_t>(i), _rows.begin() + static_cast<std::ptrdiff_t>(end));
      endRemoveRows();
      continue;
    }
    for (std::size_t k = i; k < end; ++k) _rows[k].mark = 0;
    emit dataChanged(createIndex(first, 0, quintptr(0)), createIndex(last, 0, quintptr(0)), roles);
    i = end;
  }
}

void NeuronList::add_roots(const edge_model::updater& up) {
  // New roots that attach to another neuron, in the order they came.
  std::vector<std::pair<node_id, node_id>> attached;
  auto is_attached = [&attached](node_id r) {
    return std::any_of(attached.begin(), attached.end(), [r](const auto& e) { return e.first == r; });
  };
  for (const auto& [root, value] : up._added_roots) {
    const auto n = attach_target(value);
    if (!n) continue;
    const auto pos = up._nodes.find(*n);
    if (pos == up._nodes.end()) continue;
    node_id target = 0;
    if (pos->second.edge != 0)
      target = up._edges.at(pos->second.edge).root;
    else if (pos->second.vertex != 0)
      target = up._vertices.at(pos->second.vertex).root;
    if (target != 0 && !is_attached(root)) attached.emplace_back(root, target);
  }
  std::size_t plain = 0;
  for (const auto& e : up._added_roots) plain += !is_attached(e.first);
  if (plain > 0) {
    const int n = static_cast<int>(_rows.size());
    beginInsertRows(QModelIndex(), n, n + static_cast<int>(plain) - 1);
    _rows.reserve(_rows.size() + plain);
    for (const auto& [root, value] : up._added_roots)
      if (!is_attached(root)) _rows.emplace_back(std::string(value), root, up._vertices.at(root).finished);
    endInsertRows();
  }
  for (const auto& [root, target] : attached) {
    auto it = std::find_if(_rows.begin(), _rows.end(), [t = target](const NeuronInfo& r) { return r.node == t; });
    const std::size_t p = it == _rows.end() ? _rows.size() : static_cast<std::size_t>(it - _rows.begin()) + 1;
    const auto& v = up._vertices.at(root);
    beginInsertRows(QModelIndex(), static_cast<int>(p), static_cast<int>(p));
    _rows.emplace(_rows.begin() + static_cast<std::ptrdiff_t>(p), "   " + type_name(v.attr.type()), root,
                  v.finished);
    endInsertRows();
  }
}

}  // namespace tulk::fix
