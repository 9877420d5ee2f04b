#pragma once
// The tool's own help window: shows an HTML topic from the folder of topics
// installed beside the program, so that help works without a web browser.
// Links between topics are followed inside the window.
#include <QDialog>
#include <QString>

class QTextBrowser;

namespace PalderSoftware {

class CHelpWindow : public QDialog {
  Q_OBJECT

 public:
  explicit CHelpWindow(QWidget* parent = nullptr);
  // Shows folder/topic, or a line saying the topic is not installed.
  void ShowTopic(const QString& folder, const QString& topic);
  QTextBrowser* Browser() const { return m_browser; }

 private:
  QTextBrowser* m_browser;
};

}  // namespace PalderSoftware
