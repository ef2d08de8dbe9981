#include "platform/shared_bytes.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// Views of one buffer: a write through any of them must never show in
// another, whichever way it is made.
TEST(SharedBytesTest, WritingThroughAViewLeavesTheOthersAlone) {
  struct Case {
    const char* name;
    void (*write)(SharedBytes*);
    Bytes want;  // the written view of {1, 2, 3, 4}'s slice [1, 3)
  };
  const Case cases[] = {
      {"index", [](SharedBytes* v) { (*v)[0] = 9; }, {9, 3}},
      {"back", [](SharedBytes* v) { v->back() ^= 1; }, {2, 2}},
      {"resize", [](SharedBytes* v) { v->resize(3); }, {2, 3, 0}},
      {"insert", [](SharedBytes* v) { v->insert(v->end(), {7, 8}); }, {2, 3, 7, 8}},
      {"insert n", [](SharedBytes* v) { v->insert(v->begin(), 2, 5); }, {5, 5, 2, 3}},
      {"mut", [](SharedBytes* v) { v->Mut()[1] = 0; }, {2, 0}},
  };
  for (const Case& c : cases) {
    SharedBytes whole(Bytes{1, 2, 3, 4});
    SharedBytes view = whole.Slice(1, 2);
    SharedBytes copy = view;
    c.write(&view);
    EXPECT_EQ(view, c.want) << c.name;
    EXPECT_EQ(whole, (Bytes{1, 2, 3, 4})) << c.name;
    EXPECT_EQ(copy, (Bytes{2, 3})) << c.name;
    // A second write goes to the view's own buffer, and a copy taken
    // after the first write is not changed by it either.
    SharedBytes later = view;
    view[0] = 42;
    EXPECT_EQ(view[0], 42) << c.name;
    EXPECT_EQ(later, c.want) << c.name;
  }
}

TEST(SharedBytesTest, ViewsOutliveTheirSource) {
  SharedBytes view;
  {
    SharedBytes whole(Bytes{1, 2, 3, 4});
    view = whole.Slice(2, 2);
  }
  EXPECT_EQ(view, (Bytes{3, 4}));
  uint8_t* dst = nullptr;
  SharedBytes fresh = SharedBytes::ForOverwrite(3, &dst);
  ASSERT_NE(dst, nullptr);
  dst[0] = 1;
  dst[1] = 2;
  dst[2] = 3;
  SharedBytes tail = fresh.Slice(1, 2);
  fresh = SharedBytes();
  EXPECT_EQ(tail, (Bytes{2, 3}));
}

}  // namespace
}  // namespace tavrel
