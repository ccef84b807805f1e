#pragma once

#include <QString>

namespace kv {

/// Display definitions manager of a remote memory dataset: field titles and code-to-text
/// translations read from a structure table. For now it only keeps the switches that the
/// dataset passes on; building the definitions comes with the display feature.
class Tfieldsinit
{
public:
    /// Stores the title switch.
    void Setshowtitle(bool value) { m_showtitle = value; }
    /// Stores the text switch.
    void Setshowtext(bool value) { m_showtext = value; }
    /// Stores the split string of options texts.
    void Setsplitchar(const QString &value) { m_splitchar = value; }

    /// Title switch as last set.
    bool showtitle() const { return m_showtitle; }
    /// Text switch as last set.
    bool showtext() const { return m_showtext; }
    /// Split string as last set.
    QString splitchar() const { return m_splitchar; }

private:
    bool m_showtitle = false;
    bool m_showtext = false;
    QString m_splitchar;
};

} // namespace kv
