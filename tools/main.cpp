#include "tools/command_line.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// The tool says itself what is wrong with a package; Qt's own warnings
// ("qUncompress: Input data is corrupted", the volume probe) only repeat it
// in words a user cannot act on.
void dropQtMessage(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(dropQtMessage);
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return runPkgTool(app.arguments().mid(1), out, err);
}
