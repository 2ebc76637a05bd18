#include "search/search_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace qm::search {
namespace {

// Pinned to one processor (taskset, a container's quota), the pool starts one
// worker, not one per processor of the machine. The child runs afresh, so its
// pool is made after the pinning.
TEST(SearchPoolDeathTest, OneWorkerPerUsableProcessor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        if (::sched_getaffinity(0, sizeof mine, &mine) != 0) ::_exit(2);
        int first = 0;
        while (!CPU_ISSET(first, &mine)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
        std::vector<std::atomic<int>> seen(1000);
        parallel_for_each(seen.size(), [&](size_t, size_t i) { seen[i].fetch_add(1); });
        for (auto& s : seen)
          if (s.load() != 1) ::_exit(3);
        ::_exit(search_pool_size() == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::search
