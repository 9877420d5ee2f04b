/*
 * Runs control calls on a dedicated thread by queueing them to a context object that lives there,
 * then queues each completion back to the worker's own thread. The outstanding counter is changed
 * only on the worker's thread, and idle fires when the counter returns to zero.
 */
#include "config/ControlWorker.h"

#include <exception>

#include "common/base/ExceptionBase.h"
#include "common/text/StringConversion.h"

namespace PalderSoftware {

CControlWorker::CControlWorker(IVexfetchControl& control, QObject* parent)
    : QObject(parent), m_control(control), m_context(std::make_unique<QObject>()) {
  m_thread.setObjectName("control calls");
  // Queued invocations run on the thread their target lives on, so moving m_context to m_thread
  // decides where the jobs run.
  m_context->moveToThread(&m_thread);
  m_thread.start();
}

CControlWorker::~CControlWorker() {
  m_thread.quit();
  m_thread.wait();
  // The context is destroyed only after wait returns, so no job can still be running against it.
  m_context.reset();
}

void CControlWorker::Dispatch(std::function<void(IVexfetchControl&)> work, std::function<void()> completion) {
  // The job is counted before it is queued, so Outstanding is already nonzero when Dispatch
  // returns.
  ++m_outstanding;
  QMetaObject::invokeMethod(
      m_context.get(),
      [this, work = std::move(work), completion = std::move(completion)] {
        work(m_control);
        QMetaObject::invokeMethod(
            this,
            [this, completion] {
              --m_outstanding;
              completion();
              // Idle is checked after the completion runs, so a completion that posts another job
              // keeps the worker from reporting idle.
              if (m_outstanding == 0) emit idle();
            },
            Qt::QueuedConnection);
      },
      Qt::QueuedConnection);
}

std::optional<std::string> CControlWorker::Failure(const std::function<void()>& call) {
  try {
    call();
    return std::nullopt;
  } catch (const ExceptionBase& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> CControlWorker::Refusal(IVexfetchControl& control, const std::function<bool()>& call) {
  bool answered = false;
  if (auto failure = Failure([&] { answered = call(); })) return failure;
  // A false answer that threw nothing is turned into the control's last error text.
  if (!answered) return WideToUtf8(control.GetLastErrorText());
  return std::nullopt;
}

}  // namespace PalderSoftware
