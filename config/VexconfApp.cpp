#include "config/VexconfApp.h"

#include "config/MessagePresenter.h"
#include "config/Screenshots.h"
#include "config/VexconfDlg.h"
#include "config/VexconfTexts.h"
#include "config/VexfetchControl.h"
#include "rpc/RPCException.h"

namespace PalderSoftware {

using namespace VexconfTexts;

namespace {

// The client's code for a call the service did not answer within the
// client's deadline: the service is there, but busy.
constexpr DWORD kCallTimedOut = 1460;

}  // namespace

bool CVexconfApp::ConnectionTest() {
  try {
    std::wstring engineVersion, datVersion;
    std::int32_t threats = 0;
    std::int64_t released = 0;
    m_control.GetSophosVersionInfo(engineVersion, datVersion, threats, released);
    return true;
  } catch (const CRPCException& e) {
    if (e.Code() == kCallTimedOut) return true;
    m_presenter.Show(nullptr, Q(kAppTitle), Q(kConnectFailed), MessageIcon::Warning);
    return false;
  }
}

int CVexconfApp::Run(const QString& screenshotFolder) {
  if (!ConnectionTest()) return 1;
  CVexconfDlg window(m_control, m_presenter);
  if (!screenshotFolder.isEmpty()) return TakeScreenshots(window, screenshotFolder);
  window.exec();
  return 0;
}

}  // namespace PalderSoftware
