// The processors a process may use follow its affinity mask.
#include "platform/Processors.h"

#include <gtest/gtest.h>
#include <sched.h>

TEST(Processors, FollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(platform::usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  // Narrowed to the first processor it may use, as `taskset -c N` does.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  unsigned const narrowed = platform::usable_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(narrowed, 1u);
}
