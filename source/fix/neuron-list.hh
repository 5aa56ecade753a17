// tulk::fix::NeuronList: the item model of the window's neuron list, one
// row per "root" property (a neuron), kept in step with the graph model
// change by change: update() reads the root changes of the apply that just
// ran and announces each insertion, removal and change, so the view keeps
// its selection and scroll position. It looks only at the rows the apply
// can have changed (a rename among many neurons costs one row). Rows are never sorted; a new root
// "attach@<node>" of another neuron becomes an indented row named after its
// node type, right below that neuron's row.
//
//   tulk::edge_model::updater up(model);
//   if (up.apply()) list.update(up);    // GUI thread, the updater held
//
// Ownership: a QObject child of the window. Threads: GUI thread only;
// update() runs under the updater's exclusive lock.
// Errors: a root without its vertex or a position naming a missing edge
// or vertex throws std::out_of_range from update() (a broken model).
#pragma once

#include <QAbstractItemModel>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fix/graph/edge-model.hh"
#include "fix/node-row-index.hh"

namespace tulk::fix {

class NeuronList : public QAbstractItemModel {
  Q_OBJECT

 public:
  struct NeuronInfo {
    NeuronInfo(std::string&& n, node_id root, bool done) : name(std::move(n)), node(root), complete(done ? 1 : 0) {}
    std::string name;
    node_id node;
    std::int32_t complete;
    std::int32_t mark = 0;  // 0 unchanged, 1 changed, -1 removed; inside update only
  };

  explicit NeuronList(QObject* parent = nullptr);

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& index) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  void update(const edge_model::updater& up);
  // Rows must exist.
  node_id get_node(std::size_t row) const { return _rows[row].node; }
  const std::string& get_name(std::size_t row) const { return _rows[row].name; }

 private:
  bool valid(const QModelIndex& index) const;
  void mark_changes(const edge_model::updater& up);
  void mark(std::size_t row, std::int32_t m);
  void announce_marks();
  void add_roots(const edge_model::updater& up);
  // _row_of for the rows from `from` on (all anew from 0).
  void index_rows(std::size_t from);

  std::vector<NeuronInfo> _rows;
  // Each row's root node to its row; the rows marked inside update.
  node_row_index _row_of;
  std::vector<std::size_t> _marked;
};

}  // namespace tulk::fix
