#include "app/main_window.h"

#include "app/config_reader.h"
#include "app/main_window_ui.h"
#include "install/parameters_reader.h"
#include "core/settings.h"

#include <QApplication>
#include <QBitmap>
#include <QCursor>
#include <QDebug>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include <climits>
#include <cstdlib>

namespace {

constexpr int StartDelayMs = 250;
constexpr int ClockIntervalMs = 1000;
// The bar never gets more steps than this; larger totals share bytes per step.
constexpr qint64 MaxProgressSteps = 2000000;
// The bar paints itself at once on every new value, which in the default
// style costs about a millisecond of this thread and more of Qt's paint
// pool. A fast install moves a percent more often than that is worth, so a
// new value waits for the end of this interval after the last repaint.
constexpr int BarRepaintMs = 500;

} // namespace

// The bundle sits in the static core library, so nothing would pull it into the program otherwise.
static void initResources()
{
    static bool registered = false;
    if (!registered) {
        Q_INIT_RESOURCE(main_window);
        registered = true;
    }
}

MainWindow::MainWindow(const QString &xmlFileName, const QString &pkgFileName, QWidget *parent)
    : QMainWindow(parent), ui(new MainWindowUi), xmlFileName(xmlFileName), pkgFileName(pkgFileName)
{
    initResources();
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint | Qt::CustomizeWindowHint);
    setWindowIcon(QIcon(QStringLiteral("Res/AppIco.ico")));

    ui->lblActivity->setText(QString());
    ui->pbUpgrade->setValue(0);

    timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(StartDelayMs);
    elapsed = QTime(0, 0, 0, 0);
    barTimer = new QTimer(ui->pbUpgrade);
    barTimer->setSingleShot(true);
    barTimer->setInterval(BarRepaintMs);

    connect(timer, &QTimer::timeout, this, &MainWindow::OnInstallTimeout);
    connect(barTimer, &QTimer::timeout, this, &MainWindow::showProgress);
    connect(&installThread, &InstallThread::NewActivityStarted, this, &MainWindow::OnInstallNewActivity);
    connect(&installThread, &InstallThread::Done, this, &MainWindow::OnInstallInstallCompleted);
    connect(&installThread, &InstallThread::InstallProgressed, this, &MainWindow::OnInstallProgressed);
    connect(&installThread, &InstallThread::BytesToProcessCalculated, this,
            &MainWindow::OnInstallBytesToProcessCalculated);
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::setPowerOffTimeout(int seconds)
{
    powerOffTimeout = seconds;
    powerOffConfigured = true;
}

void MainWindow::showAndStart()
{
    show();
    const QBitmap bitmap(QStringLiteral(":/Res/NullCursor"));
    const QCursor invisible(bitmap, bitmap, -1, -1);
    QApplication::setOverrideCursor(invisible);
    QApplication::changeOverrideCursor(invisible);
    timer->start();
}

void MainWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        ui->retranslateUi(this);
}

void MainWindow::launchInstall()
{
    QString logName;
    int flags = 0;
    bool firstInstall = false;
    if (pkgFileName.isEmpty()) {
        // On failure the three stay empty and the run fails for want of a package.
        (void)ParametersReaderDefault::instance().readParameters(pkgFileName, logName, flags);
    } else {
        logName = QStringLiteral("001_error.log");
        qDebug() << "First SD install:";
        firstInstall = true;
    }
    ui->lblActivity->setText(QString());

    qDebug() << pkgFileName;
    qDebug() << logName;
    qDebug() << QString::number(flags, 16);

    readConfig();
    installThread.startInstall(firstInstall, pkgFileName, logName, dateTimeMode, (flags & 1) != 0);
}

void MainWindow::readConfig()
{
    ConfigReader::readConfig(xmlFileName, dateTimeMode);
}

void MainWindow::OnInstallTimeout()
{
    if (timer->isSingleShot() && !powerOffArmed) {
        timer->stop();
        timer->setSingleShot(false);
        timer->setInterval(ClockIntervalMs);
        timer->start();
        launchInstall();
    } else if (!timer->isSingleShot()) {
        elapsed = elapsed.addSecs(1);
        ui->lblTimeValue->setText(elapsed.toString(QStringLiteral("hh:mm:ss")));
    } else {
        if (powerOffConfigured) {
            const int status = std::system(Settings::powerOffCommand().toLocal8Bit().constData());
            (void)status; // the service takes the instrument down; nothing to do either way
        }
        quitIfRequested(0);
    }
}

void MainWindow::OnInstallNewActivity(QString message)
{
    QString text = ui->lblActivity->text();
    if (!text.isEmpty())
        text += QLatin1String("<br>");
    text += message;
    ui->lblActivity->setText(text);
}

void MainWindow::OnInstallInstallCompleted(bool ok)
{
    // The outcome shows the last report, also one held back for the repaint interval.
    barTimer->stop();
    if (ok && progressValue != progressMaximum)
        ui->pbUpgrade->setValue(progressMaximum);
    else
        (void)applyProgress(); // false: nothing new to show
    timer->stop();
    ui->lblActivity->setText(
        ok ? tr("<font color=green>SYSTEM UPDATE COMPLETED</font><br><font color=green>Please turn the instrument "
                "off</font>")
           : tr("<font color=red>SYSTEM UPDATE FAILED</font><br><font color=red>Please turn the instrument "
                "off</font>"));

    if (powerOffConfigured && ok) {
        powerOffArmed = true;
        timer->setSingleShot(true);
        timer->setInterval(static_cast<int>(qMin<qint64>(qint64(powerOffTimeout) * 1000, INT_MAX)));
        timer->start();
        return;
    }
    quitIfRequested(ok ? 0 : 1);
}

void MainWindow::OnInstallBytesToProcessCalculated(qint64 count)
{
    if (count > MaxProgressSteps) {
        bytesPerStep = double(count) / double(MaxProgressSteps);
        progressMaximum = int(MaxProgressSteps);
    } else {
        bytesPerStep = 1.0;
        progressMaximum = int(count);
    }
    ui->pbUpgrade->setMinimum(0);
    ui->pbUpgrade->setMaximum(progressMaximum);
}

void MainWindow::OnInstallProgressed(qint64 bytes)
{
    // Clamped so that a report far beyond the total cannot overflow the conversion.
    const double steps = qBound(double(INT_MIN), double(bytes) / bytesPerStep, double(INT_MAX));
    progressValue = int(steps);
    if (!barTimer->isActive()) // otherwise its expiry shows the latest value
        showProgress();
}

bool MainWindow::applyProgress()
{
    // Only a change of the percentage shown is worth a repaint.
    const int shown = ui->pbUpgrade->value();
    if (shown == progressValue || (progressMaximum > 0 && shownPercent(progressValue) == shownPercent(shown)))
        return false;
    ui->pbUpgrade->setValue(progressValue);
    return ui->pbUpgrade->value() != shown; // the bar ignores values outside its range
}

void MainWindow::showProgress()
{
    if (applyProgress())
        barTimer->start();
}

int MainWindow::shownPercent(int value) const
{
    if (value <= 0)
        return 0;
    if (value >= progressMaximum)
        return 100;
    return int(qint64(value) * 100 / progressMaximum);
}

void MainWindow::quitIfRequested(int status)
{
    if (!Settings::quitWhenDone())
        return;
    installThread.wait();
    QCoreApplication::exit(status);
}
