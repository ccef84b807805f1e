// Display definitions as a user meets them: a grid over the data table on the offscreen
// platform shows titles and texts, takes typed texts as codes and refuses unlisted ones.
#include "fieldsfixtures.h"
#include "scriptedprompter.h"

#include "memtablemodel.h"

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

using namespace kv;

class TestFieldsGrid : public QObject
{
    Q_OBJECT

    std::unique_ptr<TRtcMemDataSetII> m_data;
    std::unique_ptr<TRtcMemDataSetII> m_stru;
    std::unique_ptr<MemTableModel> m_model;
    std::unique_ptr<QTableView> m_grid;
    ScriptedPrompter m_prompter;

    QStringList headers() const
    {
        QStringList out;
        for (int c = 0; c < m_model->columnCount(); ++c)
            out << m_grid->model()->headerData(c, Qt::Horizontal).toString();
        return out;
    }
    QStringList column(int c) const
    {
        QStringList out;
        for (int r = 0; r < m_model->rowCount(); ++r)
            out << m_grid->model()->index(r, c).data().toString();
        return out;
    }
    // Types a text into a cell as a user does: F2 opens the editor, the text replaces what
    // it offers, Enter ends the edit.
    QString typeInto(int row, int col, const QString &text)
    {
        const QModelIndex index = m_grid->model()->index(row, col);
        m_grid->setCurrentIndex(index);
        QTest::keyClick(m_grid.get(), Qt::Key_F2);
        auto *editor = qobject_cast<QLineEdit *>(QApplication::focusWidget());
        if (!editor)
            return QStringLiteral("<no editor>");
        const QString offered = editor->text();
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Delete);
        // Key presses carrying the characters, as an input method delivers Chinese text.
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(editor, &press);
        }
        QTest::keyClick(editor, Qt::Key_Return);
        // The delegate commits the text and closes the editor from the event loop.
        QCoreApplication::processEvents();
        return offered;
    }

private slots:
    void init()
    {
        m_data = studentTable();
        m_stru = structureTable({{"XB", {"性别", "1=男/;/2=女"}},
                                 {"BJ", {"班级", "01=一班\n02=二班"}}});
        m_data->setTbstru(m_stru.get());
        m_data->initshow();
        m_model = std::make_unique<MemTableModel>(m_data.get());
        // The window shows a refused edit's message, as the application's error display does.
        connect(m_model.get(), &MemTableModel::editFailed, this,
                [this](const QString &message) { m_prompter.showError(QString(), message); });
        m_grid = std::make_unique<QTableView>();
        m_grid->setObjectName(QStringLiteral("DBGrid1"));
        m_grid->setModel(m_model.get());
        m_grid->resize(480, 200);
        m_grid->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_grid.get()));
        m_prompter.errors.clear();
    }
    void cleanup()
    {
        m_grid.reset();
        m_model.reset();
        m_data.reset();
        m_stru.reset();
    }

    void showsTitlesAndTextsWithTheSwitches()
    {
        QCOMPARE(headers(), (QStringList{"XH", "XB", "BJ"}));
        QCOMPARE(column(1), (QStringList{"1", "2", "", "9"}));
        m_data->setShowtitle(true);
        m_data->setShowtext(true);
        QCOMPARE(headers(), (QStringList{"XH", "性别", "班级"}));
        QCOMPARE(column(1), (QStringList{"男", "女", "", "错误:9 不在1;2;中"}));
        QCOMPARE(column(2), (QStringList{"一班", "二班", "一班", "错误:03 不在01;02;中"}));
        if (qEnvironmentVariableIsSet("KV_KEEP_SHOTS")) // for a look at the grid
            m_grid->grab().save(QDir(qEnvironmentVariable("KV_KEEP_SHOTS"))
                                        .filePath(QStringLiteral("fieldsgrid.png")));
        m_data->setShowtitle(false);
        QCOMPARE(headers(), (QStringList{"XH", "XB", "BJ"}));
    }

    void typedTextsStoreCodes()
    {
        m_data->setShowtext(true);
        QCOMPARE(typeInto(2, 1, QStringLiteral("女")), QString()); // null offers nothing
        QVERIFY(m_prompter.errors.isEmpty());
        QCOMPARE(m_data->State(), DataSetState::Browse);
        QCOMPARE(m_data->RecNo(), 3);
        QCOMPARE(m_data->FieldByName("XB")->asInteger(), 2);
        QCOMPARE(column(1).at(2), QStringLiteral("女"));
        // The editor offers the text, not the code.
        QCOMPARE(typeInto(0, 2, QStringLiteral("二班")), QStringLiteral("一班"));
        m_data->First();
        QCOMPARE(m_data->FieldByName("BJ")->asString(), QStringLiteral("02"));
    }

    void unlistedTextIsRefusedAndTheRowStaysInEdit()
    {
        m_data->setShowtext(true);
        typeInto(1, 1, QStringLiteral("未知"));
        QCOMPARE(m_prompter.errors, QStringList{"|错误:未知 不在男;女;中"});
        QCOMPARE(m_data->State(), DataSetState::Edit);
        QCOMPARE(m_data->RecNo(), 2);
        QCOMPARE(m_data->FieldByName("XB")->asInteger(), 2);
        QCOMPARE(column(1).at(1), QStringLiteral("女"));
        // Typing again in the same row finishes the edit.
        typeInto(1, 1, QStringLiteral("男"));
        QCOMPARE(m_prompter.errors.size(), 1);
        QCOMPARE(m_data->State(), DataSetState::Browse);
        QCOMPARE(m_data->FieldByName("XB")->asInteger(), 1);
    }
};

QTEST_MAIN(TestFieldsGrid)
#include "tst_fieldsgrid.moc"
