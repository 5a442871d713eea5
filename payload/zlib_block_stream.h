#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <functional>

class CompositeFile;

// The zlib block stream of file payloads: records framed like chunks (type,
// size, body, fill), each block record one qCompress block, closed by an end
// record. Its size field is not used; the stream delimits itself.
namespace ZlibBlockStream {

inline constexpr quint32 CompressedBlock = 256;
inline constexpr quint32 CompressedEnd = 257;
inline constexpr qint64 MaxRecord = 1048576;

enum class Outcome {
    Ended,            // the end record was read
    NoEndRecord,      // no whole record header is left before the limit
    DamagedRecord,    // another record type, or a record beyond MaxRecord or the limit
    PackageEnds,      // the package ended inside a record
    NotUncompressing, // a block does not give the size it declares
    SinkFailed,
};

struct Result {
    Outcome outcome = Outcome::NoEndRecord;
    int record = 0;      // index of the last record looked at
    qint64 recordAt = 0; // its position in the package
    quint32 type = 0;
    quint32 size = 0;    // as declared, also by the end record
};

// Receives the plain bytes of each block in order; false stops the decode.
using BlockSink = std::function<bool(const QByteArray &plain)>;

// Decodes from the package's position; no record may reach beyond `limit`, a
// position in the package. After the end record the package is past its fill.
[[nodiscard]] Result decode(CompositeFile &package, qint64 limit, const BlockSink &sink);

} // namespace ZlibBlockStream
