#pragma once

class QLabel;
class QMainWindow;
class QProgressBar;
class QWidget;

// The update window's widget set; the widgets are children of the window.
class MainWindowUi
{
public:
    QWidget *centralWidget = nullptr;
    QProgressBar *pbUpgrade = nullptr;
    QLabel *lblTitle = nullptr;
    QLabel *lblTime = nullptr;
    QLabel *lblTimeValue = nullptr;
    QLabel *lblActivity = nullptr;

    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);
};
