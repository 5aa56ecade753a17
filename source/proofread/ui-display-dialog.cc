/*
 * Assembles the dialog as two framed panels stacked in one vertical layout, the close-up channel
 * with its contrast above the scale, slice sliders and Save button. setupUi creates and names the
 * widgets, then sets the label buddies, fills in the texts through retranslateUi and connects
 * slots last. retranslateUi works through the pointers setupUi stored, so it can run again later
 * but not before. Both combo boxes are left without entries here.
 */
#include "proofread/ui-display-dialog.hh"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "guilib/range-widget.hh"
#include "proofread/display-settings.hh"

namespace tulk::proofread {
namespace {

// The context string is the lookup key for translations; if it differs from the one in the
// translation files, the English source text is returned.
QString tr(const char* text) { return QCoreApplication::translate("tulk::proofread::DisplayDialog", text); }

// The name arrives as a runtime pointer, so it is converted with fromLatin1; QStringLiteral
// accepts literals only.
QFrame* panel(QWidget* parent, const char* name) {
  auto* f = new QFrame(parent);
  f->setObjectName(QString::fromLatin1(name));
  f->setFrameShape(QFrame::StyledPanel);
  f->setFrameShadow(QFrame::Raised);
  return f;
}

// Both sliders share the range 0 to MAX_SLICES, so equal handle positions mean equal counts.
QSlider* slices_slider(QWidget* parent, const char* name) {
  auto* s = new QSlider(parent);
  s->setObjectName(QString::fromLatin1(name));
  s->setOrientation(Qt::Horizontal);
  s->setMinimumWidth(96);
  s->setRange(0, MAX_SLICES);
  return s;
}

}  // namespace

void Ui_DisplayDialog::setupUi(QDialog* dialog) {
  // A name the caller has already given the dialog is kept.
  if (dialog->objectName().isEmpty()) dialog->setObjectName(QStringLiteral("tulk__proofread__DisplayDialog"));
  dialog->resize(320, 320);
  verticalLayout = new QVBoxLayout(dialog);
  verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

  frame_closeup = panel(dialog, "frame_closeup");
  verticalLayout_3 = new QVBoxLayout(frame_closeup);
  verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
  // Created without a parent; addLayout below hands it to verticalLayout_3, which then owns it.
  horizontalLayout_5 = new QHBoxLayout();
  horizontalLayout_5->setObjectName(QStringLiteral("horizontalLayout_5"));
  label_7 = new QLabel(frame_closeup);
  label_7->setObjectName(QStringLiteral("label_7"));
  horizontalLayout_5->addWidget(label_7);
  // The expanding spacer takes the spare width and pushes the combo box to the right edge.
  horizontalLayout_5->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  select_closeup = new QComboBox(frame_closeup);
  select_closeup->setObjectName(QStringLiteral("select_closeup"));
  horizontalLayout_5->addWidget(select_closeup);
  verticalLayout_3->addLayout(horizontalLayout_5);
  xfunc_closeup = new range_widget(frame_closeup);
  xfunc_closeup->setObjectName(QStringLiteral("xfunc_closeup"));
  verticalLayout_3->addWidget(xfunc_closeup);
  verticalLayout->addWidget(frame_closeup);

  frame_quality = panel(dialog, "frame_quality");
  verticalLayout_4 = new QVBoxLayout(frame_quality);
  verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
  horizontalLayout_6 = new QHBoxLayout();
  horizontalLayout_6->setObjectName(QStringLiteral("horizontalLayout_6"));
  label = new QLabel(frame_quality);
  label->setObjectName(QStringLiteral("label"));
  horizontalLayout_6->addWidget(label);
  horizontalLayout_6->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  select_scale = new QComboBox(frame_quality);
  select_scale->setObjectName(QStringLiteral("select_scale"));
  horizontalLayout_6->addWidget(select_scale);
  verticalLayout_4->addLayout(horizontalLayout_6);
  label_3 = new QLabel(frame_quality);
  label_3->setObjectName(QStringLiteral("label_3"));
  verticalLayout_4->addWidget(label_3);
  total_slices = slices_slider(frame_quality, "total_slices");
  verticalLayout_4->addWidget(total_slices);
  label_2 = new QLabel(frame_quality);
  label_2->setObjectName(QStringLiteral("label_2"));
  verticalLayout_4->addWidget(label_2);
  shown_slices = slices_slider(frame_quality, "shown_slices");
  verticalLayout_4->addWidget(shown_slices);
  button_box = new QDialogButtonBox(frame_quality);
  button_box->setObjectName(QStringLiteral("button_box"));
  button_box->setOrientation(Qt::Horizontal);
  button_box->setStandardButtons(QDialogButtonBox::Save);
  // Save starts greyed out, and nothing in setupUi enables it.
  button_box->setEnabled(false);
  verticalLayout_4->addWidget(button_box);
  verticalLayout->addWidget(frame_quality);

  // A buddy turns the & in a label into a shortcut that focuses the buddy: Alt+C on "&Close-up:"
  // reaches select_closeup. Without one the & would show as plain text.
  label_7->setBuddy(select_closeup);
  label->setBuddy(select_scale);
  label_3->setBuddy(total_slices);
  label_2->setBuddy(shown_slices);
  retranslateUi(dialog);
  // Matches slots called on_<object name>_<signal> against existing children, so it has to follow
  // the creation and naming of the widgets.
  QMetaObject::connectSlotsByName(dialog);
}

void Ui_DisplayDialog::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(tr("Display Settings"));
  label_7->setText(tr("&Close-up:"));
  label->setText(tr("Scale &factor:"));
  label_3->setText(tr("&Total slices:"));
  label_2->setText(tr("&Shown slices:"));
}

}  // namespace tulk::proofread
