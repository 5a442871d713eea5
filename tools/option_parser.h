#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QTextStream;

// The command line of one vex-pkg-tool command. Long options come as
// "--name value" or "--name=value", their one-letter forms as "-o value" or
// "-ovalue"; "--" ends the options, so operands may begin with "-"; "-h" and
// "--help" print the command's help. A usage error is one line naming the
// fault and a pointer to that help, never the help itself.
//
// A command declares its options and parses:
//
//     OptionParser options(QStringLiteral("plan"), PlanHelp);
//     options.option("device", true).option("json", false);
//     if (!options.parse(args, out, err))
//         return options.status();
//     if (options.operands().size() != 1)
//         return options.usageError(err, QStringLiteral("plan takes one package"));
class OptionParser
{
public:
    // Exit statuses of every command: a usage error is 2.
    enum Status { Success = 0, Failure = 1, Usage = 2 };

    OptionParser(const QString &command, const char *help) : command(command), help(help) {}

    // "--name"; `shortName` its one-letter form, 0 for none.
    OptionParser &option(const char *name, bool takesValue, char shortName = 0);

    // False when the command ends here with status(): the help was printed
    // (0) or a usage error was (2).
    [[nodiscard]] bool parse(const QStringList &args, QTextStream &out, QTextStream &err);
    int status() const { return endStatus; }

    bool isSet(const char *name) const { return values.contains(QLatin1String(name)); }
    // The last value given; empty when the option is not set.
    QString value(const char *name) const { return values.value(QLatin1String(name)).value(0); }
    const QStringList &operands() const { return given; }

    // "vex-pkg-tool: <message>" and "Try 'vex-pkg-tool <command> --help'";
    // returns Usage.
    int usageError(QTextStream &err, const QString &message) const;
    // The same for the tool as a whole ("Try 'vex-pkg-tool --help'").
    static int toolUsageError(QTextStream &err, const QString &message);

private:
    struct Declared {
        QString name;
        bool takesValue = false;
        QChar shortName;
    };
    const Declared *find(const QString &name) const;
    const Declared *findShort(QChar letter) const;
    // Stores the option's value; a fault goes to error.
    void take(const Declared &known, const QString &inlineValue, bool hasInline, const QStringList &args, int &i,
              QString &error);

    QString command;
    const char *help;
    QList<Declared> declared;
    QMap<QString, QStringList> values; // newest first
    QStringList given;
    int endStatus = Success;
};
