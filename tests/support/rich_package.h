#pragma once

#include <QByteArray>
#include <QString>

// The package the manifest text describes, built by the packaging tool from
// the sources in sourceDir. False, with the reason in error, when it cannot be.
bool buildWithTool(const QString &xml, const QString &sourceDir, QByteArray &out, QString &error);

// One rich, valid type 3 package built in dir: scripts with and without a
// condition, the system files, directories, files in every compression and
// cipher (plain, zlib, FLAC; Blowfish, DES) on ext3 and FAT partitions, links
// and a gzip tar. The tool's random cipher vectors and build times are
// replaced by fixed ones, so that the bytes are the same on every run.
// The sources stay in dir ("images/MLO", "files/plain.bin", "trees/help/...").
bool buildRichPackage(const QString &dir, QByteArray &out, QString &error);
