/*
 * Builds the About page from the identity group and a four-column list of IDE files, and refills
 * the list each time the page is activated. ReadIdes runs on the control worker's thread and
 * copies the RPC array into an IdeList. The completion runs back on the page's thread and either
 * shows the failure in a warning box or replaces the rows. The refreshed signal is emitted on both
 * paths.
 */
#include "config/AboutPage.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <optional>
#include <vector>

#include "config/AboutIdentity.h"
#include "config/ControlWorker.h"
#include "config/IdentityLines.h"
#include "config/MessagePresenter.h"
#include "config/PageWidgets.h"
#include "config/TimeText.h"
#include "config/VexconfTexts.h"

namespace PalderSoftware {

using namespace VexconfTexts;

namespace {

// Carries the result across threads: either the failure message when the call threw, or the IDEs
// that were read.
struct IdeList {
  std::optional<std::string> failure;
  std::vector<SophosIDEDetails> ides;
};

IdeList ReadIdes(IVexfetchControl& control) {
  IdeList list;
  RPCClient::TRPCClientArray<SophosIDEDetails> details;
  // A false answer is not reported: the list shows what came back.
  list.failure = CControlWorker::Failure([&] {
    control.GetSophosIDEDetails(details);
    // Rows copied before a throw stay in ides, but the completion ignores them once failure is
    // set.
    for (std::uint64_t i = 0; i < details.Count(); ++i) list.ides.push_back(details[i]);
  });
  return list;
}

// Minimum widths in pixels for the name, type, state and date columns, in header order.
constexpr int kColumnWidths[] = {120, 40, 60, 120};

}  // namespace

CAboutPage::CAboutPage(CControlWorker& worker, IMessagePresenter& presenter, QWidget* parent)
    : CVexconfPage(parent), m_worker(worker), m_presenter(presenter) {
  // The identity is computed here only for the group caption; IdentityLines builds its own copy
  // for the labels.
  auto* aboutBox = WithId(new QGroupBox(VexconfIdentity().group), 1031);
  auto* aboutLayout = new QVBoxLayout(aboutBox);
  aboutLayout->addLayout(IdentityLines());

  auto* listBox = new QGroupBox(Q(kIdeListGroup));
  auto* listLayout = new QVBoxLayout(listBox);
  m_ides = WithId(new QTreeWidget, 1034);
  m_ides->setRootIsDecorated(false);
  m_ides->setSelectionMode(QAbstractItemView::SingleSelection);
  m_ides->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_ides->setSortingEnabled(false);
  m_ides->setHeaderLabels({Q(kNameColumn), Q(kTypeColumn), Q(kStateColumn), Q(kDateColumn)});
  for (int column = 0; column < 4; ++column) m_ides->setColumnWidth(column, kColumnWidths[column]);
  listLayout->addWidget(m_ides);

  auto* page = new QVBoxLayout(this);
  page->addWidget(aboutBox);
  // A stretch factor of 1 gives the list all the spare height.
  page->addWidget(listBox, 1);
}

const char* CAboutPage::HelpTopic() const { return kAboutTopic; }

void CAboutPage::OnSetActive() { RefreshIdeList(); }

void CAboutPage::RefreshIdeList() {
  m_worker.Run<IdeList>(this, ReadIdes, [this](IdeList& list) {
    if (list.failure) {
      // On failure the old rows stay untouched. Show blocks until the box is closed, so refreshed
      // is emitted only after the user dismisses it.
      m_presenter.Show(this, Q(kAppTitle), Q(*list.failure), MessageIcon::Warning);
      emit refreshed();
      return;
    }
    // clear drops every earlier row, so the list reflects this answer alone, even when that answer
    // is empty.
    m_ides->clear();
    for (const SophosIDEDetails& ide : list.ides) {
      auto* row = new QTreeWidgetItem(m_ides);
      row->setText(0, Q(ide.name));
      row->setText(1, Q(ide.type));
      row->setText(2, Q(ide.state));
      row->setText(3, Q(LocalTimeText(ide.releaseDate, kLongDate)));
    }
    // Columns grow to show their texts whole, never below their set widths.
    for (int column = 0; column < 4; ++column) {
      // A resize can shrink a column below its minimum, so the minimum is restored afterwards.
      m_ides->resizeColumnToContents(column);
      if (m_ides->columnWidth(column) < kColumnWidths[column]) m_ides->setColumnWidth(column, kColumnWidths[column]);
    }
    emit refreshed();
  });
}

}  // namespace PalderSoftware
