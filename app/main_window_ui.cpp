/*
 * Builds the update window's widgets at fixed pixel positions and fills in their translatable
 * texts. setupUi runs once and creates everything, then calls retranslateUi, which sets the texts
 * alone and so can run again when the language changes. Because retranslateUi uses the widget
 * pointers unchecked, setupUi has to come first.
 */
#include "app/main_window_ui.h"

#include <QCoreApplication>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QProgressBar>
#include <QWidget>

namespace {

QFont pointFont(int pointSize)
{
    QFont font;
    font.setPointSize(pointSize);
    return font;
}

// Looks texts up under the "MainWindow" context, the same one MainWindow's own tr() uses, so both
// share one set of translations.
QString tr(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// A frameless rich-text label centred both ways, as the time value and the activity use.
void makeRichTextLabel(QLabel *label)
{
    label->setFrameShape(QFrame::NoFrame);
    label->setFrameShadow(QFrame::Plain);
    label->setLineWidth(2);
    // Set explicitly because MainWindow joins activity messages with <br> and colours the outcome
    // with font tags, which have to be read as markup.
    label->setTextFormat(Qt::RichText);
    label->setAlignment(Qt::AlignCenter);
}

} // namespace

void MainWindowUi::setupUi(QMainWindow *window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(800, 480);

    // The other widgets are children of this one, and it belongs to the window. They are destroyed
    // with the window, and deleting the MainWindowUi object frees none of them.
    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));

    pbUpgrade = new QProgressBar(centralWidget);
    pbUpgrade->setObjectName(QStringLiteral("pbUpgrade"));
    pbUpgrade->setGeometry(QRect(30, 280, 741, 41));
    QFont barFont = pointFont(18);
    barFont.setBold(true);
    pbUpgrade->setFont(barFont);
    // A new progress bar starts below its minimum and shows no text; 0 makes it begin with a
    // visible percentage.
    pbUpgrade->setValue(0);

    lblTitle = new QLabel(centralWidget);
    lblTitle->setObjectName(QStringLiteral("lblTitle"));
    lblTitle->setGeometry(QRect(2, 2, 796, 32));
    QFont titleFont = pointFont(18);
    titleFont.setFamily(QStringLiteral("MS Shell Dlg 2"));
    titleFont.setBold(true);
    titleFont.setItalic(false);
    lblTitle->setFont(titleFont);
    lblTitle->setStyleSheet(QStringLiteral("background-color: rgb(0, 0, 127);\ncolor: rgb(255, 255, 255);"));
    lblTitle->setAlignment(Qt::AlignCenter);

    // "Elapsed time:" and the clock form one row ending at the bar's right
    // edge; the label is right-aligned against the clock. At 18 points the
    // designer's 151 and 101 pixels cut both texts (and let the boxes overlap).
    lblTime = new QLabel(centralWidget);
    lblTime->setObjectName(QStringLiteral("lblTime"));
    lblTime->setGeometry(QRect(410, 400, 240, 41));
    lblTime->setFont(pointFont(18));
    lblTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    lblTimeValue = new QLabel(centralWidget);
    lblTimeValue->setObjectName(QStringLiteral("lblTimeValue"));
    // Starts at 650, where the label ends (410 + 240), and ends at 771 (650 + 121), like the bar
    // (30 + 741). Moving or widening one of the three means adjusting the others.
    lblTimeValue->setGeometry(QRect(650, 400, 121, 41));
    QFont timeFont = pointFont(18);
    timeFont.setWeight(QFont::Normal);
    timeFont.setKerning(true);
    lblTimeValue->setFont(timeFont);
    makeRichTextLabel(lblTimeValue);

    lblActivity = new QLabel(centralWidget);
    lblActivity->setObjectName(QStringLiteral("lblActivity"));
    lblActivity->setGeometry(QRect(30, 60, 741, 201));
    lblActivity->setFont(pointFont(22));
    makeRichTextLabel(lblActivity);
    lblActivity->setMargin(10);

    window->setCentralWidget(centralWidget);
    retranslateUi(window);
    // Connects slots named on_<object>_<signal> by looking up child object names, so it has to
    // follow the setObjectName calls. MainWindow's own slots don't use that pattern and are
    // connected explicitly.
    QMetaObject::connectSlotsByName(window);
}

void MainWindowUi::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(tr("MainWindow"));
    // The bar replaces %p with the percentage and keeps the last % as text, so half way reads
    // "50%".
    pbUpgrade->setFormat(tr("%p%"));
    lblTitle->setText(tr("System Update"));
    lblTime->setText(tr("Elapsed time:"));
    lblTimeValue->setText(tr("00:00:00"));
    // Starting text only: MainWindow's constructor empties this label right after setupUi, and
    // later messages replace it.
    lblActivity->setText(tr(
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0//EN\" \"http://www.w3.org/TR/REC-html40/strict.dtd\">\n"
        "<html><head><meta name=\"qrichtext\" content=\"1\" /><style type=\"text/css\">\n"
        "p, li { white-space: pre-wrap; }\n"
        "</style></head><body style=\" font-family:'Ubuntu'; font-size:22pt; font-weight:400; font-style:normal;\">\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; "
        "text-indent:0px;\"><span style=\" color:#008000;\">UPDATING THE OPERATING SYSTEM</span></p>\n"
        "<p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; "
        "text-indent:0px;\">Please do not turn the instrument off</p></body></html>"));
}
