#pragma once

#include "install/install_thread.h"

#include <QMainWindow>
#include <QString>
#include <QTime>

class MainWindowUi;
class QTimer;

// The only window: activity text, percentage bar and elapsed time of one
// update, and the power-off after a success when one is configured.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(const QString &xmlFileName, const QString &pkgFileName, QWidget *parent = nullptr);
    ~MainWindow() override;

    void setPowerOffTimeout(int seconds);
    // Shows the window, hides the pointer and starts the 250 ms start-up delay.
    void showAndStart();

protected:
    void changeEvent(QEvent *event) override;

private slots:
    void OnInstallTimeout();
    void OnInstallNewActivity(QString message);
    void OnInstallInstallCompleted(bool ok);
    void OnInstallBytesToProcessCalculated(qint64 count);
    void OnInstallProgressed(qint64 bytes);

private:
    void launchInstall();
    void readConfig();
    void quitIfRequested(int status);
    // The percentage the bar shows for a value (0 to 100).
    int shownPercent(int value) const;
    // Puts progressValue on the bar when that changes the percentage shown; true when the bar took it.
    bool applyProgress();
    // applyProgress, then holds further repaints back for one repaint interval.
    void showProgress();

    MainWindowUi *ui = nullptr;
    QString xmlFileName;
    QString pkgFileName;
    QTimer *timer = nullptr;
    QTimer *barTimer = nullptr; // runs while the bar's repaints are held back
    QTime elapsed;
    InstallThread installThread;
    int dateTimeMode = 0;
    int powerOffTimeout = 0;
    bool powerOffConfigured = false;
    bool powerOffArmed = false;
    double bytesPerStep = 1.0;
    int progressMaximum = 0;
    int progressValue = 0;
};
