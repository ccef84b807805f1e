/*
 * Builds a modal dialog that edits where the client finds its data server, checks the entries and
 * writes them to the settings file. The constructor fills the widgets from the given AppSettings,
 * and updateEnabled keeps the remote-only fields in step with the demo and TLS boxes. entered()
 * turns the widgets into a copy of those settings and throws Error on a bad entry; both
 * testConnection() and accept() go through it. While a test runs, m_testLoop points at its nested
 * event loop, so a second press of the button or closing the dialog can end that loop.
 * serverLineText formats the chosen server for display.
 */
#include "serversettings.h"

#include "application.h"
#include "kverror.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace kv {

QString serverLineText(const AppSettings &settings)
{
    if (settings.embedded)
        return QStringLiteral("数据服务器：演示数据（本机内置）");
    QString host = settings.remote.serverAddress;
    // A colon in the host means an IPv6 literal, so it is bracketed to keep it apart from the
    // port: "fe80::1" with port 8080 shows as "[fe80::1]:8080".
    if (host.contains(u':'))
        host = u'[' + host + u']';
    return QStringLiteral("数据服务器：") + host + u':' + settings.remote.serverPort
        + (settings.remote.useSsl ? QStringLiteral("（TLS）") : QString());
}

ServerSettingsDialog::ServerSettingsDialog(const AppSettings &current, QWidget *parent)
    : QDialog(parent), m_current(current), m_saved(current)
{
    setObjectName(QStringLiteral("ServerSettingsDialog"));
    setWindowTitle(QStringLiteral("服务器设置"));
    setFont(QFont(QStringLiteral("Tahoma"), 9)); // as the login window, a window of its own
    setModal(true);

    chk_demo = new QCheckBox(QStringLiteral("使用内置演示数据（本机，不连接数据服务器）"), this);
    chk_demo->setObjectName(QStringLiteral("chk_demo"));
    edt_address = new QLineEdit(this);
    edt_address->setObjectName(QStringLiteral("edt_address"));
    edt_address->setPlaceholderText(QStringLiteral("例如 192.168.1.20 或 exam.example.lan"));
    edt_port = new QLineEdit(this);
    edt_port->setObjectName(QStringLiteral("edt_port"));
    // Five characters are enough for any port up to 65535; entered() checks the range.
    edt_port->setMaxLength(5);
    chk_tls = new QCheckBox(QStringLiteral("使用 TLS 加密连接（HTTPS）"), this);
    chk_tls->setObjectName(QStringLiteral("chk_tls"));
    edt_pin = new QLineEdit(this);
    edt_pin->setObjectName(QStringLiteral("edt_pin"));
    edt_pin->setPlaceholderText(QStringLiteral("可选：服务器证书的 SHA-256 指纹"));
    chk_plain = new QCheckBox(QStringLiteral("允许以未加密的 HTTP 连接其他计算机上的服务器"), this);
    chk_plain->setObjectName(QStringLiteral("chk_plain"));
    btn_test = new QPushButton(QStringLiteral("测试连接"), this);
    btn_test->setObjectName(QStringLiteral("btn_test"));
    lbl_result = new QLabel(this);
    lbl_result->setObjectName(QStringLiteral("lbl_result"));
    lbl_result->setWordWrap(true);
    lbl_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("服务器地址："), edt_address);
    form->addRow(QStringLiteral("端口："), edt_port);
    form->addRow(QString(), chk_tls);
    form->addRow(QStringLiteral("证书指纹："), edt_pin);
    form->addRow(QString(), chk_plain);
    auto *testRow = new QHBoxLayout;
    testRow->addWidget(btn_test);
    testRow->addWidget(lbl_result, 1);
    auto *column = new QVBoxLayout(this);
    column->addWidget(chk_demo);
    column->addLayout(form);
    column->addLayout(testRow);
    column->addStretch(1);
    column->addWidget(buttons);
    resize(460, sizeHint().height());

    const RtcClientSettings &r = current.remote;
    chk_demo->setChecked(current.embedded);
    // In demo mode the address box starts empty, whatever address the remote settings hold.
    edt_address->setText(current.embedded ? QString() : r.serverAddress);
    edt_port->setText(r.serverPort);
    chk_tls->setChecked(r.useSsl);
    edt_pin->setText(QString::fromLatin1(r.pinnedCertSha256));
    chk_plain->setChecked(r.allowPlainHttp);
    // This runs before the toggled signals are connected, so the first enabled state is set here
    // from the loaded values.
    updateEnabled();

    connect(chk_demo, &QCheckBox::toggled, this, &ServerSettingsDialog::updateEnabled);
    connect(chk_tls, &QCheckBox::toggled, this, &ServerSettingsDialog::updateEnabled);
    connect(btn_test, &QPushButton::clicked, this, [this] { testConnection(); });
    connect(buttons, &QDialogButtonBox::accepted, this, &ServerSettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &ServerSettingsDialog::reject);
}

void ServerSettingsDialog::updateEnabled()
{
    const bool remote = !chk_demo->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{edt_address, edt_port, chk_tls, edt_pin,
                                                       chk_plain, btn_test})
        w->setEnabled(remote);
    // The pin only counts with TLS and plain HTTP only without it, so these two override the loop:
    // each is enabled in just one TLS state.
    edt_pin->setEnabled(remote && chk_tls->isChecked());
    chk_plain->setEnabled(remote && !chk_tls->isChecked());
}

AppSettings ServerSettingsDialog::entered() const
{
    // Copying m_current keeps every field the dialog does not edit, such as the file that accept()
    // writes.
    AppSettings s = m_current;
    s.embedded = chk_demo->isChecked();
    // In demo mode the remote entries are neither read nor checked; s.remote stays as it was in
    // m_current.
    if (s.embedded)
        return s;
    RtcClientSettings &r = s.remote;
    r.serverAddress = edt_address->text().trimmed();
    if (r.serverAddress.isEmpty())
        throw Error(QStringLiteral("请填写服务器地址"));
    r.serverPort = edt_port->text().trimmed();
    bool ok = false;
    // toInt fails on empty or non-numeric text, and "0" or "70000" pass toInt but fail the range
    // test. The trimmed text is stored, not the parsed number.
    const int port = r.serverPort.toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        throw Error(QStringLiteral("端口应为 1 到 65535 之间的数字"));
    r.useSsl = chk_tls->isChecked();
    // Normalises the pin: "AB:CD:…" becomes "abcd…". Without TLS any pin is dropped.
    r.pinnedCertSha256 = r.useSsl ? edt_pin->text().trimmed().toLower().remove(u':').toLatin1()
                                  : QByteArray();
    // An empty pin is allowed. fromHex skips characters that are not hex digits, so the re-encoded
    // bytes differ from the input whenever such a character is present; together with the length
    // test this accepts exactly 64 lowercase hex digits.
    if (!r.pinnedCertSha256.isEmpty()
        && (r.pinnedCertSha256.size() != 64
            || QByteArray::fromHex(r.pinnedCertSha256).toHex() != r.pinnedCertSha256))
        throw Error(QStringLiteral("证书指纹应为 64 位十六进制数字（SHA-256）"));
    // Plain HTTP is stored only when TLS is off, matching the box being disabled under TLS.
    r.allowPlainHttp = !r.useSsl && chk_plain->isChecked();
    return s;
}

QString ServerSettingsDialog::testConnection()
{
    // Pressed again while a test runs, the button stops it.
    if (m_testLoop) {
        m_testCancelled = true;
        m_testLoop->quit();
        return QString();
    }
    QString outcome;
    try {
        // An invalid entry throws here and is reported through the catch below, without any call
        // being made.
        RtcClientSettings r = entered().remote;
        // A test should not hang for the long default timeouts.
        r.connectTimeout = 10;
        r.responseTimeout = 20;
        // A separate client module built from the entered settings, so the program's own
        // connection is untouched by the test.
        RtcClientModule probe(r);
        RtcResult result;
        QEventLoop loop;
        // Any answer of the service (a refusal before signing in too) shows it is there.
        connect(&result, &RtcResult::returned, &loop, [&] {
            outcome = QStringLiteral("连接成功：数据服务器已应答。");
            loop.quit();
        });
        connect(&result, &RtcResult::failed, &loop, [&](const QString &message) {
            outcome = QStringLiteral("连接失败：") + message;
            loop.quit();
        });
        probe.Prepare(QStringLiteral("SELECT"));
        probe.LastCallParams().setText(QStringLiteral("sql"), QStringLiteral("select 1"));
        probe.Call(&result);
        // The call runs while the dialog goes on taking input: the user may change an entry,
        // stop the test or close the dialog.
        lbl_result->setText(QStringLiteral("正在连接…（最长 20 秒，再按一次停止）"));
        btn_test->setText(QStringLiteral("停止测试"));
        // m_testLoop is set only while exec runs, so that done() and a second press can see the
        // running test. It is cleared right after, because loop lives on this stack frame.
        m_testLoop = &loop;
        m_testCancelled = false;
        // Returns on a reply, on a failure, on a second press of the button, or from done().
        loop.exec();
        m_testLoop = nullptr;
        btn_test->setText(QStringLiteral("测试连接"));
        // After a stop the outcome may still be empty, or may hold a late answer; either way the
        // stop message replaces it.
        if (m_testCancelled)
            outcome = QStringLiteral("已停止测试。");
    } catch (const std::exception &e) {
        outcome = QStringLiteral("连接失败：") + exceptionText(e);
    }
    lbl_result->setText(outcome);
    return outcome;
}

void ServerSettingsDialog::done(int result)
{
    // Closing the dialog stops a test that still runs.
    if (m_testLoop) {
        m_testCancelled = true;
        m_testLoop->quit();
    }
    QDialog::done(result);
}

void ServerSettingsDialog::accept()
{
    try {
        // A validation error from entered() lands in the catch, and the dialog stays open with the
        // message shown.
        const AppSettings s = entered();
        if (s.file.isEmpty())
            throw Error(QStringLiteral("没有设置文件可写"));
        s.remote.save(s.file);
        if (s.embedded) {
            // Without an address the program runs its demo service.
            QSettings ini(s.file, QSettings::IniFormat);
            // Removed after save(), which writes the address held in s.remote, so that the file
            // ends without an address.
            ini.remove(QStringLiteral("remote/ServerAddress"));
            ini.sync();
            // sync() reports nothing itself; status() is checked afterwards to catch a file that
            // could not be written.
            if (ini.status() != QSettings::NoError)
                throw Error(QStringLiteral("设置文件无法写入: %1").arg(s.file));
        }
        // Read back from the file, so saved() reflects what was stored rather than only what was
        // entered.
        m_saved = AppSettings::load(s.file);
    } catch (const std::exception &e) {
        lbl_result->setText(QStringLiteral("无法保存：") + exceptionText(e));
        return;
    }
    QDialog::accept();
}

} // namespace kv
