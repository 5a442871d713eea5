/*
 * Looks up and checks per-partition figures for Pkg, logging results along the way.
 * hasWriteRequest reads one flag, while checkRequiredSpace visits the partitions in id order and
 * stops at the first that fails. The closing outcome is logged on success; the early failure
 * returns leave without it.
 */
#include "package/pkg.h"

#include "core/install_log.h"
#include "core/partition_table.h"
#include "core/paths.h"

// The phases that report the write-request table and check each partition's
// free space against what the counting walk required.

bool Pkg::hasWriteRequest(int id, bool &flag)
{
    // The answer travels in flag; the return value is true whichever way it falls.
    flag = writeRequest(id);
    const QString name = partitionName(id);
    if (flag)
        InstallLog::writeLine(tr("Partition '") + name + tr("' has at least one write request."));
    else
        InstallLog::writeLine(tr("Partition '") + name + tr("' has no write request."));
    InstallLog::writeOutcome(true);
    return true;
}

bool Pkg::checkRequiredSpace()
{
    InstallLog::writeLine(tr("Calcolating required memory for any partition..."));
    for (int id = 0; id < PartitionCount; ++id) {
        const QString name = partitionName(id);
        const qint64 required = requiredBytes(id);
        InstallLog::writeLine(tr("    '") + name + tr("' required: ") + QString::number(required) +
                              tr(" bytes."));
        // Free space is not queried for a partition that needs none, so a failing query there
        // cannot fail the check.
        if (required <= 0)
            continue;
        qint64 available = 0;
        if (!availableSpace(EmmcRoot() + name, available))
            return false;
        // The bar is computed from the requirement; free space equal to it passes.
        const qint64 limit = requiredFreeSpace(required);
        if (available < limit) {
            InstallLog::writeLine(QStringLiteral("        ") + tr("Not enough memory on partition '") + name +
                                  tr("'. Required: ") + QString::number(required) + tr(", available: ") +
                                  QString::number(available));
            return false;
        }
        InstallLog::writeLine(tr("        '") + name + tr("' available: ") + QString::number(available) +
                              tr(" bytes."));
    }
    InstallLog::writeOutcome(true);
    return true;
}
