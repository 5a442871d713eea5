#include "tools/option_parser.h"

#include <QTextStream>

namespace {

const char Program[] = "vex-pkg-tool";

} // namespace

OptionParser &OptionParser::option(const char *name, bool takesValue, char shortName)
{
    declared.append(Declared{QLatin1String(name), takesValue, shortName ? QChar(QLatin1Char(shortName)) : QChar()});
    return *this;
}

const OptionParser::Declared *OptionParser::find(const QString &name) const
{
    for (const Declared &d : declared) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

const OptionParser::Declared *OptionParser::findShort(QChar letter) const
{
    for (const Declared &d : declared) {
        if (!d.shortName.isNull() && d.shortName == letter)
            return &d;
    }
    return nullptr;
}

void OptionParser::take(const Declared &known, const QString &inlineValue, bool hasInline, const QStringList &args, int &i,
                        QString &error)
{
    const QString shown = QStringLiteral("--") + known.name;
    QString value;
    if (known.takesValue) {
        if (hasInline) {
            value = inlineValue;
        } else if (i + 1 < args.size()) {
            value = args.at(++i);
        } else {
            error = QStringLiteral("option '%1' needs a value").arg(shown);
            return;
        }
    } else if (hasInline) {
        error = QStringLiteral("option '%1' takes no value").arg(shown);
        return;
    }
    values[known.name].prepend(value);
}

bool OptionParser::parse(const QStringList &args, QTextStream &out, QTextStream &err)
{
    values.clear();
    given.clear();
    endStatus = Success;
    bool optionsEnded = false;
    bool helpAsked = false;
    QString error;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (!error.isEmpty()) {
            // Past a fault only a request for help still counts.
            optionsEnded = optionsEnded || arg == QLatin1String("--");
            helpAsked = helpAsked || (!optionsEnded && (arg == QLatin1String("-h") || arg == QLatin1String("--help")));
        } else if (optionsEnded || !arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-")) {
            given << arg;
        } else if (arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            helpAsked = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            const int equals = arg.indexOf(QLatin1Char('='));
            const QString name = arg.mid(2, equals < 0 ? -1 : equals - 2);
            const Declared *known = find(name);
            if (!known)
                error = QStringLiteral("unknown option '--%1'").arg(name);
            else
                take(*known, arg.mid(equals + 1), equals >= 0, args, i, error);
        } else {
            const Declared *known = findShort(arg.at(1));
            if (!known)
                error = QStringLiteral("unknown option '%1'").arg(arg.left(2));
            else if (!known->takesValue && arg.size() > 2)
                error = QStringLiteral("unknown option '%1'").arg(arg);
            else
                take(*known, arg.mid(2), arg.size() > 2, args, i, error);
        }
    }
    // Help wins over a fault elsewhere on the line: it is what was asked for.
    if (helpAsked) {
        out << help;
        endStatus = Success;
        return false;
    }
    if (!error.isEmpty()) {
        endStatus = usageError(err, error);
        return false;
    }
    return true;
}

int OptionParser::usageError(QTextStream &err, const QString &message) const
{
    err << Program << ": " << message << '\n' << "Try '" << Program << ' ' << command << " --help'\n";
    err.flush();
    return Usage;
}

int OptionParser::toolUsageError(QTextStream &err, const QString &message)
{
    err << Program << ": " << message << '\n' << "Try '" << Program << " --help'\n";
    err.flush();
    return Usage;
}
