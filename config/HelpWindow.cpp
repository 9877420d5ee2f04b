/*
 * Shows help topics in a modeless dialog holding a text browser that loads an HTML file from a
 * local folder. When the file is absent, it shows a generated HTML line instead.
 */
#include "config/HelpWindow.h"

#include <QDir>
#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

CHelpWindow::CHelpWindow(QWidget* parent) : QDialog(parent), m_browser(new QTextBrowser) {
  setWindowTitle(Q(kHelpCaption));
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_browser);
  m_browser->setOpenLinks(true);
  // Links are followed by the browser itself inside the window rather than being passed to the
  // system.
  m_browser->setOpenExternalLinks(false);
  resize(520, 480);
}

void CHelpWindow::ShowTopic(const QString& folder, const QString& topic) {
  const QString path = QDir(folder).filePath(topic);
  if (QFileInfo(path).isFile()) {
    m_browser->setSource(QUrl::fromLocalFile(path));
  } else {
    // Both names are HTML-escaped because they are inserted into markup.
    m_browser->setHtml(Q(kHelpMissing).arg(topic.toHtmlEscaped(), folder.toHtmlEscaped()));
  }
  show();
  // raise and activateWindow bring an already open window to the front when a second topic is
  // asked for.
  raise();
  activateWindow();
}

}  // namespace PalderSoftware
