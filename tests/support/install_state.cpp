/*
 * Clears three process-wide tables, so that one run's entries don't reach the next.
 */
#include "support/install_state.h"

#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"

void resetInstallState()
{
    ConditionTable::reset();
    resetBytesToProcess();
    resetPartitionTables();
}
