#pragma once

// What the script and system-file tests share: a sandboxed package reader
// over a package written by PackageWriter, the install log's lines without
// their timestamps, and a notifier that records the byte reports.

#include "install/install_log.h"
#include "install/install_progress_notifier.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "phases/bytes_to_process.h"
#include "phases/condition_table.h"
#include "phases/partition_table.h"
#include "support/package_writer.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QList>
#include <QStringList>

#include <memory>
#include <string>

class RecordingNotifier : public InstallProgressNotifier
{
public:
    void notifyBytesProcessed(qint64 nBytes) override { reports.append(nBytes); }
    QList<qint64> reports;
};

// The install log's lines, "yyyy/MM/dd hh:mm:ss - " removed.
inline QStringList installLogLines()
{
    QFile file(InstallLog::currentPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromLatin1(file.readAll()).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    const int prefix = int(qstrlen("yyyy/MM/dd hh:mm:ss - "));
    for (QString &line : lines)
        line.remove(0, prefix);
    return lines;
}

// One line per entry, for comparisons whose failure shows the lines.
inline std::string joined(const QStringList &lines)
{
    return lines.join(QLatin1Char('\n')).toStdString();
}

// A script chunk body: digest, condition index, name, content.
inline QByteArray scriptBody(const QString &name, const QByteArray &content, qint16 condition = -1)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).i16(condition).cstring(name).bytes(content);
}

// A system-file chunk body: digest and content.
inline QByteArray sysFileBody(const QByteArray &content)
{
    return BodyBuilder().digest(PackageWriter::md5(content)).bytes(content);
}

class PhaseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ConditionTable::reset();
        resetBytesToProcess();
        resetPartitionTables();
    }

    void TearDown() override
    {
        if (pkg)
            pkg->close(InstallLog::Failed);
    }

    // Writes the package (header chunk first) and opens it; later log checks
    // see only the lines written after this.
    bool openPackage(const PackageWriter &writer)
    {
        const QString path = sandbox.path(QStringLiteral("update.pkg"));
        if (!writer.writeTo(path))
            return false;
        pkg = std::make_unique<Pkg>(true, &notifier);
        DoNothingVerifier verifier;
        if (!pkg->openAndVerify(path, QStringLiteral("001_error.log"), verifier, true))
            return false;
        markLog();
        return true;
    }

    static PackageWriter packageWithHeader()
    {
        PackageWriter writer;
        writer.addHeader();
        return writer;
    }

    void markLog() { logMark = int(installLogLines().size()); }
    QStringList newLogLines() const { return installLogLines().mid(logMark); }

    Sandbox sandbox;
    RecordingNotifier notifier;
    std::unique_ptr<Pkg> pkg;
    int logMark = 0;
};
