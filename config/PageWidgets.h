#pragma once
// Small helpers the pages build their controls with: a control carries its
// numeric identifier as its object name ("1011"), and a read-only text
// without a frame reads like a label but can be selected and copied.
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QString>

namespace PalderSoftware {

template <class Widget>
Widget* WithId(Widget* widget, int id) {
  widget->setObjectName(QString::number(id));
  return widget;
}

inline QLineEdit* AddReadOnlyRow(QFormLayout* form, const QString& label, int id) {
  auto* edit = WithId(new QLineEdit, id);
  edit->setReadOnly(true);
  edit->setFrame(false);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  edit->setPalette(palette);
  auto* caption = new QLabel(label);
  caption->setBuddy(edit);
  form->addRow(caption, edit);
  return edit;
}

}  // namespace PalderSoftware
