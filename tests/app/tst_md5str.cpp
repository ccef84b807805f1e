#include "kverror.h"
#include "messagedigest_5.h"

#include <QTest>

using namespace kv;

class TestMd5Str : public QObject
{
    Q_OBJECT
private slots:
    void rfc1321_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << "" << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("a") << "a" << "0cc175b9c0f1b6a831c399e269772661";
        QTest::newRow("abc") << "abc" << "900150983cd24fb0d6963f7d28e17f72";
        QTest::newRow("message digest") << "message digest" << "f96b697d7cb7938d525a2f31aaf161d0";
        QTest::newRow("alphabet") << "abcdefghijklmnopqrstuvwxyz"
                                  << "c3fcd3d76192e4007dfb496cca67e13b";
        QTest::newRow("alnum") << "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               << "d174ab98d277d9f5a5611c2c9f419d9f";
        QTest::newRow("digits80")
            << "1234567890123456789012345678901234567890123456789012345678901234567890123456"
               "7890"
            << "57edf4a22be3c955ac49da2e2107b67a";
    }
    void rfc1321()
    {
        QFETCH(QString, text);
        QFETCH(QString, digest);
        QCOMPARE(ansiMd5(text, "GBK"), digest);
    }

    void digestObjectSpeaksUppercaseAndRestarts()
    {
        auto md5 = GetMD5();
        md5->Init();
        md5->Update("ab", 2);
        md5->Update("cXYZ", 1); // only the count given is added
        QCOMPARE(md5->AsString(), QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
        md5->Init();
        md5->Update("abc", 0);
        QCOMPARE(md5->AsString(), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    }

    void chineseUnderGbkHashesOnlyTheCodeUnitCount_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("hashed");
        // 密码 is c3dc c2eb in GBK: two code units, so only c3 dc is digested.
        QTest::newRow("two hanzi") << QStringLiteral("密码") << QByteArray("\xc3\xdc");
        QTest::newRow("mixed") << QStringLiteral("ab密码1") << QByteArray("ab\xc3\xdc\xc2");
        // A character GBK lacks becomes "?", as the schools' systems convert it.
        QTest::newRow("not in GBK") << QStringLiteral("a\u0e01b") << QByteArray("a?b");
        // One character outside the basic plane is two code units but one "?" byte: the
        // digest stops at the end of the converted text.
        QTest::newRow("astral") << QStringLiteral("x\U0001F600") << QByteArray("x?");
    }
    void chineseUnderGbkHashesOnlyTheCodeUnitCount()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, hashed);
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash(hashed, QCryptographicHash::Md5).toHex());
        QCOMPARE(ansiMd5(text, "GBK"), expected);
    }

    void codePageIsASetting()
    {
        // Under UTF-8 the same password has other bytes and so another digest.
        QVERIFY(ansiMd5(QStringLiteral("密码"), "UTF-8") != ansiMd5(QStringLiteral("密码"), "GBK"));
        QCOMPARE(ansiBytes(QStringLiteral("密码"), "CP936"), QByteArray("\xc3\xdc\xc2\xeb"));
        QVERIFY_THROWS_EXCEPTION(Error, ansiMd5(QStringLiteral("x"), "NO-SUCH-PAGE"));
    }
};

QTEST_APPLESS_MAIN(TestMd5Str)
#include "tst_md5str.moc"
