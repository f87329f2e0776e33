// The screen tests' pictures: each grabbed widget is saved as a PNG in the
// run's temporary folder ($VUSK_APP_GRAB_DIR keeps them) and read back, so a
// test checks what was written.
#pragma once

#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

class ScreenGrabs {
public:
    // The folder for this run; false when none could be made.
    bool open() {
        if (!tmp_.isValid()) return false;
        dir_ = qEnvironmentVariableIsSet("VUSK_APP_GRAB_DIR") ? qEnvironmentVariable("VUSK_APP_GRAB_DIR") : tmp_.path();
        QDir().mkpath(dir_);
        qInfo("screen pictures in %s", qPrintable(dir_));
        return true;
    }
    QString tempPath() const { return tmp_.path(); }
    QString dir() const { return dir_; }

    // Saves the widget's picture and reads it back.
    QImage grabbed(QWidget& w, QString const& name) const {
        QImage const image = w.grab().toImage();
        QString const path = dir_ + "/" + name + ".png";
        if (!image.save(path, "PNG")) {
            qWarning("could not save %s", qPrintable(path));
            return {};
        }
        return QImage(path).convertToFormat(QImage::Format_ARGB32);
    }

    // Shows a screen as a window of the given size; false when it never
    // became exposed.
    static bool present(QWidget& w, int width, int height) {
        w.resize(width, height);
        w.show();
        return QTest::qWaitForWindowExposed(&w);
    }

private:
    QTemporaryDir tmp_;
    QString dir_;
};
