// Process-private recursive thread mutexes from the pool of 200.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kjm_test.h"
#include "thread_mutexes.h"

namespace {

// Exercises the thread mutex calls through their return codes: recursion by the holder, ownership,
// bad arguments, the size of the pool and exclusion between threads. Ownership belongs to a
// thread, so the tests ask from a short-lived second thread and join it before they read the code
// it stored. A request takes a wait flag: 1 blocks until the mutex is free, 0 comes back with
// xecL_W_TIMEOUT while another thread holds it. A misuse that files a report is announced with
// ExpectFfst first.
class ThreadMutexes : public kjmtest::KjmTest {};

TEST_F(ThreadMutexes, HolderRecursesAndOnlyTheLastReleaseFrees) {
  ThreadMutex m = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&m, 0), 0u);
  // Three requests stand against the two releases in the next loop, so the mutex must still be
  // held after each of them, with 2 and then 1 requests open.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(xcsRequestThreadMutexSem(m, 1), 0u);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(xcsReleaseThreadMutexSem(m), 0u);
    ReturnCode other = 0;
    // Asked from another thread because the holder would simply recurse; flag 0 keeps the join
    // from blocking for ever on a held mutex.
    std::thread([&] { other = xcsRequestThreadMutexSem(m, 0); }).join();
    EXPECT_EQ(other, static_cast<ReturnCode>(xecL_W_TIMEOUT)) << "still held after release " << i + 1;
  }
  ASSERT_EQ(xcsReleaseThreadMutexSem(m), 0u);
  // Starts at 1, so the 0 expected below can only come from the request.
  ReturnCode other = 1;
  std::thread([&] {
    other = xcsRequestThreadMutexSem(m, 0);
    // Given back by the thread that took it, which leaves the mutex without an owner for the
    // NOT_OWNER check.
    xcsReleaseThreadMutexSem(m);
  }).join();
  EXPECT_EQ(other, 0u);
  ExpectFfst("XY180002");
  EXPECT_EQ(xcsReleaseThreadMutexSem(m), static_cast<ReturnCode>(xecL_E_NOT_OWNER));
  EXPECT_EQ(xcsDestroyThreadMutexSem(&m), 0u);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ThreadMutexes, OwnedCreateAndCreateOfAnExistingHandle) {
  ThreadMutex m = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&m, 1), 0u);
  ThreadMutex same = m;
  // A handle that is not null stands for an existing mutex: create returns 0 and leaves the handle
  // as it was.
  EXPECT_EQ(xcsCreateThreadMutexSem(&same, 0), 0u);
  EXPECT_EQ(same, m);
  ReturnCode other = 0;
  // Shows as well that the second create, called with 0, did not drop the ownership taken by the
  // first.
  std::thread([&] { other = xcsRequestThreadMutexSem(m, 0); }).join();
  EXPECT_EQ(other, static_cast<ReturnCode>(xecL_W_TIMEOUT)) << "created held by its creator";
  EXPECT_EQ(xcsReleaseThreadMutexSem(m), 0u);
  EXPECT_EQ(xcsDestroyThreadMutexSem(&m), 0u);
}

TEST_F(ThreadMutexes, BadArgumentsGiveTheirCodes) {
  ExpectFfst("XY179001");
  ExpectFfst("XY179006");
  ExpectFfst("XY178001");
  ExpectFfst("XY181001");
  ThreadMutex m = nullptr;
  EXPECT_EQ(xcsRequestThreadMutexSem(m, 1), static_cast<ReturnCode>(xecL_E_INVALID_HANDLE));
  ASSERT_EQ(xcsCreateThreadMutexSem(&m, 0), 0u);
  EXPECT_EQ(xcsRequestThreadMutexSem(m, 2), static_cast<ReturnCode>(xecL_E_INVALID_PARAM));
  ASSERT_EQ(xcsDestroyThreadMutexSem(&m), 0u);
  // The first destroy set m to null, so this one is refused for a null handle.
  EXPECT_EQ(xcsDestroyThreadMutexSem(&m), static_cast<ReturnCode>(xecL_E_INVALID_HANDLE));
  EXPECT_EQ(xcsRelinquishThreadMutexSems(), static_cast<ReturnCode>(xecSTOP));
}

TEST_F(ThreadMutexes, ThePoolHoldsTwoHundred) {
  std::vector<ThreadMutex> all;
  ReturnCode rc = 0;
  // 200 creations succeed and the 201st ends the loop; 300 is only a bound in case no refusal
  // comes.
  for (int i = 0; i < 300 && rc == 0; ++i) {
    ThreadMutex m = nullptr;
    rc = xcsCreateThreadMutexSem(&m, 0);
    if (rc == 0) all.push_back(m);
    else
      EXPECT_EQ(m, nullptr);
  }
  EXPECT_EQ(rc, static_cast<ReturnCode>(xecL_E_TOO_MANY_HANDLES));
  EXPECT_EQ(all.size(), 200u) << "a fresh process has the whole pool";
  ThreadMutex again = nullptr;
  ASSERT_EQ(xcsDestroyThreadMutexSem(&all.back()), 0u);
  EXPECT_EQ(xcsCreateThreadMutexSem(&again, 0), 0u) << "a destroyed entry is reused";
  // The destroy left null in this slot; with the new handle in it the loop below gives back all
  // 200.
  all.back() = again;
  for (auto &m : all) EXPECT_EQ(xcsDestroyThreadMutexSem(&m), 0u);
}

TEST_F(ThreadMutexes, ExcludesOtherThreads) {
  ThreadMutex m = nullptr;
  ASSERT_EQ(xcsCreateThreadMutexSem(&m, 0), 0u);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        xcsRequestThreadMutexSem(m, 1);
        xcsRequestThreadMutexSem(m, 1);
        // Read and write are separate steps, so two threads inside at once would lose updates; 4
        // threads of 20000 rounds must give exactly 80000.
        long v = counter;
        counter = v + 1;
        xcsReleaseThreadMutexSem(m);
        xcsReleaseThreadMutexSem(m);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(xcsDestroyThreadMutexSem(&m), 0u);
}

// Creators in several threads at once: each entry goes to one live mutex only,
// and the pool latch keeps working under contention.
TEST_F(ThreadMutexes, ConcurrentCreatorsNeverShareAnEntry) {
  std::mutex seenLock;
  std::set<ThreadMutex> live;
  std::atomic<int> shared{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ThreadMutex m = nullptr;
        if (xcsCreateThreadMutexSem(&m, 0) != 0) {
          // At most 8 mutexes are live at a time here, so a failure is not a pool that has run
          // out.
          ++failed;
          continue;
        }
        {
          std::lock_guard<std::mutex> g(seenLock);
          if (!live.insert(m).second) ++shared;
        }
        {
          std::lock_guard<std::mutex> g(seenLock);
          // Erased before the destroy: afterwards another thread may rightly get the same entry,
          // and its insert would be counted as shared.
          live.erase(m);
        }
        if (xcsDestroyThreadMutexSem(&m) != 0) ++failed;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
