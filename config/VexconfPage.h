#pragma once
// One page of the window: told when it becomes and stops being the current
// tab, names its help topic, says whether the user has changed it, and
// applies its changes when the window's OK or Apply asks.
#include <QWidget>

#include <functional>

namespace PalderSoftware {

class CVexconfPage : public QWidget {
  Q_OBJECT

 public:
  using QWidget::QWidget;

  virtual void OnSetActive() {}
  virtual void OnKillActive() {}
  virtual const char* HelpTopic() const = 0;
  // Stores the page's changes; done(true) once stored (or when there is
  // nothing to store), done(false) when refused: a message box has said why.
  virtual void Apply(std::function<void(bool)> done) { done(true); }

  bool IsModified() const { return m_modified; }
  void SetModified(bool modified);

 signals:
  void modifiedChanged(bool modified);

 private:
  bool m_modified = false;
};

}  // namespace PalderSoftware
