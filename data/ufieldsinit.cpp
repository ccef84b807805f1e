#include "ufieldsinit.h"

#include "field.h"
#include "kverror.h"
#include "memtable.h"
#include "uRtcMemDataSetII.h"

namespace kv {

namespace {

// Position of a text in a list, without regard to letter case; the first match wins.
qsizetype indexOfNoCase(const QStringList &list, const QString &text)
{
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list.at(i).compare(text, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Upper case of ASCII letters only; every other character stays as it is.
QString asciiUpper(QString text)
{
    for (QChar &c : text) {
        if (c >= u'a' && c <= u'z')
            c = QChar(c.unicode() - 'a' + 'A');
    }
    return text;
}

// Whether a text holds nothing but blanks and control characters.
bool isBlank(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > u' ')
            return false;
    }
    return true;
}

} // namespace

tfieldDefine::tfieldDefine(Field *fd, const QString &options, const QString &title,
                           const QString &splitchar)
    : afield(fd)
{
    change(options, title, splitchar);
}

tfieldDefine::~tfieldDefine() = default;

void tfieldDefine::change(const QString &options, const QString &title, const QString &splitchar)
{
    ftitle = title;
    if (afield)
        afield->setDisplayLabel(title);
    if (isBlank(options)) {
        values.clear();
        keys.clear();
        return;
    }
    QString text = options;
    if (!splitchar.isEmpty())
        text.replace(splitchar, QStringLiteral("\r"));
    // CR, LF and CR LF each end an item; an item ended at the very end adds nothing more.
    QStringList items;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        items << text.mid(start, i - start);
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        items << text.mid(start);

    // Both lists are read afresh: a definition re-read with fewer items keeps no texts of the
    // old list, so an old text can neither be typed nor point past the codes.
    values.clear();
    keys.clear();
    valuesstr.clear();
    keystr.clear();
    for (const QString &item : std::as_const(items)) {
        const qsizetype eq = item.indexOf(u'=');
        values << (eq < 0 ? QString() : item.left(eq));
        keys << (eq < 0 ? QString() : item.mid(eq + 1));
        keystr += keys.last() + u';';
        valuesstr += values.last() + u';';
    }
}

void tfieldDefine::setShowtitle(bool show)
{
    if (!afield)
        return;
    Fshowtitle = show;
    afield->setDisplayLabel(show ? ftitle : afield->fieldName());
}

void tfieldDefine::setShowtext(bool show)
{
    Fshowtext = show;
    if (!afield)
        return;
    if (show && !keys.isEmpty()) {
        // The handlers hold the definition weakly: once the manager has freed it they fall
        // back to the field's own text instead of reaching a definition that is gone.
        std::weak_ptr<const tfieldDefine> weak = weak_from_this();
        const tfieldDefine *unshared = weak.expired() ? this : nullptr;
        afield->setGetTextHandler([weak, unshared](Field &f, QString &text, bool display) {
            if (const auto self = weak.lock())
                self->OngetText(f, text, display);
            else if (unshared)
                unshared->OngetText(f, text, display);
            else
                text = f.asString();
        });
        afield->setSetTextHandler([weak, unshared](Field &f, const QString &text) {
            if (const auto self = weak.lock())
                self->onSetText(f, text);
            else if (unshared)
                unshared->onSetText(f, text);
            else
                f.setAsString(text);
        });
    } else {
        afield->setGetTextHandler({});
        afield->setSetTextHandler({});
    }
}

void tfieldDefine::OngetText(Field &Sender, QString &Text, bool) const
{
    if (Sender.isNull()) {
        Text.clear();
        return;
    }
    const QString value = Sender.asString();
    const qsizetype i = indexOfNoCase(values, value);
    if (i >= 0 && i < keys.size())
        Text = keys.at(i);
    else
        Text = QStringLiteral("错误:") + value + QStringLiteral(" 不在") + valuesstr
               + QStringLiteral("中");
}

void tfieldDefine::onSetText(Field &Sender, const QString &Text) const
{
    if (Text.isEmpty()) {
        Sender.clear();
        return;
    }
    const qsizetype i = indexOfNoCase(keys, Text);
    if (i < 0 || i >= values.size())
        throw Error(QStringLiteral("错误:") + Text + QStringLiteral(" 不在") + keystr
                    + QStringLiteral("中"));
    Sender.setAsString(values.at(i));
}

Tfieldsinit::~Tfieldsinit() = default;

void Tfieldsinit::initstru(MemTable *tbstru, MemTable *tb)
{
    ftbstru = tbstru;
    ftb = tb;
    if (!tbstru)
        return;
    tbstru->First();
    while (!tbstru->Eof()) {
        onchage(tbstru);
        tbstru->Next();
    }
}

void Tfieldsinit::onchage(MemTable *datasee)
{
    const QString name = datasee->FieldByName(QStringLiteral("fdname"))->asString();
    const QString options = datasee->FieldByName(QStringLiteral("options"))->asString();
    const QString title = datasee->FieldByName(QStringLiteral("fdcname"))->asString();
    Field *fd = ftb ? ftb->FindField(name) : nullptr;
    const QString key = name.toUpper();
    std::shared_ptr<tfieldDefine> def;
    if (const auto found = m_index.constFind(key); found != m_index.constEnd()) {
        def = afields.at(*found).second;
        def->bind(fd);
        def->change(options, title, Fsplitchar);
    } else {
        def = std::make_shared<tfieldDefine>(fd, options, title, Fsplitchar);
        m_index.insert(key, int(afields.size()));
        afields.append({key, def});
    }
    def->setShowtitle(Fshowtitle);
    def->setShowtext(Fshowtext);
}

void Tfieldsinit::Setshowtitle(bool value)
{
    Fshowtitle = value;
    for (const auto &entry : std::as_const(afields))
        entry.second->setShowtitle(value);
}

void Tfieldsinit::Setshowtext(bool value)
{
    Fshowtext = value;
    for (const auto &entry : std::as_const(afields))
        entry.second->setShowtext(value);
}

tfieldDefine *Tfieldsinit::definition(const QString &fieldName) const
{
    const int i = m_index.value(fieldName.toUpper(), -1);
    return i < 0 ? nullptr : afields.at(i).second.get();
}

// The field utilities of the remote memory dataset that work on display labels, widths and
// visibility.

void TRtcMemDataSetII::initshow()
{
    if (!Ftbstru || !Ftbstru->Active() || !Active())
        return;
    fieldsinit->Setshowtitle(Fshowtitle);
    fieldsinit->Setshowtext(Fshowtext);
    fieldsinit->Setsplitchar(Fsplitstr);
    fieldsinit->initstru(Ftbstru, this);
}

Field *TRtcMemDataSetII::fieldByLabel(const QString &alabel) const
{
    const QString wanted = asciiUpper(alabel);
    for (Field *f : Fields()) {
        if (asciiUpper(f->displayLabel()) == wanted)
            return f;
    }
    return nullptr;
}

void TRtcMemDataSetII::initFieldSize()
{
    for (Field *f : Fields())
        f->setDisplayWidth(int(f->displayLabel().size()) + 5);
}

void TRtcMemDataSetII::setFieldVisableBytag(int tagvalue, bool aVisible)
{
    for (Field *f : Fields()) {
        if (f->tag() == tagvalue)
            f->setVisible(aVisible);
    }
}

} // namespace kv
