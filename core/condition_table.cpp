/*
 * Keeps the results in one function-local static hash, built on first use.
 */
#include "core/condition_table.h"

#include <QHash>

namespace {

QHash<int, bool> &table()
{
    static QHash<int, bool> conditions;
    return conditions;
}

} // namespace

namespace ConditionTable {

void setCondition(int index, bool value)
{
    table().insert(index, value);
}

bool isConditionSatisfied(int index)
{
    // Tested before the lookup, so an entry stored under a negative index has no effect.
    if (isUnconditional(index))
        return true;
    return table().value(index, false);
}

void reset()
{
    table().clear();
}

} // namespace ConditionTable
