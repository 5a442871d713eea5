#include "support/install_state.h"

#include "phases/bytes_to_process.h"
#include "phases/condition_table.h"
#include "phases/partition_table.h"

void resetInstallState()
{
    ConditionTable::reset();
    resetBytesToProcess();
    resetPartitionTables();
}
