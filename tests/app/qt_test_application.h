/*
 * Repeated calls to testApplication() hand back one shared object. The first call fills in the
 * platform and runtime directory settings that are missing, before the QApplication constructor
 * reads them, and registers the environment that deletes the application.
 */
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// One QApplication for the whole test program, created on first use
// (gtest_main owns main()) and destroyed after the last test.
class TestApplicationEnvironment : public testing::Environment
{
public:
    void TearDown() override { delete QCoreApplication::instance(); }
};

inline QApplication *testApplication()
{
    if (auto *existing = qobject_cast<QApplication *>(QCoreApplication::instance()))
        return existing;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        static QTemporaryDir runtimeDir;
        QFile::setPermissions(runtimeDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
    }
    // QApplication keeps referring to argc and argv, so they must outlive this call.
    static int argc = 1;
    static char name[] = "test_app";
    static char *argv[] = {name, nullptr};
    testing::AddGlobalTestEnvironment(new TestApplicationEnvironment);
    return new QApplication(argc, argv);
}
