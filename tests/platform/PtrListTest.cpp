#include <socketlib/platform/PtrList.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<void*> Walk(const CPtrList& list)
{
    std::vector<void*> items;
    POSITION pos = list.GetHeadPosition();
    while (pos)
        items.push_back(list.GetNext(pos));
    return items;
}

// Removing any element keeps the order of the others and every other position valid, and
// the list can grow again at its tail afterwards.
TEST(PtrList, RemoveAtKeepsTheOthersInOrder)
{
    int v[5];
    for (int removed = 0; removed < 5; ++removed) {
        CPtrList list(10);
        std::vector<POSITION> at;
        for (int& x : v)
            at.push_back(list.AddTail(&x));
        list.RemoveAt(at[static_cast<std::size_t>(removed)]);
        std::vector<void*> expected;
        for (int i = 0; i < 5; ++i)
            if (i != removed)
                expected.push_back(&v[i]);
        EXPECT_EQ(Walk(list), expected) << "removed " << removed;
        EXPECT_EQ(list.GetCount(), 4);
        // A position taken before the removal still reads its element.
        POSITION other = at[removed == 0 ? 1 : 0];
        EXPECT_EQ(list.GetNext(other), removed == 0 ? &v[1] : &v[0]);
        list.AddTail(&v[removed]);
        expected.push_back(&v[removed]);
        EXPECT_EQ(Walk(list), expected);
    }
    CPtrList single(10);
    single.RemoveAt(single.AddTail(&v[0]));
    EXPECT_TRUE(single.IsEmpty());
    EXPECT_EQ(single.GetHeadPosition(), nullptr);
    single.AddTail(&v[1]);
    EXPECT_EQ(Walk(single), std::vector<void*>{&v[1]});
}

}  // namespace
