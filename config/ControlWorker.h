#pragma once
// The one thread on which the window's control calls run. Jobs run one after
// another in the order they were posted, so a refresh never overlaps another
// call; each job's result is handed to its completion on the thread that owns
// this object (the window's), and dropped when the receiver is gone by then.
// Destroying the worker waits for the call in progress (bounded by the
// client's deadline) and drops the jobs not yet started.
#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/VexfetchControl.h"

namespace PalderSoftware {

class CControlWorker : public QObject {
  Q_OBJECT

 public:
  explicit CControlWorker(IVexfetchControl& control, QObject* parent = nullptr);
  ~CControlWorker() override;

  // call(control) on the worker thread, then done(result) on this object's
  // thread if receiver still exists.
  template <class Result>
  void Run(QObject* receiver, std::function<Result(IVexfetchControl&)> call, std::function<void(Result&)> done) {
    auto result = std::make_shared<Result>();
    QPointer<QObject> target(receiver);
    Dispatch([call = std::move(call), result](IVexfetchControl& control) { *result = call(control); },
             [target, done = std::move(done), result] {
               if (target) done(*result);
             });
  }

  // Jobs posted and not yet completed.
  int Outstanding() const { return m_outstanding; }

  // The message of a call's failure, or nothing when it went through. Every
  // failure of the program's own kind and any standard exception count.
  static std::optional<std::string> Failure(const std::function<void()>& call);
  // The same for a call that answers: also a false answer fails, with the
  // thread's last error text.
  static std::optional<std::string> Refusal(IVexfetchControl& control, const std::function<bool()>& call);

 signals:
  void idle();

 private:
  void Dispatch(std::function<void(IVexfetchControl&)> work, std::function<void()> completion);

  IVexfetchControl& m_control;
  QThread m_thread;
  std::unique_ptr<QObject> m_context;  // lives on m_thread
  int m_outstanding = 0;
};

}  // namespace PalderSoftware
