/*
 * A prompter for dataset tests that answers yes/no questions from a queue and records every
 * question and error as caption|text.
 */
#pragma once

#include "prompter.h"

#include <QList>
#include <QString>
#include <QStringList>

/// Answers the dataset's questions from a script and remembers what was asked.
class ScriptedPrompter : public kv::Prompter
{
public:
    bool askYesNo(const QString &caption, const QString &text) override
    {
        asked << caption + u'|' + text;
        // Once the scripted answers run out, every further question gets no.
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void showError(const QString &caption, const QString &text) override
    {
        errors << caption + u'|' + text;
    }

    QList<bool> answers;
    QStringList asked;
    QStringList errors;
};

// The caption|text forms of the close and resend questions, for comparing with asked.
inline const QString closeQuestion = QStringLiteral("保存数据|数据未保存，保存吗？");
inline const QString resendQuestion = QStringLiteral("保存|检测到上次保存失败的数据，要先保存吗？");
