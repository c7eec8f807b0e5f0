#include "harness.h"

namespace e2e {
namespace {

class Mirror : public Test {};

TEST_F(Mirror, FirstRunCopiesEverything) {
  write("src/a.txt", "alpha", T0);
  write("src/sub/b.txt", "beta", T0 + 7 * SEC + 300);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(tree("src"), tree("dst"));
}

}  // namespace
}  // namespace e2e
