/*
 * Puts a built package on disk and positions a stream in it; openFirstChunk goes on from
 * openPackageFile to work out the body's bounds.
 */
#include "support/package_file.h"

#include "package/chunk.h"
#include "package/composite_file.h"
#include "support/package_writer.h"

#include <gtest/gtest.h>

void openPackageFile(const PackageWriter &writer, const QString &path, CompositeFile &package, qint64 offset)
{
    ASSERT_TRUE(writer.writeTo(path));
    package.setFileName(path);
    ASSERT_TRUE(package.open(QIODevice::ReadOnly));
    ASSERT_TRUE(package.seek(offset));
}

void openFirstChunk(const PackageWriter &writer, const QString &path, CompositeFile &package, ChunkBodySpan &span)
{
    // A fatal assertion returns only from the function it stands in, so the wrapper is needed to
    // stop here too.
    ASSERT_NO_FATAL_FAILURE(openPackageFile(writer, path, package, PackageLeadInSize));
    quint32 type = 0;
    ASSERT_TRUE(Chunk::readChunkHeader(package, type, span.size));
    span.start = package.pos();
    span.end = span.start + span.size + fillSize(span.size);
}
