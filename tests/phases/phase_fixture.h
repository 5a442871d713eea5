#pragma once

// What the script and system-file tests share: a sandboxed package reader
// over a package written by PackageWriter.

#include "core/install_log.h"
#include "package/pkg.h"
#include "package/pkg_verifier.h"
#include "core/bytes_to_process.h"
#include "core/condition_table.h"
#include "core/partition_table.h"
#include "support/chunk_bodies.h"
#include "support/install_state.h"
#include "support/log_lines.h"
#include "support/package_writer.h"
#include "support/qt_print.h"
#include "support/recording_notifier.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>

#include <memory>

class PhaseTest : public ::testing::Test
{
protected:
    void SetUp() override { resetInstallState(); }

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
