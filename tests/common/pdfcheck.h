#pragma once

// One check for every PDF a test writes: qpdf reads the whole file (cross-reference tables,
// trailers, every object and stream) and says whether it is well formed.

#include <QFile>
#include <QProcess>
#include <QString>
#include <QtTest>

namespace kv::test {

/// "" when qpdf finds the PDF well formed (exit 0, no warnings), else what qpdf reported.
inline QString pdfDamage(const QString &pdf)
{
    if (!QFile::exists(pdf))
        return QStringLiteral("no file %1").arg(pdf);
    QProcess qpdf;
    qpdf.start(QStringLiteral("/usr/bin/qpdf"), {QStringLiteral("--check"), pdf});
    if (!qpdf.waitForFinished(120000))
        return QStringLiteral("qpdf did not finish on %1").arg(pdf);
    if (qpdf.exitStatus() == QProcess::NormalExit && qpdf.exitCode() == 0)
        return QString();
    return QStringLiteral("qpdf --check %1: exit %2\n%3%4")
        .arg(pdf)
        .arg(qpdf.exitCode())
        .arg(QString::fromUtf8(qpdf.readAllStandardOutput()),
             QString::fromUtf8(qpdf.readAllStandardError()));
}

} // namespace kv::test

/// Fails the test unless the PDF at `path` is well formed.
#define KV_VERIFY_PDF(path)                                                                  \
    do {                                                                                     \
        const QString kvPdfDamage = kv::test::pdfDamage(path);                               \
        QVERIFY2(kvPdfDamage.isEmpty(), qPrintable(kvPdfDamage));                            \
    } while (false)
