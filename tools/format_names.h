#pragma once

#include <QString>
#include <QtGlobal>

// The names the manifest and the list output give to chunk types,
// compression and cipher codes and FAT flags.
namespace FormatNames {

// "xml", "header", "update-kernel" ... "user-kernel", "script", "dir",
// "file", "link", "tar"; "type-<n>" for codes above 19.
QString chunkType(quint32 type);
// -1 for a name that is not a chunk type.
int chunkTypeOf(const QString &name);

QString compression(int code); // "none", "zlib", "flac", or the number
int compressionOf(const QString &name); // -1 when unknown
QString cipher(int code);      // "none", "blowfish", "des", or the number
int cipherOf(const QString &name);

// "archive read-only system hidden" (any order, any subset) <-> the FAT
// flag byte (the high byte of the mode field).
[[nodiscard]] bool parseFatFlags(const QString &words, quint8 &flags);
QString fatFlags(quint8 flags);

} // namespace FormatNames
