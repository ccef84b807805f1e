/*
 * Shows a modal wait window for an RtcClientModule's slow calls, driven by the module's signals.
 * waitStarted restarts the elapsed clock and a single-shot 3-second timer. When that timer fires
 * while the call still executes, showWaiting runs the dialog's own event loop and refreshes the
 * text every second. waitAnswered ends that loop as accepted, and waitFinished stops both timers.
 * Every way of rejecting the dialog first cancels the module's wait.
 */
#include "callwait.h"

#include "rtcclient.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace kv {

CallWaitDialog::CallWaitDialog(RtcClientModule *module, QWidget *parent)
    : QDialog(parent), m_module(module)
{
    setObjectName(QStringLiteral("callWait"));
    setWindowTitle(QStringLiteral("正在等待"));
    // It takes the input the waiting call keeps from every other window.
    setWindowModality(Qt::ApplicationModal);
    auto *column = new QVBoxLayout(this);
    lbl_wait = new QLabel(this);
    lbl_wait->setObjectName(QStringLiteral("lbl_wait"));
    column->addWidget(lbl_wait);
    auto *bar = new QProgressBar(this);
    // A range of 0 to 0 makes the bar a moving busy indicator with no end point.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    column->addWidget(bar);
    btn_cancel = new QPushButton(QStringLiteral("取消"), this);
    btn_cancel->setObjectName(QStringLiteral("btn_cancel"));
    column->addWidget(btn_cancel, 0, Qt::AlignRight);
    connect(btn_cancel, &QPushButton::clicked, this, &CallWaitDialog::reject);

    m_showTimer.setSingleShot(true);
    m_showTimer.setInterval(showAfterMs);
    connect(&m_showTimer, &QTimer::timeout, this, &CallWaitDialog::showWaiting);
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &CallWaitDialog::updateText);
    // The clock restarts on every call, so the seconds shown count from the start of this call
    // only.
    connect(module, &RtcClientModule::waitStarted, this, [this] {
        m_waited.start();
        m_showTimer.start();
    });
    // Closing with Accepted lets exec return without going through reject, so an answered call is
    // never cancelled.
    connect(module, &RtcClientModule::waitAnswered, this, [this] {
        m_showTimer.stop();
        m_tick.stop();
        if (isVisible())
            done(QDialog::Accepted);
    });
    connect(module, &RtcClientModule::waitFinished, this, [this] {
        m_showTimer.stop();
        m_tick.stop();
    });
}

void CallWaitDialog::updateText()
{
    // Whole seconds, truncated. After 7,500 ms the label reads 7, beside the module's
    // responseTimeout setting.
    lbl_wait->setText(QStringLiteral("正在等待数据服务器应答……（已等待 %1 秒，最长 %2 秒）")
                          .arg(m_waited.elapsed() / 1000)
                          .arg(m_module->settings().responseTimeout));
}

void CallWaitDialog::showWaiting()
{
    // The call may have ended between the timer's start and its timeout, or the window may already
    // be in its exec loop. In either case nothing more is shown.
    if (!m_module->isExecuting() || isVisible())
        return;
    updateText();
    m_tick.start();
    // The busy cursor of the wait does not belong over the window that offers 取消.
    QGuiApplication::setOverrideCursor(QCursor(Qt::ArrowCursor));
    // exec blocks in a nested event loop until waitAnswered or reject ends it. Only then are the
    // cursor restored and the tick stopped.
    exec();
    QGuiApplication::restoreOverrideCursor();
    m_tick.stop();
}

void CallWaitDialog::reject()
{
    // 取消, Esc or the close button: the call stops and its operation ends with a message.
    m_module->cancelWaiting();
    // The module's wait is cancelled before the base class closes the dialog and ends exec.
    QDialog::reject();
}

} // namespace kv
