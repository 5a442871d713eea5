#include "app/config_reader.h"

#include "core/constants.h"
#include "core/unique_fd.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

void applyDateTime(const QString &text, int &dateTimeMode)
{
    if (text == QLatin1String("current"))
        dateTimeMode = DATE_TIME_CURRENT;
    else if (text == QLatin1String("pkg_creation"))
        dateTimeMode = DATE_TIME_PKG_CREATION;
    else if (text == QLatin1String("original"))
        dateTimeMode = DATE_TIME_ORIGINAL;
}

// The file holds a few lines; parsing a much larger one (deep nesting
// takes the parser minutes) would hold up the start of the update.
constexpr qint64 MaxConfigSize = 65536;

// Opens a regular file of at most MaxConfigSize bytes; the type is checked on a
// descriptor opened without blocking, so a FIFO cannot hold up the start either.
bool openSmallRegularFile(QFile &file)
{
    UniqueFd fd(::open(QFile::encodeName(file.fileName()).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd.isValid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaxConfigSize)
        return false;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0
        || !file.open(fd.get(), QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle))
        return false;
    (void)fd.release(); // the file owns it now
    return true;
}

} // namespace

namespace ConfigReader {

void readConfig(const QString &fileName, int &dateTimeMode)
{
    if (QFileInfo(fileName).suffix().toLower() != QLatin1String("xml")) {
        qDebug() << tr("config file: invalid extension");
        return;
    }
    if (!QFile::exists(fileName)) {
        qDebug() << tr("config file: does not exist");
        return;
    }
    QFile file(fileName);
    if (!openSmallRegularFile(file)) {
        qDebug() << QString(tr("config file: can't open ") + fileName);
        return;
    }

    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(&file, &message, &line, &column)) {
        qDebug() << QString(tr("xml file parse error at line ") + QString::number(line) + QLatin1String(", ") +
                            tr("column ") + QString::number(column) + QLatin1String(": ") + message);
        return;
    }

    const QDomElement root = document.documentElement();
    if (root.tagName() != QLatin1String("CONFIG")) {
        qDebug() << tr("config file: invalid root tag");
        return;
    }

    // Only the first DATE_TIME counts, even when its text is not a known mode.
    for (QDomElement e = root.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        if (e.tagName() == QLatin1String("DATE_TIME")) {
            applyDateTime(e.text(), dateTimeMode);
            break;
        }
    }
}

} // namespace ConfigReader
