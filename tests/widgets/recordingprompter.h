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
    void showError(const QString &caption, const QString &text) override
    {
        captions << caption;
        errors << text;
    }

    QStringList captions;
    QStringList errors;
    QStringList questions;
    QList<bool> answers;
};
