// The neuron list over a real graph model: each apply's root changes turn
// into row insertions, changes and removals, watched by Qt's model tester.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QColor>
#include <QFont>
#include <QSignalSpy>

#include <string>
#include <vector>

#include "fix/neuron-list.hh"
#include "load-testing.hh"

namespace {

using namespace load_testing;
using tulk::fix::NeuronList;
using tulk::node_id;

tulk::node_attr typed(double x, double y, int type) { return {x, y, 0, 1.0, type}; }

class NeuronListTest : public ::testing::Test {
 protected:
  // Stages one delta, applies it and hands the updater to the list.
  template <class K>
  void apply(node_id first, tulk::delta<K> d) {
    tulk::edge_model::updater up(model);
    ASSERT_TRUE(model.load<K>(first, std::move(d)));
    ASSERT_TRUE(up.apply());
    list.update(up);
  }
  // A chain of n nodes from first along y = row.
  void chain(node_id first, int n, double row, int type = 2) {
    std::vector<tulk::node_attr> pts;
    for (int i = 0; i < n; ++i) pts.push_back(typed(i, row, type));
    apply(first, edge{{}, {}, pts});
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int r = 0; r < list.rowCount(); ++r) out.push_back(list.data(list.index(r, 0), Qt::DisplayRole).toString().toStdString());
    return out;
  }

  tulk::edge_model model;
  NeuronList list;
  QAbstractItemModelTester tester{&list, QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(NeuronListTest, AnEmptyModelHasNoRowsAndAHeader) {
  EXPECT_EQ(list.rowCount(), 0);
  EXPECT_FALSE(list.hasChildren());
  EXPECT_EQ(list.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Name");
  EXPECT_EQ(list.headerData(0, Qt::Vertical, Qt::DisplayRole).toString(), "Name");
  EXPECT_FALSE(list.headerData(1, Qt::Horizontal, Qt::DisplayRole).isValid());
  EXPECT_FALSE(list.index(0, 0).isValid());
}

TEST_F(NeuronListTest, AddRenameCompleteAndRemoveKeepRowsInPlace) {
  chain(10, 3, 0);
  chain(20, 3, 1);
  chain(30, 3, 2);
  QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
  apply(0, prop{{10, 0}, {}, "root=first"});
  apply(0, prop{{20, 0}, {}, "root"});
  apply(0, prop{{30, 0}, {}, "root=third"});
  EXPECT_EQ(inserted.count(), 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "Unnamed", "third"}));
  // An empty name: "Unnamed" in italics, the empty text to edit.
  const QModelIndex unnamed = list.index(1, 0);
  EXPECT_TRUE(list.data(unnamed, Qt::FontRole).value<QFont>().italic());
  EXPECT_EQ(list.data(unnamed, Qt::EditRole).toString(), "");
  EXPECT_FALSE(list.data(list.index(0, 0), Qt::FontRole).value<QFont>().italic());
  EXPECT_EQ(list.data(list.index(0, 0), Qt::DecorationRole).value<QColor>(), QColor(255, 0, 0));
  EXPECT_EQ(list.flags(unnamed), Qt::ItemFlags(0xb3));
  EXPECT_EQ(list.get_node(2), 30u);

  QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
  apply(0, chg{20, "root=second"});
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(changed[0][1].toModelIndex().row(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "second", "third"}));

  // Two adjacent neurons gone in one change: one removal of both rows.
  QSignalSpy removed(&list, &QAbstractItemModel::rowsRemoved);
  apply(0, del{{{10, "root"}, {20, "root"}}, {}});
  ASSERT_EQ(removed.count(), 1);
  EXPECT_EQ(removed[0][1].toInt(), 0);
  EXPECT_EQ(removed[0][2].toInt(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"third"}));
}

// Changes after rows moved (one removed above, one attached above) still
// land on their neuron's row.
TEST_F(NeuronListTest, ChangesFindTheirRowAfterRowsAboveMoved) {
  chain(10, 3, 0);
  chain(20, 3, 1);
  chain(30, 3, 2);
  apply(0, prop{{10, 0}, {}, "root=first"});
  apply(0, prop{{20, 0}, {}, "root=second"});
  apply(0, prop{{30, 0}, {}, "root=third"});
  apply(0, del{{{20, "root"}}, {}});
  QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
  apply(0, chg{30, "root=last"});
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);
  EXPECT_EQ(names(), (std::vector<std::string>{"first", "last"}));

  chain(40, 2, 7);
  apply(0, prop{{40, 0}, {}, "root=attach@11"});
  ASSERT_EQ(names(), (std::vector<std::string>{"first", "   Axon", "last"}));
  apply(0, prop{{32, 0}, {}, "state=end"});
  apply(0, prop{{30, 0}, {}, "state=end"});
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed[1][0].toModelIndex().row(), 2);
  EXPECT_EQ(list.data(list.index(2, 0), Qt::DecorationRole).value<QColor>(), QColor(0, 255, 0));
  EXPECT_EQ(list.data(list.index(0, 0), Qt::DecorationRole).value<QColor>(), QColor(255, 0, 0));
  EXPECT_EQ(list.get_node(2), 30u);
}

TEST_F(NeuronListTest, AnEndStateOnTheLastOpenEndTurnsTheRowGreen) {
  chain(10, 3, 0);
  apply(0, prop{{10, 0}, {}, "root=n"});
  ASSERT_EQ(list.rowCount(), 1);
  EXPECT_EQ(list.data(list.index(0, 0), Qt::DecorationRole).value<QColor>(), QColor(255, 0, 0));
  QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
  // The root is an open end too: one state leaves the neuron open.
  apply(0, prop{{12, 0}, {}, "state=end"});
  EXPECT_EQ(changed.count(), 0);
  apply(0, prop{{10, 0}, {}, "state=end"});
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(list.data(list.index(0, 0), Qt::DecorationRole).value<QColor>(), QColor(0, 255, 0));
}

TEST_F(NeuronListTest, AttachmentsSitBelowTheirNeuron) {
  chain(1, 11, 0);  // nodes 1..11, 6 inside the edge
  apply(0, prop{{1, 0}, {}, "root=main"});
  chain(30, 2, 5);
  apply(0, prop{{30, 0}, {}, "root=last"});
  // Node 17 of the issue is our inner node 6, in neuron 1.
  chain(40, 2, 7, 2);
  QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
  apply(0, prop{{40, 0}, {}, "root=attach@6"});
  ASSERT_EQ(inserted.count(), 1);  // no plain rows announced
  EXPECT_EQ(inserted[0][1].toInt(), 1);
  chain(50, 2, 8, 0);
  apply(0, prop{{50, 0}, {}, "root=attach@0006"});
  chain(60, 2, 9, 7);
  apply(0, prop{{60, 0}, {}, "root=attach@1"});
  EXPECT_EQ(names(), (std::vector<std::string>{"main", "   7", "   0", "   Axon", "last"}));
  EXPECT_EQ(list.get_node(3), 40u);
}

TEST_F(NeuronListTest, MalformedAttachmentsArePlainRowsAtTheEnd) {
  chain(1, 11, 0);
  apply(0, prop{{1, 0}, {}, "root=main"});
  const char* values[] = {"attach@", "attach@3-4", "attach@3x", "attach@4294967296", "attach@+3", "attach@99"};
  std::uint32_t n = 100;
  std::vector<std::string> expected{"main"};
  for (const char* v : values) {
    chain(n, 2, n);
    apply(0, prop{{n, 0}, {}, std::string("root=") + v});
    expected.push_back(v);
    n += 10;
  }
  EXPECT_EQ(names(), expected);
}

TEST_F(NeuronListTest, AnAttachmentOfANeuronWithoutRowIsAppended) {
  chain(1, 5, 0);  // no root: no row
  chain(40, 2, 7, 3);
  apply(0, prop{{40, 0}, {}, "root=attach@3"});
  // Node 3 lies in no neuron: a plain row with its value.
  EXPECT_EQ(names(), (std::vector<std::string>{"attach@3"}));
}

}  // namespace

int main(int argc, char** argv) {
  // The model needs no drawing; Qt's offscreen platform would keep its
  // screen and cursor past the application (a leak at exit), the minimal
  // one frees them.
  qputenv("QT_QPA_PLATFORM", "minimal");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
