/*
 * Maps the list's current row to a state string through one fixed table; a row outside the table
 * means no choice.
 */
#include "fix/error-state-dialog.hh"

#include <array>

namespace tulk {
namespace {

// Indexed by list row, so its order must match the form's: row 2 gives "fixed".
constexpr std::array<const char*, 6> kStates{"", "invalid", "fixed", "wontfix", "redundant", "deferred"};

}  // namespace

ErrorStateDialog::ErrorStateDialog(QWidget* parent) : QDialog(parent) { _ui.setupUi(this); }

const char* ErrorStateDialog::state_of_row(int row) {
  return row >= 0 && row < static_cast<int>(kStates.size()) ? kStates[static_cast<std::size_t>(row)] : nullptr;
}

void ErrorStateDialog::disable_rows(std::initializer_list<int> rows) {
  // item() returns null for a row the list lacks, which is skipped.
  for (int r : rows)
    if (QListWidgetItem* item = _ui.list->item(r)) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
}

std::optional<std::string> ErrorStateDialog::state() const {
  const char* s = state_of_row(_ui.list->currentRow());
  // Row 0 passes this test and yields an engaged, empty string, distinct from nullopt.
  if (!s) return std::nullopt;
  return std::string(s);
}

void ErrorStateDialog::on_button_box_accepted() { accept(); }
void ErrorStateDialog::on_button_box_rejected() { reject(); }
void ErrorStateDialog::on_list_itemActivated(QListWidgetItem*) { accept(); }

}  // namespace tulk
