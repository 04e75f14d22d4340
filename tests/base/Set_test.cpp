#include "base/Set.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace kelvorinsql {
namespace {

TEST(Set, ListSetKeepsFirstOrderWithoutRepeats) {
  ListSet<std::string> set;
  EXPECT_EQ(set.Len(), 0u);
  EXPECT_TRUE(set.ToSlice().empty());
  set.Add("b");
  set.Add("a");
  set.Add("b");
  EXPECT_EQ(set.Len(), 2u);
  EXPECT_TRUE(set.Contains("a"));
  EXPECT_FALSE(set.Contains("c"));
  std::vector<std::string> as = set.ToSlice();
  EXPECT_EQ(as, (std::vector<std::string>{"b", "a"}));
  as.push_back("changed");
  EXPECT_EQ(set.Len(), 2u) << "the returned list is a copy";
}

TEST(Set, SynchronizedSetUnderConcurrentAdds) {
  auto pSet = makeSynchronizedListSet<std::string>();
  std::vector<std::thread> aThreads;
  for (int t = 0; t < 4; ++t) {
    aThreads.emplace_back([&pSet] {
      for (int i = 0; i < 200; ++i) pSet->Add("finder" + std::to_string(i));
    });
  }
  for (auto& t : aThreads) t.join();
  EXPECT_EQ(pSet->Len(), 200u);
  EXPECT_EQ(pSet->ToSlice().size(), 200u);
}

}  // namespace
}  // namespace kelvorinsql
