/*
 * Splits a read or write at a stream offset into one transfer per volume, keeping the last
 * volume's descriptor open for the next call.
 */
#include "tools/volume_files.h"

#include "tools/descriptor_io.h"
#include "tools/volume_output.h"

#include <QFile>

#include <fcntl.h>

// With volumes of 100 bytes, 100 bytes at offset 250 become 50 at offset 50 of volume 3, then 50
// at offset 0 of volume 4.
template <typename Byte, typename Transfer>
bool VolumeFiles::eachVolume(qint64 offset, Byte *data, qint64 size, Transfer transfer)
{
    while (size > 0) {
        int number = 1;
        qint64 inVolume = offset;
        qint64 n = size;
        if (volumeSize > 0) {
            number = int(offset / volumeSize) + 1;
            inVolume = offset % volumeSize;
            n = qMin(size, volumeSize - inVolume);
        }
        if (number != open) {
            const QString path = VolumeOutput::volumePath(basePath, volumeSize, number);
            fd = UniqueFd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC));
            // Volume numbers start at 1, so 0 matches none and a failed open is tried again on the
            // next call.
            open = fd.isValid() ? number : 0;
        }
        if (!fd.isValid() || !transfer(fd.get(), data, n, inVolume))
            return false;
        offset += n;
        data += n;
        size -= n;
    }
    return true;
}

bool VolumeFiles::readAt(qint64 offset, char *data, qint64 size)
{
    return eachVolume(offset, data, size, readFully);
}

bool VolumeFiles::writeAt(qint64 offset, const char *data, qint64 size)
{
    return eachVolume(offset, data, size, [](int fd, const char *from, qint64 n, qint64 at) {
        return writeFully(fd, from, n, at);
    });
}
