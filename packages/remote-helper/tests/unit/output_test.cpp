// The output channel's order between writers.
#include "output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ivra {
namespace {

// One writer sends two lines, each far larger than a pipe holds, with nothing in between; a
// second line is asked for while the first waits on the full pipe. It goes next, not after the
// first writer's second line, however quickly that writer asks again.
TEST(ThreadedOutput, ALineAskedForDuringAnotherGoesNext) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  OutputChannel out(write_end.get());
  const std::string first(1 << 20, 'a'), second(1 << 20, 'b');

  std::thread writer([&] {
    EXPECT_TRUE(out.write_line(first).ok());
    EXPECT_TRUE(out.write_line(second).ok());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer waits on the pipe
  std::thread tick([&] { EXPECT_TRUE(out.write_line("tick").ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and the tick waits its turn

  const std::string expected = first + "\ntick\n" + second + "\n";
  std::string all;
  std::vector<char> buffer(1 << 16);
  while (all.size() < expected.size()) {
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n <= 0) break;  // the comparison below fails; the threads must still be joined
    all.append(buffer.data(), static_cast<std::size_t>(n));
  }
  writer.join();
  tick.join();
  EXPECT_TRUE(all == expected) << "the tick went out at byte " << all.find("tick") << " of " << all.size();
}

// The turn lock keeps its holders apart and wakes every waiter, whether a turn is taken without
// its mutex (free) or with it (held): four threads taking it in quick turns, each waiting now and
// then for one that holds it. A lost wake would hang the test; a shared turn would lose a count
// (and ThreadSanitizer would name the race).
TEST(ThreadedOutput, TheTurnLockKeepsHoldersApartAndWakesEveryWaiter) {
  TurnLock lock;
  std::uint64_t count = 0;  // guarded by the lock alone
  constexpr int THREADS = 4, TURNS = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < TURNS; ++i) {
        std::lock_guard<TurnLock> guard(lock);
        const std::uint64_t seen = count;
        if (i % 1000 == t) std::this_thread::yield();  // others queue meanwhile
        count = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(count, std::uint64_t{THREADS} * TURNS);
}

}  // namespace
}  // namespace ivra
