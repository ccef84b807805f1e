/*
 * Sets up the application object of the widget layer. It records the first window created as the
 * main window and ends the run once that window is closed for good or destroyed. A request to quit
 * becomes a close of that window, which may refuse. Exceptions that escape event handlers or
 * guarded handlers are shown as error messages. Questions to the user go through one Forwarder
 * that sends each call to the prompter set by setPrompter, or else to the owned message-box
 * prompter, so holders of the Forwarder follow any later replacement.
 */
#include "application.h"

#include "kverror.h"
#include "widgetprompter.h"

#include <QCloseEvent>
#include <QTimer>
#include <QWidget>

namespace kv {

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv), m_widgetPrompter(std::make_unique<WidgetPrompter>())
{
    // The run ends when the main window closes, not when the last window does: the login
    // window is hidden, not closed, when the workspace takes over.
    setQuitOnLastWindowClosed(false);
}

Application::~Application() = default;

Application *Application::instance()
{
    return qobject_cast<Application *>(QCoreApplication::instance());
}

void Application::formCreated(QWidget *form)
{
    // Only the first window recorded since start or since clearMainForm becomes the main window;
    // later windows and nullptr are ignored.
    if (m_mainForm || !form)
        return;
    m_mainForm = form;
    // The filter watches its Close events; the destroyed connection ends the run when the window
    // is deleted while still recorded.
    form->installEventFilter(this);
    connect(form, &QObject::destroyed, this, [this, form] {
        if (m_mainForm == form || m_mainForm.isNull())
            quit();
    });
}

void Application::clearMainForm()
{
    if (m_mainForm) {
        // Both the filter and the destroyed connection are removed, so a window no longer recorded
        // cannot end the run.
        m_mainForm->removeEventFilter(this);
        m_mainForm->disconnect(this);
    }
    m_mainForm = nullptr;
}

Prompter &Application::prompter()
{
    return m_forwarder;
}

Prompter &Application::current()
{
    return m_prompter ? *m_prompter : *m_widgetPrompter;
}

bool Application::Forwarder::askYesNo(const QString &caption, const QString &text)
{
    return m_app.current().askYesNo(caption, text);
}

Prompter::Answer Application::Forwarder::askYesNoCancel(const QString &caption,
                                                         const QString &text)
{
    return m_app.current().askYesNoCancel(caption, text);
}

void Application::Forwarder::showError(const QString &caption, const QString &text)
{
    m_app.current().showError(caption, text);
}

std::optional<int> Application::Forwarder::choosePrinter(const QStringList &printers)
{
    return m_app.current().choosePrinter(printers);
}

QString Application::Forwarder::askSaveFileName(const QString &caption, const QString &suggested,
                                                const QString &filter)
{
    return m_app.current().askSaveFileName(caption, suggested, filter);
}

QString Application::Forwarder::askOpenFileName(const QString &caption, const QString &directory,
                                                const QString &filter)
{
    return m_app.current().askOpenFileName(caption, directory, filter);
}

QString Application::Forwarder::askFolder(const QString &caption, const QString &directory)
{
    return m_app.current().askFolder(caption, directory);
}

void Application::setPrompter(Prompter *prompter)
{
    m_prompter = prompter;
}

void Application::showException(const QString &message)
{
    prompter().showError(applicationDisplayName(), errorDisplayText(message));
}

void Application::handleCurrentException()
{
    try {
        // Rethrowing the exception in flight lets the catch clauses below pick its text; outside a
        // catch block a bare throw calls std::terminate.
        throw;
    } catch (const std::exception &e) {
        showException(exceptionText(e));
    } catch (...) {
        showException(QStringLiteral("未知错误"));
    }
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleCurrentException();
        // After the error is shown, the event counts as not handled and the run goes on with the
        // next event.
        return false;
    }
}

bool Application::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && watched == m_mainForm) {
        // Only a close that the window accepted ends the run; decide once it has been handled.
        QPointer<QWidget> form = m_mainForm;
        // The filter sees the Close before the window accepts or refuses it, so a zero-delay timer
        // checks afterwards whether it is hidden; the guarded copy drops the check if the window
        // was deleted or replaced meanwhile.
        QTimer::singleShot(0, this, [this, form] {
            if (form && form == m_mainForm && !form->isVisible())
                quit();
        });
    }
    return QApplication::eventFilter(watched, event);
}

bool Application::event(QEvent *event)
{
    // A visible main window that refuses close() swallows the quit event; otherwise QApplication
    // handles it and the run ends.
    if (event->type() == QEvent::Quit && m_mainForm && m_mainForm->isVisible()
        && !m_mainForm->close()) {
        event->ignore();
        return true;
    }
    return QApplication::event(event);
}

QString errorDisplayText(const QString &message)
{
    // A sentence gets its full stop once: none after a mark of its own ("！", "。", "》", ")"),
    // the Chinese one after Chinese text, "." after other text.
    if (message.isEmpty())
        return message;
    const QChar last = message.back();
    // Example: "保存失败" gets "。", "Save failed" gets ".", and "Done!" ends in punctuation and stays
    // as it is.
    if (last <= QLatin1Char('.') || last.isPunct() || last.isSymbol() || last.isSpace())
        return message;
    if (last.unicode() >= 0x2E80) // CJK scripts, their marks and full-width forms
        return message + QStringLiteral("。");
    return message + QLatin1Char('.');
}

QString exceptionText(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const Error *>(&e))
        return error->message();
    // Exceptions other than kv::Error have their what() read as UTF-8.
    return QString::fromUtf8(e.what());
}

void guarded(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &e) {
        // Without a kv::Application, a temporary message-box prompter shows the error with the
        // same full-stop rule.
        if (Application *app = Application::instance())
            app->showException(exceptionText(e));
        else
            WidgetPrompter().showError(QGuiApplication::applicationDisplayName(),
                                       errorDisplayText(exceptionText(e)));
    }
}

Prompter &appPrompter()
{
    if (Application *app = Application::instance())
        return app->prompter();
    // Built on first use and kept for the rest of the run, so the returned reference stays valid.
    static WidgetPrompter fallback;
    return fallback;
}

} // namespace kv
