#pragma once

#include "reportdataset.h"

#include <QStringList>
#include <QVariantList>
#include <vector>

// A small table for report tests: rows of named fields, a cursor, and a count of the
// after-scroll reactions the cursor moves cause.
class FakeTable : public kv::ReportDataLink
{
public:
    FakeTable(QStringList fields, std::vector<QVariantList> rows, bool open = true)
        : m_fields(std::move(fields)), m_rows(std::move(rows)), m_open(open)
    {
    }

    bool isOpen() const override { return m_open; }
    void open() override
    {
        m_open = true;
        m_pos = 0;
        ++opens;
    }
    void close() override { m_open = false; }
    void first() override
    {
        m_pos = 0;
        scrolled();
    }
    void next() override
    {
        if (m_pos < int(m_rows.size()))
            ++m_pos;
        if (m_pos < int(m_rows.size()))
            scrolled();
    }
    bool eof() const override { return m_pos >= int(m_rows.size()); }
    std::optional<QVariant> value(const QString &field) const override
    {
        const int i = m_fields.indexOf(field);
        if (i < 0)
            return std::nullopt;
        if (m_rows.empty())
            return QVariant();
        // Past the end the last row stays current, as a table's cursor does.
        return m_rows[size_t(std::min(m_pos, int(m_rows.size()) - 1))].value(i);
    }

    QStringList fieldNames() const override { return m_fields; }

    int position() const { return m_pos; }
    void setPosition(int pos) { m_pos = pos; }

    QStringList afterScroll; ///< the first field's value at each after-scroll reaction
    int opens = 0;

private:
    void scrolled()
    {
        if (!eof())
            afterScroll << m_rows[size_t(m_pos)].value(0).toString();
    }

    QStringList m_fields;
    std::vector<QVariantList> m_rows;
    bool m_open;
    int m_pos = 0;
};
