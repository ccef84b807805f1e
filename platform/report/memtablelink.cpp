/*
 * Adapts in-memory tables to ReportDataLink. TableLink forwards each call to whatever table()
 * returns at that moment. One subclass holds the table itself. The other asks a DataSource for its
 * dataSet on every call, so it follows the data source's current dataset. Both hold QPointer, so a
 * destroyed table or source counts as no table: closed, at eof and without values.
 */
#include "memtablelink.h"

#include "datasource.h"
#include "field.h"
#include "memtable.h"

#include <QPointer>

namespace kv {

namespace {

/// Reads whichever table `table()` gives at each call; no table means a closed, empty one.
class TableLink : public ReportDataLink
{
public:
    virtual MemTable *table() const = 0;

    bool isOpen() const override
    {
        const MemTable *t = table();
        return t && t->Active();
    }
    void open() override
    {
        if (MemTable *t = table())
            t->Open();
    }
    void close() override
    {
        if (MemTable *t = table())
            t->Close();
    }
    void first() override
    {
        if (MemTable *t = table())
            t->First();
    }
    void next() override
    {
        if (MemTable *t = table())
            t->Next();
    }
    bool eof() const override
    {
        const MemTable *t = table();
        return !t || !t->Active() || t->Eof();
    }
    // Returns nothing for a missing or closed table or an unknown field, and an invalid QVariant
    // for an empty table. Otherwise it returns the field's text, so values always reach the report
    // as strings.
    std::optional<QVariant> value(const QString &field) const override
    {
        const MemTable *t = table();
        if (!t || !t->Active())
            return std::nullopt;
        const Field *f = t->FindField(field);
        if (!f)
            return std::nullopt;
        if (t->IsEmpty())
            return QVariant();
        return QVariant(f->asString());
    }
    QStringList fieldNames() const override
    {
        QStringList names;
        const MemTable *t = table();
        if (!t)
            return names;
        // Falls back to the field definitions when no Field objects exist, so names are still
        // listed for a table that has definitions but no fields.
        if (!t->Fields().isEmpty()) {
            for (const Field *f : t->Fields())
                names.append(f->fieldName());
        } else {
            for (const FieldDef &d : t->FieldDefs().items())
                names.append(d.name);
        }
        return names;
    }
};

class MemTableLink : public TableLink
{
public:
    explicit MemTableLink(MemTable *table) : m_table(table) {}
    MemTable *table() const override { return m_table; }

private:
    QPointer<MemTable> m_table;
};

class DataSourceLink : public TableLink
{
public:
    explicit DataSourceLink(DataSource *source) : m_source(source) {}
    MemTable *table() const override { return m_source ? m_source->dataSet() : nullptr; }

private:
    QPointer<DataSource> m_source;
};

} // namespace

std::shared_ptr<ReportDataLink> memTableLink(MemTable *table)
{
    return std::make_shared<MemTableLink>(table);
}

std::shared_ptr<ReportDataLink> dataSourceLink(DataSource *source)
{
    return std::make_shared<DataSourceLink>(source);
}

} // namespace kv
