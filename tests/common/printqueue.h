#pragma once

// A print queue of a test's own on the print service that CUPS_SERVER names (or the
// machine's): it sends to the same device as the shared "PDF" queue, and is set to reject
// jobs or stopped as the test asks. The queue is deleted again when the object goes, so
// nothing of the shared set-up changes.

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QUuid>

namespace kv::test {

class TestPrintQueue
{
public:
    enum class State { Accepting, Rejecting, Stopped };

    explicit TestPrintQueue(State state)
        : m_name(QStringLiteral("KvTest-%1").arg(
              QUuid::createUuid().toString(QUuid::Id128).left(10)))
    {
        // The device of the shared PDF queue: "device for PDF: cups-pdf:/PDF".
        const QString device = run(QStringLiteral("lpstat"), {"-v", "PDF"}).trimmed();
        const auto uri = QRegularExpression(QStringLiteral(":\\s+(\\S+)$")).match(device);
        if (!uri.hasMatch()) {
            m_error = QStringLiteral("no PDF queue to copy: %1").arg(device);
            return;
        }
        if (!ok(QStringLiteral("lpadmin"), {"-p", m_name, "-E", "-v", uri.captured(1)})) {
            m_error = QStringLiteral("lpadmin could not add %1: %2").arg(m_name, m_output);
            return;
        }
        m_created = true;
        if (state == State::Rejecting && !ok(QStringLiteral("cupsreject"), {m_name}))
            m_error = QStringLiteral("cupsreject failed: %1").arg(m_output);
        if (state == State::Stopped && !ok(QStringLiteral("cupsdisable"), {m_name}))
            m_error = QStringLiteral("cupsdisable failed: %1").arg(m_output);
    }

    ~TestPrintQueue()
    {
        if (m_created) {
            ok(QStringLiteral("cancel"), {"-a", m_name});
            ok(QStringLiteral("lpadmin"), {"-x", m_name});
        }
    }

    TestPrintQueue(const TestPrintQueue &) = delete;
    TestPrintQueue &operator=(const TestPrintQueue &) = delete;

    QString name() const { return m_name; }
    /// "" when the queue is set up as asked.
    QString error() const { return m_error; }
    /// The jobs the queue holds or has held, as `lpstat -W all -o` lists them.
    QString jobs() const
    {
        return run(QStringLiteral("lpstat"), {"-W", "all", "-o", m_name}).trimmed();
    }

private:
    QString run(const QString &program, const QStringList &args) const
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        p.waitForFinished(30000);
        m_output = QString::fromUtf8(p.readAll());
        m_exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return m_output;
    }
    bool ok(const QString &program, const QStringList &args) const
    {
        run(program, args);
        return m_exit == 0;
    }

    QString m_name;
    QString m_error;
    bool m_created = false;
    mutable QString m_output;
    mutable int m_exit = 0;
};

} // namespace kv::test
