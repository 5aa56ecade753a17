/*
 * Blocks in a modal critical message box with a single OK button until the user dismisses it.
 */
#include "guilib/application.hh"

#include <QMessageBox>

namespace tulk {

void showError(const QString& message, QWidget* parent) {
  QMessageBox box(QMessageBox::Critical, QCoreApplication::translate("tulk::showError", "Error"), message,
                  QMessageBox::Ok, parent);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace tulk
