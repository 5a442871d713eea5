// The progress stream as `vex-pkg-tool watch` reads it from the installer's
// socket: the first byte says how watch shows it, the rest is the stream,
// cut into reads of sizes the input chooses (a line may span reads).
//   bit 0     --json: the lines printed as they come
//   bit 1     a terminal: the bar redrawn in place
//   bits 2-7  the terminal's width less one column (1 to 64)
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_sandbox.h"
#include "tools/progress_watch.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTextStream>

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0];
    const bool json = (mode & 1) != 0;
    const bool terminal = (mode & 2) != 0;
    const int width = 1 + (mode >> 2);
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));

    // Mostly short reads, so that lines are cut anywhere; now and then one as large as watch's.
    QList<QByteArray> reads;
    uint64_t h = inputHash(data, size);
    for (qsizetype at = 0; at < stream.size();) {
        h = h * 6364136223846793005ULL + 1442695040888963407ULL;
        const qsizetype length = 1 + qsizetype((h >> 33) % ((h & 0x10000) ? 16384 : 64));
        reads.append(stream.mid(at, length));
        at += length;
    }

    QString out;
    QString err;
    QTextStream outStream(&out);
    QTextStream errStream(&err);
    const int status = followProgressStream(QStringLiteral("progress.sock"), reads, json, terminal, width, outStream,
                                            errStream);
    // Once connected, watch ends in success or failure, never "no connection".
    FuzzSandbox::require(status == 0 || status == 1, "watch ends with status 0 or 1");
    return 0;
}
