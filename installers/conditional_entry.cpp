/*
 * Words the log lines for update entries that depend on a condition, and turns an entry's
 * destination into a write request for its partition. The directory and file chunks use both
 * functions; the link chunk shares only the "not satisfied" line and does its own partition check.
 */
#include "installers/conditional_entry.h"

#include "core/condition_table.h"
#include "core/install_log.h"
#include "core/partition_table.h"

namespace {

QLatin1String kindName(ConditionalEntry kind)
{
    switch (kind) {
    case ConditionalEntry::Dir:
        return QLatin1String("dir");
    case ConditionalEntry::File:
        return QLatin1String("file");
    case ConditionalEntry::Link:
        return QLatin1String("link");
    case ConditionalEntry::Tar:
        break;
    }
    // Stands outside the switch so that the function returns a name on every path.
    return QLatin1String("tar");
}

} // namespace

void logConditionNotSatisfied(ConditionalEntry kind, int condition, const QString &path)
{
    const QString shown = kind == ConditionalEntry::Link ? path : QLatin1Char('\'') + path + QLatin1String("'.");
    InstallLog::writeLine(QLatin1String("        condition [") + QString::number(condition) +
                          QLatin1String("] not satisfied for ") + kindName(kind) + QLatin1String(" creation: ") +
                          shown);
}

bool requestWriteFor(ConditionalEntry kind, int condition, const QString &destination)
{
    // An entry that is kept out counts as success and is tested first, so its destination need not
    // lie on a known partition.
    if (!isConditionSatisfied(condition))
        return true;
    const PartitionId partition = partitionOfPath(destination);
    if (partition == NO_PARTITION) {
        InstallLog::writeLine(QLatin1String("\t\tunknown destination partition for ") + kindName(kind) +
                              QLatin1Char(' ') + destination);
        return false;
    }
    setWriteRequest(partition);
    return true;
}
