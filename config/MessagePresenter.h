#pragma once
// How the tool shows a message box: one OK button, a caption, a text and an
// icon. The window and its pages show every box through one presenter, which
// tests replace to see what would have been shown.
#include <QString>

#include <memory>

class QMessageBox;
class QWidget;

namespace PalderSoftware {

enum class MessageIcon { None, Information, Warning };

class IMessagePresenter {
 public:
  virtual ~IMessagePresenter() = default;
  // Returns once the user has closed the box.
  virtual void Show(QWidget* owner, const QString& caption, const QString& text, MessageIcon icon) = 0;
};

class CMessageBoxPresenter : public IMessagePresenter {
 public:
  void Show(QWidget* owner, const QString& caption, const QString& text, MessageIcon icon) override;
  // The box Show runs, not yet shown.
  static std::unique_ptr<QMessageBox> Build(QWidget* owner, const QString& caption, const QString& text,
                                            MessageIcon icon);
};

}  // namespace PalderSoftware
