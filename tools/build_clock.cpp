/*
 * Reads the build's moment from the environment once, then answers time queries from it in UTC or,
 * when none was given, from the system clock and in local time.
 */
#include "tools/build_clock.h"


bool BuildClock::fromEnvironment(BuildClock &clock, QString &error)
{
    // An unset, empty or refused variable leaves this default clock behind.
    clock = BuildClock();
    const QByteArray text = qgetenv("SOURCE_DATE_EPOCH");
    if (text.isEmpty())
        return true;
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok);
    // Far enough for any date a header's four-digit year can hold.
    if (!ok || seconds < 0 || seconds > 253402300799LL) {
        error = QStringLiteral("SOURCE_DATE_EPOCH must be the seconds since 1970-01-01 (UTC) up to the year 9999, "
                               "not '%1'")
                    .arg(QString::fromLatin1(text));
        return false;
    }
    clock = BuildClock(seconds);
    return true;
}

// Without a fixed moment, two calls can give different seconds.
qint64 BuildClock::now() const { return epoch ? *epoch : QDateTime::currentSecsSinceEpoch(); }

QDateTime BuildClock::dateTime(qint64 seconds) const
{
    if (epoch)
        return QDateTime::fromSecsSinceEpoch(clamp(seconds), Qt::UTC);
    return QDateTime::fromSecsSinceEpoch(seconds);
}
