#pragma once

#include "prompter.h"

#include <QApplication>
#include <QPointer>
#include <exception>
#include <functional>
#include <memory>

namespace kv {

/// The application object: keeps the record of the main window (closing it ends the run),
/// shows exceptions that reach it in the default error display, and owns the prompter that
/// windows and datasets ask the user through.
class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    /// The running application object, or nullptr when none of this kind exists.
    static Application *instance();

    /// The window whose closing ends the run; nullptr before the first window and after
    /// clearMainForm().
    QWidget *mainForm() const { return m_mainForm; }
    /// Records a newly created window: it becomes the main window when none is recorded.
    void formCreated(QWidget *form);
    /// Forgets the main window, so that the next window created becomes the main window.
    void clearMainForm();
    /// Gives the main window its own taskbar button (the only mode this application uses).
    void setMainFormOnTaskBar(bool on) { m_mainFormOnTaskBar = on; }
    /// Whether the main window has its own taskbar button.
    bool mainFormOnTaskBar() const { return m_mainFormOnTaskBar; }

    /// The prompter of the run: it passes every question on to the current one (message
    /// boxes unless replaced, for example by a test), so it may be kept by datasets.
    Prompter &prompter();
    /// Replaces the prompter; the application does not take ownership. nullptr restores
    /// the message boxes.
    void setPrompter(Prompter *prompter);

    /// Shows an error message in the default error display: an error icon, OK, the
    /// application's title as caption, with the "." rule applied.
    void showException(const QString &message);
    /// Shows the exception in flight (call from a catch block) in the default error display.
    void handleCurrentException();

    /// Catches exceptions that escape an event handler and shows them instead of ending the run.
    bool notify(QObject *receiver, QEvent *event) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    /// A request to quit closes the main window first, so that it can ask about unsaved work;
    /// when it stays open, the run goes on.
    bool event(QEvent *event) override;

private:
    QPointer<QWidget> m_mainForm;
    bool m_mainFormOnTaskBar = false;
    class Forwarder : public Prompter
    {
    public:
        explicit Forwarder(Application &app) : m_app(app) {}
        bool askYesNo(const QString &caption, const QString &text) override;
        Answer askYesNoCancel(const QString &caption, const QString &text) override;
        void showError(const QString &caption, const QString &text) override;
        std::optional<int> choosePrinter(const QStringList &printers) override;
        QString askSaveFileName(const QString &caption, const QString &suggested,
                                const QString &filter) override;
        QString askOpenFileName(const QString &caption, const QString &directory,
                                const QString &filter) override;
        QString askFolder(const QString &caption, const QString &directory) override;

    private:
        Application &m_app;
    };
    Prompter &current();

    std::unique_ptr<Prompter> m_widgetPrompter;
    Prompter *m_prompter = nullptr;
    Forwarder m_forwarder{*this};
};

/// The text the error display shows for `message`: a full stop is appended when the message
/// ends in a letter or digit, "。" after Chinese text and "." after other text; a message
/// ending in a mark of its own ("！", "。", "》", ")", "?") or at or below "." is left as it is.
QString errorDisplayText(const QString &message);

/// Text of an exception: kv::Error's message, or what() of any other standard exception.
QString exceptionText(const std::exception &e);

/// Runs `handler`; an exception it raises is shown in the application's error display and goes
/// no further. Event handlers of the windows run through this.
void guarded(const std::function<void()> &handler);

/// The prompter of the running application, or the message-box prompter when no kv::Application
/// exists.
Prompter &appPrompter();

} // namespace kv
