// The faces the templates' font names print with once the program has started: every
// Windows face name a template uses, rendered to PDF, names the face docs/templates.md
// promises in the embedded fonts.

#include "report.h"
#include "startup.h"
#include "../common/pdfcheck.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using namespace kv;

class TestStartupFonts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QFile::exists(QStringLiteral("/usr/bin/pdffonts")))
            QSKIP("poppler-utils missing");
        // As the program does at start, before any report is printed.
        installFontSubstitutes();
    }

    void templateFacesPrintAsDocumented_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QStringList>("faces");
        const QString sans = QStringLiteral("NotoSansCJKsc-Regular");
        const QString serif = QStringLiteral("NotoSerifCJKsc-Regular");
        const QString kai = QStringLiteral("UKaiCN"); // AR PL UKai CN
        QTest::newRow("黑体") << "黑体" << QStringList{sans};
        QTest::newRow("微软雅黑") << "微软雅黑" << QStringList{sans};
        QTest::newRow("宋体") << "宋体" << QStringList{serif};
        QTest::newRow("仿宋") << "仿宋" << QStringList{serif};
        QTest::newRow("楷体") << "楷体" << QStringList{kai};
        QTest::newRow("KaiTi") << "KaiTi" << QStringList{kai};
        QTest::newRow("隶书") << "隶书" << QStringList{kai};
        QTest::newRow("Arial") << "Arial" << QStringList{"NimbusSans-Regular", sans};
        QTest::newRow("Tahoma") << "Tahoma" << QStringList{"NimbusSans-Regular", sans};
    }

    void templateFacesPrintAsDocumented()
    {
        QFETCH(QString, family);
        QFETCH(QStringList, faces);
        Report report;
        report.loadFromXml(QStringLiteral(R"(<report><page paper="9"><band type="reportTitle"
            height="20"><text width="190" height="12" font="%1" size="14">准考证 Zhao</text>
            </band></page></report>)").arg(family).toUtf8());
        QTemporaryDir dir;
        const QString pdf = dir.filePath(QStringLiteral("face.pdf"));
        report.exportToPdf(pdf);
        KV_VERIFY_PDF(pdf);
        QProcess p;
        p.start(QStringLiteral("/usr/bin/pdffonts"), {pdf});
        QVERIFY(p.waitForFinished(60000));
        // "ABCDEF+NotoSerifCJKsc-Regular  CID TrueType  Identity-H  yes yes yes  8 0"
        QSet<QString> embedded;
        const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(u'\n');
        for (const QString &line : lines.mid(2)) {
            const QString name = line.section(u' ', 0, 0);
            if (!name.isEmpty())
                embedded.insert(name.mid(name.indexOf(u'+') + 1));
        }
        QCOMPARE(embedded, QSet<QString>(faces.cbegin(), faces.cend()));
    }
};

QTEST_MAIN(TestStartupFonts)
#include "tst_startupfonts.moc"
