#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The times a build writes into a package. Normally the build's own time
// in local time. With SOURCE_DATE_EPOCH (reproducible builds) "now" is that
// moment, no time written is later than it (later ones are clamped to it),
// every time is written in UTC so that the build machine's time zone does
// not show, and payload cipher vectors are derived from the key and the
// content instead of drawn at random.
class BuildClock
{
public:
    BuildClock() = default;
    explicit BuildClock(qint64 sourceDateEpoch) : epoch(sourceDateEpoch) {}

    // From the environment; false (with the reason) when SOURCE_DATE_EPOCH
    // is set but is not a whole number of seconds since 1970.
    [[nodiscard]] static bool fromEnvironment(BuildClock &clock, QString &error);

    bool isReproducible() const { return epoch.has_value(); }
    // Seconds since 1970 of the build's moment.
    qint64 now() const;
    // A time read from a source file, as the package records it.
    qint64 clamp(qint64 seconds) const { return epoch && seconds > *epoch ? *epoch : seconds; }
    // clamp(seconds) as a date and time to format: UTC when reproducible.
    QDateTime dateTime(qint64 seconds) const;

private:
    std::optional<qint64> epoch;
};
