#pragma once

#include "core/install_log.h"
#include "core/paths.h"
#include "package/chunk.h"
#include "package/composite_file.h"
#include "support/install_state.h"
#include "support/package_file.h"
#include "support/package_writer.h"
#include "support/recording_notifier.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

// The fixture of the single-chunk installer tests: a sandbox with the
// process-wide tables reset and an install log open, and a package whose
// first chunk is the one under test.
class ChunkInstallTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resetInstallState();
        ASSERT_TRUE(InstallLog::open(QString()));
    }
    void TearDown() override { InstallLog::close(InstallLog::Suspended); }

    // Writes the package and leaves the stream on its first chunk's body,
    // with context.chunkSize, bodyStart and chunkEnd set for that chunk.
    void openFirstChunkOf(const PackageWriter &writer)
    {
        ChunkBodySpan span;
        ASSERT_NO_FATAL_FAILURE(openFirstChunk(writer, sandbox.path(QStringLiteral("update.pkg")), package, span));
        context.chunkSize = span.size;
        bodyStart = span.start;
        chunkEnd = span.end;
    }

    static QString onDisk(const QString &destination) { return EmmcRoot() + destination; }

    Sandbox sandbox;
    RecordingNotifier notifier;
    CompositeFile package;
    ExtractionContext context;
    qint64 bodyStart = 0;
    qint64 chunkEnd = 0;
};
