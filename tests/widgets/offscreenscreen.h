#pragma once

// Gives the offscreen platform one screen of the given size in pixels, for window tests that
// need a screen larger (or smaller) than its default 800 x 600. Call before the application
// object is made.

#include <QByteArray>
#include <QFile>
#include <QSize>
#include <QTemporaryDir>

inline void useOffscreenScreen(QSize pixels)
{
    static QTemporaryDir dir; // read when the application starts its platform
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile f(config);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QByteArray(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": )")
            + QByteArray::number(pixels.width()) + R"(, "height": )"
            + QByteArray::number(pixels.height())
            + R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    f.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.toLocal8Bit());
}
