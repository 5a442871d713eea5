/*
 * Checks how a condition index is answered from the values stored before. The table is static
 * state, so each case resets it, stores its values in order and then asks for one index.
 */
#include "core/condition_table.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <utility>
#include <vector>

namespace {

struct ConditionCase {
    const char *what;
    std::vector<std::pair<int, bool>> stored; // in the order setCondition is called
    int index;
    bool satisfied;
};

void PrintTo(const ConditionCase &c, std::ostream *os) { *os << c.what; }

class ConditionRule : public ::testing::TestWithParam<ConditionCase>
{
};

TEST_P(ConditionRule, AnswersFromTheStoredValues)
{
    const ConditionCase &c = GetParam();
    // Without this, values stored by an earlier case would still answer.
    ConditionTable::reset();
    for (const auto &[index, value] : c.stored)
        ConditionTable::setCondition(index, value);
    // The free function and the class's static method must give the same answer.
    EXPECT_EQ(isConditionSatisfied(c.index), c.satisfied) << c.what;
    EXPECT_EQ(ConditionTable::isConditionSatisfied(c.index), c.satisfied) << c.what;
}

// qint16(0x8000) is -32768, so a negative index other than -1 is unconditional too. An index
// without a stored value counts as not satisfied.
const ConditionCase conditionCases[] = {
    {"unconditional, empty table", {}, -1, true},
    {"unconditional whatever is stored", {{0, false}, {1, false}}, -1, true},
    {"any index with the top bit of 16 bits set is unconditional", {}, qint16(0x8000), true},
    {"no value stored, empty table", {}, 0, false},
    {"no value under this index", {{0, true}, {2, true}}, 3, false},
    {"stored true", {{3, true}}, 3, true},
    {"stored false", {{0, false}}, 0, false},
    {"the later value wins", {{4, true}, {4, false}}, 4, false},
    {"the later value wins, other order", {{4, false}, {4, true}}, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConditionRule, ::testing::ValuesIn(conditionCases));

} // namespace
