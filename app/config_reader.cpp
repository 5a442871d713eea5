#include "app/config_reader.h"

#include "core/constants.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QFileInfo>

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
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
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
