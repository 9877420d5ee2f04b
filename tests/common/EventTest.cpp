/*
 * Tests single-threaded CEvent rules. Manual-reset events stay set until Reset, and one successful
 * Lock takes an auto-reset event. A timed Lock fails with WAIT_TIMEOUT. WaitForAnyEvent answers
 * with the first signalled event in list order, and Set works from a signal handler without
 * touching errno.
 */
#include "common/platform/Event.h"

#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>

#include <gtest/gtest.h>

using namespace PalderSoftware;

namespace {

TEST(Event, ManualResetStaysSignalledUntilReset) {
  // The arguments are the initial state and then manual reset, as IsManualReset and the initially
  // set events show.
  CEvent event(false, true);
  EXPECT_TRUE(event.IsManualReset());
  EXPECT_FALSE(event.Lock(0));
  event.Set();
  event.Set();
  EXPECT_TRUE(event.Lock(0));
  // A manual-reset event is not consumed by Lock.
  EXPECT_TRUE(event.Lock(0));
  event.Reset();
  EXPECT_FALSE(event.Lock(0));
  EXPECT_TRUE(CEvent(true, true).Lock(0));
}

TEST(Event, AutoResetIsTakenByOneWait) {
  CEvent event(true, false);
  EXPECT_TRUE(event.Lock(0));
  EXPECT_FALSE(event.Lock(0));
  event.Set();
  event.Set();  // a second Set does not queue a second release
  EXPECT_TRUE(event.Lock(0));
  EXPECT_FALSE(event.Lock(0));
  event.Set();
  event.Reset();
  EXPECT_FALSE(event.Lock(0));
}

TEST(Event, LockTimesOut) {
  CEvent event(false, true);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.Lock(60));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  // Unlock still answers true after a timed-out Lock.
  EXPECT_TRUE(event.Unlock());
}

TEST(WaitForAnyEvent, FirstSignalledInListOrderAnswers) {
  CEvent stop(false, true), update(false, true);
  EXPECT_EQ(WaitForAnyEvent({&stop, &update}, 0), WAIT_TIMEOUT);
  update.Set();
  EXPECT_EQ(WaitForAnyEvent({&stop, &update}, 0), WAIT_OBJECT_0 + 1);
  stop.Set();
  EXPECT_EQ(WaitForAnyEvent({&stop, &update}, 0), WAIT_OBJECT_0);
  // With both set, list order decides, not which was set first.
  EXPECT_EQ(WaitForAnyEvent({&update, &stop}, 0), WAIT_OBJECT_0);

  // Only the auto-reset event that answers is taken.
  CEvent first(true, false), second(true, false);
  // first is taken, while second stays set for the next call.
  EXPECT_EQ(WaitForAnyEvent({&first, &second}, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForAnyEvent({&first, &second}, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForAnyEvent({&first, &second}, 20), WAIT_TIMEOUT);

  // An empty list is WAIT_FAILED, not a timeout.
  EXPECT_EQ(WaitForAnyEvent(std::initializer_list<CEvent*>{}, 0), WAIT_FAILED);
}

CEvent* g_signalled = nullptr;

void SetFromHandler(int) {
  errno = 0;
  g_signalled->Set();
  // Clearing the pointer makes the later check fail if Set changed errno.
  if (errno != 0) g_signalled = nullptr;  // Set must leave errno alone
}

TEST(Event, SetFromASignalHandlerWakesTheWaiter) {
  CEvent event(false, false);
  g_signalled = &event;
  struct sigaction action {}, previous{};
  action.sa_handler = SetFromHandler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval timer{};
  // A one-shot 50 ms timer, because it_interval stays zero.
  timer.it_value.tv_usec = 50000;
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);

  auto start = std::chrono::steady_clock::now();
  // Lock must return once the handler sets the event, well before its 5 s limit.
  EXPECT_TRUE(event.Lock(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(g_signalled, &event);
  ::sigaction(SIGALRM, &previous, nullptr);
  g_signalled = nullptr;
}

}  // namespace
