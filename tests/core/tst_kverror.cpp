/*
 * Checks that kv::Error carries its message unchanged through both std::exception::what() and
 * message(), and that field type count, numbering and names match the wire numbering.
 */
#include "fieldtypes.h"
#include "kverror.h"

#include <QTest>

class TestKvError : public QObject
{
    Q_OBJECT
private slots:
    void carriesExactText()
    {
        // The message reaches the user unchanged, Chinese text and line breaks included.
        const QString text = QStringLiteral("打开远程数据错误失败,失败信息:\rno such table");
        try {
            throw kv::Error(text);
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromUtf8(e.what()), text);
            // The cast is valid because the object thrown above is a kv::Error.
            QCOMPARE(static_cast<const kv::Error &>(e).message(), text);
        }
    }

    void fieldTypesAreNumberedAsOnTheWire()
    {
        // 52 field types in all, with ft_WideString at 24.
        QCOMPARE(kv::fieldTypeCount, 52);
        QCOMPARE(int(ft_WideString), 24);
        QCOMPARE(kv::fieldTypeName(ft_Single), QStringLiteral("ft_Single"));
        QCOMPARE(kv::fieldTypeName(ft_Unknown), QStringLiteral("ft_Unknown"));
    }
};

QTEST_GUILESS_MAIN(TestKvError)
#include "tst_kverror.moc"
