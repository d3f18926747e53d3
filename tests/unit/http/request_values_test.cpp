/*
 * Tests RequestValues as a store keyed by type: inserting a second value of a type replaces the
 * first, and looking up an absent type gives null. Small values and one oversized value go through
 * the same calls, so both ways of storing are covered. A counting type then follows values through
 * replacement, move construction, move assignment and destruction.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "http/request.hpp"

namespace trevalo::http {
namespace {

// Each N makes a separate type, and therefore a separate key.
template <int N>
struct Small {
    std::string text;
};
struct Number {
    std::uint64_t value = 0;
};
struct Large {
    std::array<char, 200> bytes{};
    std::string text;
};

// Counts the values alive, so that a slot's value is destroyed exactly once.
struct Counted {
    static inline int alive = 0;
    // Every constructor counts, the moving one too, because a moved-from object still runs its
    // destructor. Assignment creates no object and leaves the count alone.
    explicit Counted(int v) : value(v) { ++alive; }
    Counted(const Counted& other) : value(other.value) { ++alive; }
    Counted(Counted&& other) noexcept : value(other.value) { ++alive; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() { --alive; }
    int value;
};

TEST(RequestValuesTest, KeepsOneValuePerTypeWhereverItIsStored) {
    RequestValues values;
    // Five small values (one more than the request holds in place) and one too large for it.
    values.insert(Small<1>{"one"});
    values.insert(Number{7});
    values.insert(Large{{}, "large"});
    values.insert(Small<2>{"two"});
    values.insert(Small<3>{"three"});
    values.insert(Small<4>{"four"});
    values.insert(Small<1>{"one again"});  // replaces
    values.insert(Small<4>{"four again"});
    values.insert(Large{{}, "large again"});

    EXPECT_EQ(values.get<Small<1>>()->text, "one again");
    EXPECT_EQ(values.get<Number>()->value, 7u);
    EXPECT_EQ(values.get<Large>()->text, "large again");
    EXPECT_EQ(values.get<Small<2>>()->text, "two");
    EXPECT_EQ(values.get<Small<3>>()->text, "three");
    EXPECT_EQ(std::as_const(values).get<Small<4>>()->text, "four again");
    EXPECT_EQ(values.get<Counted>(), nullptr);
}

TEST(RequestValuesTest, MovesAndDestroysEachValueOnce) {
    {
        RequestValues values;
        values.insert(Counted(1));
        values.insert(Small<1>{"kept"});
        values.insert(Counted(2));  // replaces the first
        // The temporaries given to insert() are gone by the end of their statements, so the count
        // covers stored values only.
        EXPECT_EQ(Counted::alive, 1);

        RequestValues moved(std::move(values));
        EXPECT_EQ(values.get<Counted>(), nullptr);
        ASSERT_NE(moved.get<Counted>(), nullptr);
        EXPECT_EQ(moved.get<Counted>()->value, 2);
        EXPECT_EQ(moved.get<Small<1>>()->text, "kept");
        EXPECT_EQ(Counted::alive, 1);

        RequestValues assigned;
        assigned.insert(Counted(3));
        assigned = std::move(moved);
        EXPECT_EQ(assigned.get<Counted>()->value, 2);
        // The assignment destroys the 3 that was held and takes over the 2, leaving one alive.
        EXPECT_EQ(Counted::alive, 1);

        values.insert(Counted(4));  // a moved-from set takes values again
        EXPECT_EQ(Counted::alive, 2);
    }
    EXPECT_EQ(Counted::alive, 0);
}

}  // namespace
}  // namespace trevalo::http
