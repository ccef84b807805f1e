#pragma once

#include "prompter.h"

#include <QStringList>

/// A prompter that records what would have been shown and answers questions from a script.
class RecordingPrompter : public kv::Prompter
{
public:
    bool askYesNo(const QString &caption, const QString &text) override
    {
        questions << caption + QLatin1Char('|') + text;
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    Answer askYesNoCancel(const QString &caption, const QString &text) override
    {
        if (threeWay.isEmpty())
            return Prompter::askYesNoCancel(caption, text);
        questions << caption + QLatin1Char('|') + text;
        return threeWay.takeFirst();
    }
    void showError(const QString &caption, const QString &text) override
    {
        captions << caption;
        errors << text;
    }

    std::optional<int> choosePrinter(const QStringList &printers) override
    {
        printerQuestions << printers;
        if (!printerAnswer.isEmpty())
            return int(printers.indexOf(printerAnswer)); // -1 when not listed
        return printerIndex;
    }

    QStringList captions;
    QStringList errors;
    QStringList questions;
    QList<bool> answers;
    QList<Answer> threeWay; ///< answers to Yes/No/Cancel questions (else `answers` decide)
    QList<QStringList> printerQuestions; ///< the lists the printer choice offered
    QString printerAnswer;               ///< the printer to pick (matched exactly)
    int printerIndex = -1;               ///< else the entry to pick (-1: none)
};
